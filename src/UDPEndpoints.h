// UDPEndpoints is the bounded table of the UDP side's endpoints: one UDPEndpoint per source
// address and port that sent a control packet. At most a fixed number are kept, the least
// recently used going first, and an endpoint idle for the idle time is forgotten, with the
// replies it kept.
//
// The figures: 64 endpoints, 60 s. A site has a ControlHub or two and a few direct clients; uHAL
// going direct always sends ID 0, which keeps no reply, and a new uHAL socket is a new endpoint,
// so the old ones must age out. ControlHub asks for the status before it goes on after 15 s of
// silence, so an endpoint forgotten after 60 s costs it nothing. Each endpoint keeps up to
// UDPEndpoint::kKeptReplies replies of at most one datagram each.
//
// The table owns its endpoints. Thread-safety: none; one thread (the UDP side's) uses it. A
// reference that use or find returned stays valid until the next call of either.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>

#include "UDPEndpoint.h"

class UDPEndpoints {
  public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t kMostEndpoints = 64;
    static constexpr std::chrono::seconds kIdleTime{60};

    // Requires: most >= 1.
    explicit UDPEndpoints(std::size_t most = kMostEndpoints, Clock::duration idleTime = kIdleTime);
    UDPEndpoints(const UDPEndpoints&) = delete;
    UDPEndpoints& operator=(const UDPEndpoints&) = delete;

    // The key of a source: its IPv4 address and port, host order.
    static std::uint64_t key(std::uint32_t address, std::uint16_t port);

    // The endpoint of source, made afresh when the table has none (the least recently used one
    // goes when the table is full); it is the most recently used from now on.
    UDPEndpoint& use(std::uint64_t source, Clock::time_point now);
    // The endpoint of source, marked as used, or nullptr when the table has none.
    UDPEndpoint* find(std::uint64_t source, Clock::time_point now);

    std::size_t size() const { return index.size(); }

  private:
    struct Entry {
        std::uint64_t source = 0;
        Clock::time_point lastUse;
        UDPEndpoint state;
    };
    using Recent = std::list<Entry>;  // most recently used first

    void forgetIdle(Clock::time_point now);
    void forget(Recent::iterator entry);

    const std::size_t most;
    const Clock::duration idleTime;
    Recent recent;
    std::unordered_map<std::uint64_t, Recent::iterator> index;
};

// UdpRelay stands between UDP clients and a UDP target as a lossy network would: it forwards each
// datagram from a client to the target and each answer back to the client it came for, and on
// the way drops, duplicates and reorders chosen shares of them, each way on its own and
// reproducibly from a seed (RelayFates). Each client endpoint gets a socket of its own toward the
// target, so the target sees as many endpoints as there are clients, and a client that starts a
// session from a new port is a new endpoint there too. A datagram held back for reordering goes
// right after the next one of its endpoint that way, or after kHold when none comes.
//
// The relay owns its listening socket, one socket per client endpoint (at most kMaxEndpoints:
// the least recently heard goes first), a wake-up pipe and the one thread that carries
// everything; stop() or the destructor ends and joins that thread. Thread-safety: the counts may
// be read from any thread at any time; construct and stop on one thread.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchOptions.h"
#include "DatagramSocket.h"
#include "FileDescriptor.h"
#include "RelayFates.h"

namespace mbxbench {

class UdpRelay {
  public:
    static constexpr std::chrono::milliseconds kHold{5};
    static constexpr std::size_t kMaxEndpoints = 256;

    // What became of the datagrams of one way so far.
    struct Counts {
        std::uint64_t datagrams = 0;  // taken in
        std::uint64_t dropped = 0;
        std::uint64_t duplicated = 0;
        std::uint64_t reordered = 0;
    };

    // Listens on host:port (an IPv4 address; port 0 picks a free one) and forwards to
    // targetHost:targetPort.
    // Throws: std::runtime_error "Could not listen on H:P: <reason>", or "Could not reach H:P:
    // <reason>" when the target's name does not resolve.
    UdpRelay(const std::string& host, int port, const std::string& targetHost, int targetPort,
             const RelayShares& shares, std::uint64_t seed);
    ~UdpRelay();
    UdpRelay(const UdpRelay&) = delete;
    UdpRelay& operator=(const UdpRelay&) = delete;

    int port() const { return port_; }

    // Sends what is still held back, ends the thread and joins it. Idempotent.
    void stop();

    Counts towardTarget() const { return toTarget_.snapshot(); }
    Counts towardClients() const { return toClients_.snapshot(); }
    // Client endpoints heard from since the start.
    std::uint64_t endpoints() const { return endpoints_.load(); }

    // The line printed when the relay stops: both ways' counts and the endpoints.
    std::string summary() const;

  private:
    using Clock = std::chrono::steady_clock;
    enum Way { kToTarget = 0, kToClient = 1 };

    struct Held {
        std::vector<char> bytes;
        Clock::time_point since;
    };

    struct Endpoint {
        Endpoint(const sockaddr_in& from, DatagramSocket socket)
            : client(from), upstream(std::move(socket)) {}
        sockaddr_in client;
        DatagramSocket upstream;
        Clock::time_point lastHeard;
        std::array<std::deque<Held>, 2> held;
    };

    struct Direction {
        Direction(const RelayShares& shares, std::uint64_t seed) : fates(shares, seed) {}
        Counts snapshot() const;
        RelayFates fates;
        std::atomic<std::uint64_t> datagrams{0};
        std::atomic<std::uint64_t> dropped{0};
        std::atomic<std::uint64_t> duplicated{0};
        std::atomic<std::uint64_t> reordered{0};
    };

    Direction& direction(Way way) { return way == kToTarget ? toTarget_ : toClients_; }
    void loop();
    int pollTimeout(Clock::time_point now) const;
    void takeFromClients();
    void takeFromTarget(Endpoint& endpoint);
    Endpoint& endpointFor(const sockaddr_in& client);
    void carry(Endpoint& endpoint, Way way, const char* bytes, std::size_t n);
    void deliver(Endpoint& endpoint, Way way, const char* bytes, std::size_t n);
    void releaseHeld(Endpoint& endpoint, Way way);
    void releaseExpired(Clock::time_point now);

    FileDescriptor listener_;
    int port_ = 0;
    std::string targetHost_;
    int targetPort_;
    FileDescriptor wakeRead_;
    FileDescriptor wakeWrite_;
    Direction toTarget_;
    Direction toClients_;
    // Used by the relay's thread only, until it has been joined.
    std::map<std::uint64_t, std::unique_ptr<Endpoint>> clients_;
    std::vector<char> buffer_;
    std::atomic<std::uint64_t> endpoints_{0};
    std::atomic<bool> stopped_{false};
    std::thread thread_;
};

}  // namespace mbxbench

// WriteRefusalReport writes the line that says why IPbus writes get bus errors: the registers
// written so far take all the storage that the memory bound (--max-memory) allows. The first
// refusal is reported at once; after it at most one line per interval, counting every refusal so
// far, so that a client that goes on writing cannot flood the output or slow the simulator down.
//
// It writes to the stream it is given, which must outlive it, and owns nothing else. Not
// thread-safe: the thread that drives the IPbus target calls it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ostream>

class WriteRefusalReport {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kDefaultInterval = std::chrono::seconds(10);

    WriteRefusalReport(std::ostream& out, std::size_t maxBytes,
                       Clock::duration interval = kDefaultInterval);
    WriteRefusalReport(const WriteRefusalReport&) = delete;
    WriteRefusalReport& operator=(const WriteRefusalReport&) = delete;

    // A write of words words at address was refused at now.
    void refused(std::uint32_t address, std::uint32_t words, Clock::time_point now = Clock::now());

    std::uint64_t refusals() const { return refusals_; }
    std::size_t maxBytes() const { return maxBytes_; }

  private:
    std::ostream& out_;
    const std::size_t maxBytes_;
    const Clock::duration interval_;
    std::uint64_t refusals_ = 0;
    Clock::time_point lastLine_;
};

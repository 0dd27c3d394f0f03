// BenchSession is one client's conversation with one target, over whatever transport: it sends
// the client's requests in turn, checks every reply against its request with the workload and
// records the round trips and bytes of the measured ones. TargetSession carries frames over TCP,
// UdpSession packets over UDP.
//
// The base owns the recorded samples and the totals; the request pool and the workload belong to
// the caller and must outlive the session. Thread-safety: one thread at a time runs a session;
// its results are read after run returns.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "LatencyRecorder.h"
#include "Workload.h"

namespace mbxbench {

// What a UDP session did to get its replies, over the whole run (warm-up included); all zero
// over TCP.
struct RecoveryCounts {
    std::uint64_t sessions = 0;        // started, each with a status packet from a new port
    std::uint64_t statusPackets = 0;   // sent, those that start a session included
    std::uint64_t resendPackets = 0;   // sent, one per reply asked for again
    std::uint64_t resentRequests = 0;  // control packets sent again under their packet ID
    std::uint64_t strayReplies = 0;    // replies to no request in flight: duplicates, late ones
    std::uint64_t givenUp = 0;         // requests failed after the last attempt

    RecoveryCounts& operator+=(const RecoveryCounts& other);
};

struct SessionTotals {
    std::uint64_t requests = 0;
    std::uint64_t bytesSent = 0;      // frames (count included) or datagrams
    std::uint64_t bytesReceived = 0;  // frames (count included) or datagrams
    RecoveryCounts recoveries;
    // Over UDP, the packets kept in flight at most, as the target's status allows; 0 over TCP.
    unsigned window = 0;
};

// A failure whose message already names the client, the request and the target.
class SessionError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class BenchSession {
  public:
    virtual ~BenchSession() = default;
    BenchSession(const BenchSession&) = delete;
    BenchSession& operator=(const BenchSession&) = delete;

    // Sends the next count requests of the pool and checks every reply; with record, their round
    // trips and bytes are counted. Returns early once abort is set; the session is then left
    // with replies outstanding and must not run again.
    // Throws: std::runtime_error "client 2, request 17 to bridge 127.0.0.1:5000: <what>" for a
    // wrong reply, a time-out or a connection error.
    void run(std::uint64_t count, bool record, const std::atomic<bool>& abort);

    const LatencyRecorder& latency() const { return latency_; }
    const SessionTotals& totals() const { return totals_; }

  protected:
    using Clock = std::chrono::steady_clock;

    // workload checks the replies; nullptr means a reply must echo its request.
    explicit BenchSession(const Workload* workload) : workload_(workload) {}

    // run without the room for samples and the naming of the failure.
    virtual void runRequests(std::uint64_t count, bool record, const std::atomic<bool>& abort) = 0;
    // "client 2, request 17 to bridge 127.0.0.1:5000: ", for the request a failure is about.
    virtual std::string where() const = 0;

    // Checks the words words at reply against request; with record, counts the round trip and
    // the bytes that went each way.
    // Throws: std::runtime_error with what is wrong with the reply.
    void finish(const Request& request, const std::uint32_t* reply, std::size_t words,
                Clock::duration roundTrip, bool record, std::size_t bytesSent,
                std::size_t bytesReceived);

    RecoveryCounts& recoveries() { return totals_.recoveries; }
    void setWindow(unsigned window) { totals_.window = window; }

  private:
    const Workload* workload_;
    LatencyRecorder latency_;
    SessionTotals totals_;
};

}  // namespace mbxbench

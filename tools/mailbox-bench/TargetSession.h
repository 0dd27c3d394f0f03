// TargetSession is one client's TCP connection to one target (the bridge or the baseline): it
// sends the client's requests in turn as frames, keeps up to `inflight` of them outstanding,
// matches the replies in order, checks each one and records its round trip.
//
// The session owns its connection and its receive buffer; the request pool and the workload
// belong to the caller and must outlive it. With one request in flight it uses
// blocking calls (send, then receive), as a simple client does; with more, one thread drives a
// non-blocking socket with poll, so that a full send buffer never blocks replies from being read.
// Thread-safety: one thread at a time runs a session; its results are read after run returns.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "BenchConnection.h"
#include "BenchSession.h"
#include "Workload.h"

namespace mbxbench {

class TargetSession : public BenchSession {
  public:
    // client and target name the session in messages ("client 2", "bridge"). workload checks the
    // replies; nullptr means a reply must echo its request.
    // Requires: pool not empty; inflight >= 1.
    TargetSession(std::string client, std::string target, BenchConnection connection,
                  const std::vector<Request>& pool, const Workload* workload,
                  std::size_t maxReplyWords, unsigned inflight, std::chrono::milliseconds timeout);

  private:
    // Progress of one pipelined round.
    struct Window {
        std::uint64_t count = 0;
        std::uint64_t sent = 0;
        std::uint64_t done = 0;
        std::size_t sendOffset = 0;  // bytes of the next request already sent
        std::size_t have = 0;        // bytes waiting in the receive buffer
        bool record = false;
    };

    void runRequests(std::uint64_t count, bool record, const std::atomic<bool>& abort) override;
    std::string where() const override;

    const Request& request(std::uint64_t sequence) const;
    char* receiveBytes() { return reinterpret_cast<char*>(in_.data()); }

    void runBlocking(std::uint64_t count, bool record, const std::atomic<bool>& abort);
    void sendWhole(const Request& request);
    std::size_t receiveOneReply(const Request& request);

    void runPipelined(std::uint64_t count, bool record, const std::atomic<bool>& abort);
    bool sendSome(Window& window);
    bool receiveSome(Window& window);
    std::size_t takeReplies(Window& window, Clock::time_point arrived);
    void waitReady(const Window& window);

    std::size_t replyBytes(std::uint32_t countWord, const Request& request) const;
    void finishFrame(const Request& request, const std::uint32_t* reply, std::size_t words,
                     Clock::duration roundTrip, bool record);

    std::string client_;
    std::string target_;
    BenchConnection connection_;
    const std::vector<Request>& pool_;
    std::size_t maxReplyWords_;
    unsigned inflight_;
    std::chrono::milliseconds timeout_;

    std::vector<std::uint32_t> in_;             // received bytes, frames word-aligned
    std::vector<Clock::time_point> sendTimes_;  // by sequence modulo inflight
    std::uint64_t next_ = 0;                    // sequence of the next round's first request
    std::uint64_t current_ = 0;                 // sequence that a failure is about
};

}  // namespace mbxbench

// ServerStatistics holds the bridge's counters since start and formats them as the one line that
// SIGUSR1 asks for.
//
// Client threads and the accept loop count into it on their paths, so every counter is a relaxed
// atomic: an increment costs one atomic add, allocates nothing and takes no lock. The object
// owns its counters and its latency histogram; the server owns it.
// Thread-safety: every member may be called from any thread at once, but not from a signal
// handler (line() allocates). A line written while clients are served mixes counts of slightly
// different moments.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "LatencyHistogram.h"

class ServerStatistics {
  public:
    using Counter = std::atomic<std::uint64_t>;

    ServerStatistics() = default;
    ServerStatistics(const ServerStatistics&) = delete;
    ServerStatistics& operator=(const ServerStatistics&) = delete;

    static void count(Counter& counter, std::uint64_t n = 1) {
        counter.fetch_add(n, std::memory_order_relaxed);
    }

    // Connections open now: one more for each admitted client, one fewer when its thread ends.
    std::atomic<std::int64_t> openConnections{0};
    Counter accepted{0};
    Counter refused{0};
    Counter requests{0};
    Counter wordsIn{0};
    Counter wordsOut{0};
    Counter timeouts{0};
    // Replies that came after their transaction's time-out and were dropped.
    Counter lateReplies{0};
    Counter refusedPages{0};
    // Connections that the client closed between frames, its ordinary way to leave.
    Counter closed{0};
    // Connections that ended any other way (a malformed frame, a close within one, a failure).
    Counter clientErrors{0};
    Counter droppedReaders{0};
    // Requests that got the empty frame unwritten: their reply wait ran out while they waited
    // for the mailbox (another transaction, or a late reply).
    Counter unwrittenTimeouts{0};
    // Requests not written because their client had gone.
    Counter abandonedRequests{0};
    // Replies dropped because their IPbus headers were not their request's (the reply check).
    Counter foreignReplies{0};
    // From a request's last byte to its reply's last byte handed to the kernel.
    LatencyHistogram transactionMicroseconds;

    // "Statistics: connections=<open> accepted=<n> ... foreign_replies=<n>", without newline.
    std::string line() const;
};

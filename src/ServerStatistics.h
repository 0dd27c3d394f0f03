// ServerStatistics holds the bridge's counters since start and formats them as the one line that
// SIGUSR1 asks for: those of the TCP side first, then those of the UDP side (udp_...).
//
// Client threads, the accept loop and the UDP thread count into it on their paths, so every counter
// is a relaxed atomic: an increment costs one atomic add, allocates nothing and takes no lock. The
// object owns its counters and its latency histogram; the server owns it. Thread-safety: every
// member may be called from any thread at once, but not from a signal handler (line() allocates). A
// line written while clients are served mixes counts of slightly different moments.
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

    // The UDP side. Endpoints (source address and port) whose state is kept now.
    std::atomic<std::int64_t> udpEndpoints{0};
    // Control packets run through the mailbox and answered; status packets answered; kept
    // replies sent again.
    Counter udpServed{0};
    Counter udpStatus{0};
    Counter udpResent{0};
    // Control packets run whose reply never came (a time-out, also counted in timeouts, or an
    // empty reply): no datagram went back. And those whose transaction failed before it ran.
    Counter udpUnanswered{0};
    Counter udpFailed{0};
    // Datagrams dropped, by reason: a source outside the allow-list; a control packet whose ID
    // was not expected (a duplicate, one out of order); a resend of a reply not kept, or of one
    // already sent again the most times; and the bad datagrams, which never reach the mailbox.
    Counter udpRefused{0};
    Counter udpDroppedId{0};
    Counter udpDroppedNotKept{0};
    Counter udpDroppedResendLimit{0};
    Counter udpDroppedEmpty{0};
    Counter udpDroppedPartial{0};
    Counter udpDroppedNotIpbus{0};
    Counter udpDroppedType{0};
    Counter udpDroppedLength{0};
    Counter udpDroppedLarge{0};
    // From a control packet's arrival to its reply handed to the kernel.
    LatencyHistogram udpTransactionMicroseconds;

    // "Statistics: connections=<open> accepted=<n> ... transaction_us_max=<n>
    // unwritten_timeouts=<n> abandoned_requests=<n> foreign_replies=<n> udp_endpoints=<n>
    // ... udp_transaction_us_max=<n>", without newline.
    std::string line() const;
};

// MailboxEndpoint plays the firmware's part of the mailbox on a SharedWindow: it keeps the status
// block, designates the page for the next request, takes each complete request, has a
// PacketHandler answer it, writes the reply page and moves the reply counter.
//
// The order of its stores is the contract the bridge reads by: reply words, then reply header,
// then the next page is prepared and designated, and only then does the counter move, with
// release ordering, so that a bridge that sees the counter move can read the whole reply at once.
// Faults for tests (silence, a delay, a page outside the window, a malformed reply header) are
// switched on by EndpointSettings.
//
// The endpoint uses the window and the handler it is given; both must outlive it. Thread-safety:
// one thread calls initialise() and then run() or pollOnce(); stats() may be read from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "MailboxGeometry.h"
#include "PacketHandler.h"
#include "RequestDetector.h"
#include "SharedWindow.h"

struct EndpointSettings {
    // Never moves the counter: every request becomes a time-out of the bridge.
    bool silent = false;
    std::uint32_t counterStart = 0;
    // Waited between taking a request and answering it.
    std::chrono::microseconds replyDelay{0};
    // Only the first this many requests wait replyDelay (0: every request), so that a reply that
    // comes after the bridge's time-out is followed by prompt ones.
    std::uint64_t delayedRequests = 0;
    // Only every this many-th request waits replyDelay (0: each one that delayedRequests lets
    // wait): late replies now and then among prompt ones, for as long as the simulator runs.
    std::uint64_t delayEvery = 0;
    // The first this many requests are never answered, as by firmware that lost them; those
    // after them are answered as usual.
    std::uint64_t droppedRequests = 0;
    // Slept between polls of an idle page; zero polls busily during bursts of requests, naps a
    // microsecond between polls after them, and sleeps milliseconds once idle.
    std::chrono::microseconds pollSleep{0};
    // Never sleeps between polls, idle or not: for benchmarks that want the fastest first reply.
    bool busyPoll = false;
    // How long a request that the sentinel cannot prove complete must stay unchanged.
    std::chrono::microseconds settleTime{1000};
    // Designates a page that lies past the end of the window and then waits for nothing.
    bool badPage = false;
    // Announces the most reply words a header can (131,070), whatever was written.
    bool badReplyHeader = false;
};

struct EndpointStats {
    std::uint64_t requests = 0;          // taken, rejected ones included
    std::uint64_t replies = 0;           // counter moves
    std::uint64_t timeoutsInjected = 0;  // requests left unanswered on purpose
    std::uint64_t rejected = 0;          // headers that were no request, answered empty
};

class MailboxEndpoint {
  public:
    static constexpr std::uint32_t kMalformedReplyHeader = 0xFFFFFFFF;

    // Requires: handler is non-null unless settings.silent.
    MailboxEndpoint(SharedWindow& window, const MailboxGeometry& geometry,
                    const EndpointSettings& settings, PacketHandler* handler);
    MailboxEndpoint(const MailboxEndpoint&) = delete;
    MailboxEndpoint& operator=(const MailboxEndpoint&) = delete;

    // Writes the status block and designates the first page. Call once, before the bridge starts
    // transactions and before run() or pollOnce().
    void initialise();

    // Serves requests until stop reads true. A reply delay in progress is waited out first.
    // Throws: std::out_of_range from the window, which the geometry's checks rule out.
    void run(const std::atomic<bool>& stop);

    // Looks at the designated page once and serves what it finds there. Returns true when it
    // took a request.
    bool pollOnce();

    EndpointStats stats() const;
    std::uint32_t designatedPage() const { return page_; }

    // The reply header for k words, split over its two halves in one of three ways by variant,
    // so that a bridge which reads only one half is caught. Requires: k <= 131,070.
    static std::uint32_t replyHeader(std::uint32_t k, std::uint32_t variant);

  private:
    void answer(const std::vector<std::uint32_t>& request);
    // Whether the request taken as the n-th (counting from 1) waits the reply delay.
    bool delays(std::uint64_t n) const;
    void publishReply(const std::vector<std::uint32_t>& reply);
    void designateNextPage();
    void prepareAhead();
    void prepareAllOthers();
    void leaveUnanswered();
    void restoreStatusBlock();
    void waitBetweenPolls();

    SharedWindow& window_;
    const MailboxGeometry geometry_;
    const EndpointSettings settings_;
    PacketHandler* const handler_;
    RequestDetector detector_;
    std::uint32_t page_ = 0;
    std::uint32_t counter_ = 0;
    bool watching_ = false;
    std::chrono::steady_clock::time_point lastRequest_;
    std::vector<std::uint32_t> reply_;
    std::atomic<std::uint64_t> requests_{0};
    std::atomic<std::uint64_t> replies_{0};
    std::atomic<std::uint64_t> timeoutsInjected_{0};
    std::atomic<std::uint64_t> rejected_{0};
};

#include "MailboxEndpoint.h"

#include <sys/prctl.h>

#include <algorithm>
#include <thread>

namespace {

// Polling is busy only for this long after the last request. Requests come in bursts (pipelined
// clients, the next request right after a reply), and those are caught within a microsecond.
// Outside a burst the thread naps between polls: on a machine with more runnable threads than
// processors the scheduler takes the processor from a thread that spins for milliseconds at a
// time, far longer than the bridge polls for a small request (some 100 microseconds), while a
// thread that has just slept gets it back within microseconds.
//
// With no request for a while the simulator is idle: a bench between runs, run-bridge.sh with no
// client. It then sleeps long enough to cost next to no processor time (a wake-up costs tens of
// microseconds on a virtual machine); the bridge gives a late first request half a second, and a
// burst is back to prompt polling after its first request.
constexpr std::chrono::microseconds kBusyWindow(200);
constexpr std::chrono::microseconds kNap(1);
constexpr std::chrono::milliseconds kQuietAfter(50);
constexpr std::chrono::milliseconds kQuietSleep(1);
constexpr std::chrono::milliseconds kIdleAfter(1000);
constexpr std::chrono::milliseconds kIdleSleep(5);

void relaxProcessor() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

}  // namespace

MailboxEndpoint::MailboxEndpoint(SharedWindow& window, const MailboxGeometry& geometry,
                                 const EndpointSettings& settings, PacketHandler* handler)
    : window_(window),
      geometry_(geometry),
      settings_(settings),
      handler_(handler),
      detector_(window, geometry, settings.settleTime),
      counter_(settings.counterStart) {
    // Handlers never grow a reply past this; reserved now so that serving allocates nothing.
    reply_.reserve(geometry.replyCapacity());
}

void MailboxEndpoint::initialise() {
    window_.store(MailboxGeometry::kNumberOfPages, geometry_.pages());
    window_.store(MailboxGeometry::kWordsPerPage, geometry_.wordsPerPage());
    if (settings_.badPage) {
        page_ = geometry_.pageOutsideWindow();
        watching_ = false;
    } else {
        page_ = geometry_.firstPage();
        detector_.arm(page_);
        watching_ = true;
    }
    window_.store(MailboxGeometry::kNextPageIndex, page_);
    window_.storeRelease(MailboxGeometry::kNumberOfReplies, counter_);
    if (watching_)
        prepareAllOthers();
}

void MailboxEndpoint::prepareAllOthers() {
    // Besides saving the fills later, this takes every page's first write fault now: a mapping
    // populated up front still faults on the first write to each page of a shared file.
    for (std::uint32_t page = geometry_.nextPage(page_); page != page_;
         page = geometry_.nextPage(page)) {
        detector_.prepare(page);
    }
}

void MailboxEndpoint::run(const std::atomic<bool>& stop) {
    // A nap of a microsecond must not be stretched to the default 50 microseconds of slack.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    while (!stop.load(std::memory_order_acquire)) {
        if (!pollOnce())
            waitBetweenPolls();
    }
}

bool MailboxEndpoint::pollOnce() {
    if (!watching_)
        return false;
    switch (detector_.poll()) {
        case RequestDetector::Result::kNothing:
        case RequestDetector::Result::kIncomplete:
            return false;
        case RequestDetector::Result::kComplete:
            lastRequest_ = std::chrono::steady_clock::now();
            requests_.fetch_add(1, std::memory_order_relaxed);
            answer(detector_.request());
            return true;
        case RequestDetector::Result::kRejected:
            lastRequest_ = std::chrono::steady_clock::now();
            requests_.fetch_add(1, std::memory_order_relaxed);
            if (!settings_.silent)
                rejected_.fetch_add(1, std::memory_order_relaxed);
            answer({});
            return true;
    }
    return false;
}

void MailboxEndpoint::answer(const std::vector<std::uint32_t>& request) {
    const std::uint64_t n = requests_.load(std::memory_order_relaxed);
    if (settings_.silent || n <= settings_.droppedRequests) {
        leaveUnanswered();
        return;
    }
    if (delays(n))
        std::this_thread::sleep_for(settings_.replyDelay);
    // The reply page overlaps the request page; request is the detector's copy, so the reply may
    // overwrite the original.
    reply_.clear();
    handler_->process(request.data(), request.size(), reply_);
    publishReply(reply_);
}

bool MailboxEndpoint::delays(std::uint64_t n) const {
    return settings_.replyDelay.count() > 0 &&
           (settings_.delayedRequests == 0 || n <= settings_.delayedRequests) &&
           (settings_.delayEvery == 0 || n % settings_.delayEvery == 0);
}

void MailboxEndpoint::publishReply(const std::vector<std::uint32_t>& reply) {
    const std::uint32_t base = geometry_.pageBase(page_);
    const auto k =
        static_cast<std::uint32_t>(std::min<std::size_t>(reply.size(), geometry_.replyCapacity()));
    window_.copyIn(base + MailboxGeometry::kReplyOffset + 1, reply.data(), k);
    const auto variant = static_cast<std::uint32_t>(replies_.load(std::memory_order_relaxed) % 3);
    window_.store(base + MailboxGeometry::kReplyOffset,
                  settings_.badReplyHeader ? kMalformedReplyHeader : replyHeader(k, variant));
    designateNextPage();
}

void MailboxEndpoint::designateNextPage() {
    // A request at page 0 has overwritten the status block; the bridge reads it again next time.
    if (geometry_.pageBase(page_) < MailboxGeometry::kStatusWords)
        restoreStatusBlock();
    const std::uint32_t next = geometry_.nextPage(page_);
    // Filled before it is designated (in advance, as a rule): once the counter moves, the bridge
    // may write there.
    detector_.arm(next);
    page_ = next;
    window_.store(MailboxGeometry::kNextPageIndex, page_);
    window_.storeRelease(MailboxGeometry::kNumberOfReplies, ++counter_);
    replies_.fetch_add(1, std::memory_order_relaxed);
    prepareAhead();
}

void MailboxEndpoint::prepareAhead() {
    // While the bridge reads the reply and sends it on, the page after the designated one lies
    // idle, unless only two pages take turns and it is the very page of that reply.
    const std::uint32_t ahead = geometry_.nextPage(page_);
    const bool aheadHoldsTheReply = geometry_.nextPage(ahead) == page_;
    if (!aheadHoldsTheReply)
        detector_.prepare(ahead);
}

void MailboxEndpoint::leaveUnanswered() {
    timeoutsInjected_.fetch_add(1, std::memory_order_relaxed);
    if (geometry_.pageBase(page_) < MailboxGeometry::kStatusWords)
        restoreStatusBlock();
    // The bridge writes its next request to the same page; a fresh sentinel lets it be told from
    // this one.
    detector_.arm(page_);
}

void MailboxEndpoint::restoreStatusBlock() {
    window_.store(MailboxGeometry::kNumberOfPages, geometry_.pages());
    window_.store(MailboxGeometry::kWordsPerPage, geometry_.wordsPerPage());
    window_.store(MailboxGeometry::kNextPageIndex, page_);
    window_.storeRelease(MailboxGeometry::kNumberOfReplies, counter_);
}

void MailboxEndpoint::waitBetweenPolls() {
    if (settings_.pollSleep.count() > 0) {
        std::this_thread::sleep_for(settings_.pollSleep);
        return;
    }
    const auto quiet = std::chrono::steady_clock::now() - lastRequest_;
    if (settings_.busyPoll || quiet < kBusyWindow) {
        relaxProcessor();
        return;
    }
    if (quiet < kQuietAfter)
        std::this_thread::sleep_for(kNap);
    else
        std::this_thread::sleep_for(quiet < kIdleAfter ? kQuietSleep : kIdleSleep);
}

EndpointStats MailboxEndpoint::stats() const {
    EndpointStats s;
    s.requests = requests_.load(std::memory_order_relaxed);
    s.replies = replies_.load(std::memory_order_relaxed);
    s.timeoutsInjected = timeoutsInjected_.load(std::memory_order_relaxed);
    s.rejected = rejected_.load(std::memory_order_relaxed);
    return s;
}

std::uint32_t MailboxEndpoint::replyHeader(std::uint32_t k, std::uint32_t variant) {
    if (k > 0xFFFF)
        return 0xFFFFu | ((k - 0xFFFF) << 16);
    std::uint32_t high = 0;
    if (variant % 3 == 1)
        high = std::min<std::uint32_t>(k, 1);
    if (variant % 3 == 2)
        high = k / 2;
    return (k - high) | (high << 16);
}

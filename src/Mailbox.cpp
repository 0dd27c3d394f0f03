#include "Mailbox.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <thread>

#include "Framing.h"
#include "IpbusReplyCheck.h"
#include "TraceLog.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::microseconds kLateReplyPoll(50);
// A sleep shorter than this lasts far longer than asked (the kernel's wake-up latency), so such
// waits spin on the clock instead.
constexpr auto kSpinBelow = std::chrono::microseconds(20);
// Firmware that answers at all answers within microseconds, so the first polls of a transaction
// follow their delay closely. A transaction still waiting after kPromptPolls polls (or
// kPromptPollTime) spreads the rest of its kPollLimit polls evenly over what is left of the reply
// wait, so that its last poll comes when the wait is over: a stale page is never handed out
// because the firmware (or the machine) was busy for a moment, and the time-out comes when the
// operator asked for it, however much a sleep overshoots.
constexpr std::uint32_t kPromptPolls = 1000;
constexpr auto kPromptPollTime = std::chrono::milliseconds(2);
constexpr std::uint32_t kPollsPerClockCheck = 16;
// Firmware answers within microseconds, or within the few milliseconds that an idle simulator
// sleeps between its looks at the page: a request written with less of its reply wait left is
// polled for this long (or its whole reply wait, when that is shorter) all the same.
constexpr std::chrono::milliseconds kLeastPollTime(10);
// A client asked whether it is still there when its request arrived is asked again before the
// write once its request has waited this long (for the mailbox, or a late reply).
constexpr std::chrono::milliseconds kGoneAskedAgainAfter(1);

const char* const kStatusLabels[4] = {
    "Number of Pages:   ",
    "Words per Page:    ",
    "Next Page Intex:   ",
    "Number of Replies: ",
};

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Returns at due or soon after; a signal does not shorten the wait.
void waitUntil(Clock::time_point due) {
    for (;;) {
        const auto left = due - Clock::now();
        if (left <= Clock::duration::zero())
            return;
        if (left < kSpinBelow) {
            while (Clock::now() < due)
                cpuRelax();
            return;
        }
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec span{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        ::nanosleep(&span, nullptr);
    }
}

// When each poll of one transaction is due: D nanoseconds after the poll before it, and once the
// transaction has become patient, no earlier than its share of the rest of the reply wait. D
// never takes more than its poll's share of what is left of the wait: the delay of a 65,536-word
// request (65.5 us, 655 ms for all polls) would otherwise outlast any reply wait below that.
class PollPacing {
  public:
    PollPacing(std::uint32_t delayNs, Clock::time_point replyDue)
        : delay(delayNs), start(Clock::now()), end(replyDue) {}

    void awaitPoll(std::uint32_t poll) {
        Clock::time_point due{};
        if (delay.count() != 0) {
            const auto now = Clock::now();
            due = now + std::min(delay, shareOfWhatIsLeft(now, poll));
        }
        if (patientFrom != 0) {
            const auto share =
                (end - patientStart) * (poll - patientFrom) / (Mailbox::kPollLimit - patientFrom);
            due = std::max(due, patientStart + share);
        }
        waitUntil(due);
    }

    void afterPoll(std::uint32_t poll) {
        if (patientFrom != 0)
            return;
        if (poll == kPromptPolls || (poll % kPollsPerClockCheck == 0 && promptTimeIsOver())) {
            patientFrom = poll;
            patientStart = Clock::now();
        }
    }

  private:
    Clock::duration shareOfWhatIsLeft(Clock::time_point now, std::uint32_t poll) const {
        const auto left = end - now;
        if (left <= Clock::duration::zero())
            return Clock::duration::zero();
        return left / (Mailbox::kPollLimit - poll + 1);
    }

    bool promptTimeIsOver() const {
        const auto now = Clock::now();
        return now >= start + kPromptPollTime || now >= end;
    }

    const Clock::duration delay;
    const Clock::time_point start;
    const Clock::time_point end;
    std::uint32_t patientFrom = 0;  // the poll after which the rest are spread; 0 while prompt
    Clock::time_point patientStart;
};

}  // namespace

Mailbox::Mailbox(MemoryWindow& memory, const std::atomic<bool>& giveUp)
    : Mailbox(memory, giveUp, Settings{}) {}

Mailbox::Mailbox(MemoryWindow& memory, const std::atomic<bool>& giveUp, const Settings& chosen)
    : window(memory), abandon(giveUp), settings(chosen) {}

Mailbox::Transaction Mailbox::transact(const std::vector<std::uint32_t>& request,
                                       std::string& frame, bool verbose, Clock::time_point arrival,
                                       const GoneCheck& clientGone) {
    const Clock::time_point replyDue = arrival + settings.replyWait;
    Transaction t;
    if (lateReplyPossible && !awaitLateReply(replyDue, t))
        return expire(t, frame, arrival, "a late reply");

    const Geometry geometry = readGeometry();
    t.baseline = geometry.baseline;
    t.wordsPerPage = geometry.wordsPerPage;

    const std::string problem = pageProblem(geometry.page, geometry.wordsPerPage, request.size());
    if (!problem.empty()) {
        t.outcome = Outcome::refused;
        t.refusal = problem;
        t.errorLines.push_back("Error: " + problem);
        return t;
    }
    // A client that has gone (uHAL closes its connection on a time-out and sends again on a new
    // one) must not have its request run now: it would run twice. The caller asked at arrival;
    // asked again only if the request has waited since, the question costs the mailbox nothing
    // while it serves.
    if (clientGone && Clock::now() - arrival >= kGoneAskedAgainAfter && clientGone())
        return clientHasGone(t);
    t.delay = static_cast<std::uint32_t>(request.size() - 1);
    const auto padding = settings.access == AccessMode::exact ? MemoryWindow::Padding::oneZeroWord
                                                              : MemoryWindow::Padding::toUnits;
    window.writePacket(geometry.page, requestHeader(request.size()), request, padding);
    // A request written late in its reply wait (it waited for the mailbox) still gives the
    // firmware a little time: a time-out only because the write came late would cost every
    // request after it the late-reply wait.
    const Clock::time_point leastDue =
        Clock::now() + std::min<Clock::duration>(kLeastPollTime, settings.replyWait);
    awaitReply(request, geometry, std::max(replyDue, leastDue), verbose, t, frame);
    return t;
}

Mailbox::Transaction Mailbox::clientHasGone() {
    Transaction t;
    return clientHasGone(t);
}

Mailbox::Transaction& Mailbox::clientHasGone(Transaction& t) {
    t.outcome = Outcome::clientGone;
    t.errorLines.push_back("Request dropped: its client has gone");
    return t;
}

Mailbox::Transaction Mailbox::expiredWaitingForTheMailbox(std::string& frame,
                                                          Clock::time_point arrival) {
    Transaction t;
    return expire(t, frame, arrival, "the mailbox");
}

Mailbox::Transaction& Mailbox::expire(Transaction& t, std::string& frame, Clock::time_point arrival,
                                      const char* waitingFor) {
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - arrival);
    t.outcome = Outcome::expired;
    frame.assign(Framing::kCountBytes, '\0');
    t.lines.push_back("Time out: request not written: " + std::to_string(waited.count()) +
                      " ms waiting for " + waitingFor);
    return t;
}

void Mailbox::writeLines(const Transaction& t) {
    for (const std::string& line : t.lines)
        TraceLog::writeLine(line);
    for (const std::string& line : t.errorLines)
        TraceLog::writeErrorLine(line);
}

std::uint32_t Mailbox::readWord(std::uint32_t index) {
    window.read32(index, 1, statusWord);
    return statusWord[0];
}

// The page of the request and the counter's baseline. The whole status block is read word by
// word; the exact way reads words 1 to 3 in one go: two granules, of which the second holds the
// next page index and the counter together, as the firmware left them.
Mailbox::Geometry Mailbox::readGeometry() {
    Geometry g;
    if (settings.access == AccessMode::exact) {
        window.read32(kWordsPerPage, 3, status);
        g.wordsPerPage = status[0];
        g.page = pageBase(g.wordsPerPage, status[kNextPageIndex - kWordsPerPage]);
        g.baseline = status[kNumberOfReplies - kWordsPerPage];
        return g;
    }
    const std::uint32_t nextPageIndex = readWord(kNextPageIndex);
    g.wordsPerPage = readWord(kWordsPerPage);
    g.page = pageBase(g.wordsPerPage, nextPageIndex);
    g.baseline = readWord(kNumberOfReplies);
    return g;
}

bool Mailbox::awaitLateReply(Clock::time_point replyDue, Transaction& t) {
    const Clock::time_point waitEnd = lateReplyTimedOutAt + settings.lateReplyWait;
    for (;;) {
        const std::uint32_t latest = readWord(kNumberOfReplies);
        const auto now = Clock::now();
        if (latest != lateReplyBaseline) {
            const auto late =
                std::chrono::duration_cast<std::chrono::milliseconds>(now - lateReplyTimedOutAt);
            t.lines.push_back(
                "Late reply dropped: Old Replies: " + std::to_string(lateReplyBaseline) +
                " new Replies: " + std::to_string(latest) + ", " + std::to_string(late.count()) +
                " ms after the time-out");
            t.droppedLateReply = true;
            lateReplyPossible = false;
            return true;
        }
        if (now >= waitEnd) {
            lateReplyPossible = false;
            return true;
        }
        // The wait goes on for the requests after this one; this one has had its time.
        if (now >= replyDue)
            return false;
        throwIfAbandoned();
        std::this_thread::sleep_for(kLateReplyPoll);
    }
}

// The page way reads the whole status block on every poll; the exact way only the granule that
// holds the counter.
std::uint32_t Mailbox::readReplyCounter() {
    if (settings.access == AccessMode::exact)
        return readWord(kNumberOfReplies);
    window.read32(kNumberOfPages, 4, status);
    return status[kNumberOfReplies];
}

void Mailbox::awaitReply(const std::vector<std::uint32_t>& request, const Geometry& geometry,
                         Clock::time_point replyDue, bool verbose, Transaction& t,
                         std::string& frame) {
    const bool checked =
        settings.replyCheck == ReplyCheck::ipbus && IpbusReplyCheck::applies(request);
    std::uint32_t baseline = geometry.baseline;
    PollPacing pacing(t.delay, replyDue);
    for (std::uint32_t polls = 1;; ++polls) {
        pacing.awaitPoll(polls);
        const std::uint32_t latest = readReplyCounter();
        if (latest != baseline) {
            if (verbose) {
                TraceLog::writeLine("Old Replies: " + std::to_string(baseline) +
                                    " new Replies: " + std::to_string(latest) +
                                    " after : " + std::to_string(polls) + "ms");
            }
            readReplyOf(geometry, frame);
            const std::string foreign =
                checked ? IpbusReplyCheck::mismatch(
                              request,
                              reinterpret_cast<const unsigned char*>(frame.data()) +
                                  Framing::kCountBytes,
                              (frame.size() - Framing::kCountBytes) / 4)
                        : std::string();
            if (foreign.empty()) {
                t.polls = polls;
                return;
            }
            // Another request's reply (one that timed out before): its client has had its empty
            // frame, and this request's own reply may still come.
            t.lines.push_back("Foreign reply dropped: Old Replies: " + std::to_string(baseline) +
                              " new Replies: " + std::to_string(latest) + ", " + foreign);
            ++t.foreignReplies;
            baseline = latest;
        }
        if (polls == kPollLimit) {
            t.lines.push_back("Time out: Old Replies: " + std::to_string(baseline) +
                              " new Replies: " + std::to_string(latest) +
                              " after : " + std::to_string(kPollLimit) + "ms");
            lateReplyPossible = true;
            lateReplyBaseline = baseline;
            lateReplyTimedOutAt = Clock::now();
            // The page holds the request itself or an older reply: handing either out would be a
            // failure reported as success, or another client's words. An empty reply fails the
            // client's dispatch at once.
            t.outcome = Outcome::timedOut;
            t.polls = polls;
            frame.assign(Framing::kCountBytes, '\0');
            return;
        }
        throwIfAbandoned();
        pacing.afterPoll(polls);
    }
}

void Mailbox::readReplyOf(const Geometry& geometry, std::string& frame) const {
    if (settings.access == AccessMode::exact)
        readReplyExactly(geometry.page, geometry.wordsPerPage, frame);
    else
        readReply(geometry.page, geometry.wordsPerPage, frame);
}

// The reply page is read into the frame itself: the reply header lands where the frame's count
// goes, and the words behind it are already the frame's payload.
void Mailbox::readReply(std::uint32_t page, std::uint32_t wordsPerPage, std::string& frame) const {
    const std::uint32_t replyIndex = page + kReplyOffset;
    // The last pages of firmware whose pages fill the window end less than 2,048 words after
    // their reply header: the first read stops at the window's end (pageProblem saw to it that
    // the header lies inside).
    const std::uint32_t first = std::min(kReplyReadWords, MemoryWindow::kSizeWords - replyIndex);
    frame.resize(4 * std::size_t{first});
    window.readWords(replyIndex, first, &frame[0]);
    std::uint32_t header;
    std::memcpy(&header, frame.data(), sizeof header);
    const std::uint32_t length = replyLength(header);

    // A reply longer than the first read goes on in its page; zero words would hand the client
    // corrupted data as if it were the firmware's. Past the page lie other transactions' packets
    // (or whatever a time-out left there), and past the window nothing: those words stay zero.
    const std::uint64_t pageEnd =
        std::min<std::uint64_t>(std::uint64_t{page} + wordsPerPage, MemoryWindow::kSizeWords);
    const std::uint64_t tailStart = std::uint64_t{replyIndex} + first;
    if (length >= first && tailStart < pageEnd) {
        auto count = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(length - (first - 1), pageEnd - tailStart));
        const auto tailIndex = static_cast<std::uint32_t>(tailStart);
        if (MemoryWindow::readRunEnd(tailIndex, count) > MemoryWindow::kSizeBytes)
            --count;
        frame.resize(4 * (std::size_t{first} + count));
        window.readWords(tailIndex, count, &frame[4 * std::size_t{first}]);
    }
    takeReplyFrame(frame, replyRoom(wordsPerPage));
}

// The reply header's granule first (at an even index it holds the first reply word too), then
// the rest of the reply words that lie in the page and the window, and nothing else.
void Mailbox::readReplyExactly(std::uint32_t page, std::uint32_t wordsPerPage,
                               std::string& frame) const {
    const std::uint32_t replyIndex = page + kReplyOffset;
    const std::uint32_t headed = (replyIndex & 1) != 0 ? 1 : 2;
    frame.resize(4 * std::size_t{headed});
    window.readWords(replyIndex, headed, &frame[0]);
    std::uint32_t header;
    std::memcpy(&header, frame.data(), sizeof header);
    const std::uint32_t inWindow = MemoryWindow::kSizeWords - (replyIndex + 1);
    const std::uint32_t fromPage =
        std::min({replyLength(header), replyRoom(wordsPerPage), inWindow});
    if (fromPage >= headed) {
        const std::uint32_t rest = fromPage - (headed - 1);
        frame.resize(4 * (std::size_t{headed} + rest));
        window.readWords(replyIndex + headed, rest, &frame[4 * std::size_t{headed}]);
    }
    takeReplyFrame(frame, replyRoom(wordsPerPage));
}

void Mailbox::throwIfAbandoned() const {
    if (abandon.load(std::memory_order_relaxed))
        throw std::runtime_error("Server is shutting down");
}

void Mailbox::writeStatusDump() {
    for (std::uint32_t index = 0; index < 4; ++index) {
        TraceLog::holdPrefix(kStatusLabels[index]);
        TraceLog::writeLine(std::to_string(readWord(index)));
    }
}

void Mailbox::readStatus(std::vector<std::uint32_t>& words) const {
    window.read32(kNumberOfPages, 4, words);
}

std::uint32_t Mailbox::readWordsPerPage() const {
    std::uint32_t words = 0;
    window.readWords(kWordsPerPage, 1, &words);
    return words;
}

std::uint32_t Mailbox::pageBase(std::uint32_t wordsPerPage, std::uint32_t nextPageIndex) {
    return wordsPerPage * nextPageIndex;
}

std::uint32_t Mailbox::requestHeader(std::size_t requestWords) {
    return static_cast<std::uint32_t>(requestWords - 1) | 0x10000u;
}

std::uint32_t Mailbox::replyLength(std::uint32_t replyHeader) {
    return (replyHeader & 0xFFFFu) + (replyHeader >> 16);
}

std::uint32_t Mailbox::replyRoom(std::uint32_t wordsPerPage) {
    return wordsPerPage > kReplyOffset + 1 ? wordsPerPage - (kReplyOffset + 1) : 0;
}

std::uint32_t Mailbox::largestRequest(std::uint32_t wordsPerPage) {
    const std::uint32_t units = wordsPerPage / 4;
    return units > 0 ? 4 * units - 2 : 0;
}

void Mailbox::takeReplyFrame(std::string& frame, std::uint32_t room) {
    std::uint32_t header = 0;
    std::memcpy(&header, frame.data(), std::min(frame.size(), sizeof header));
    const std::uint32_t length = replyLength(header);
    frame.resize(Framing::kCountBytes + 4 * std::size_t{length});
    if (length > room) {
        std::fill(frame.begin() + static_cast<std::ptrdiff_t>(Framing::kCountBytes + 4 * room),
                  frame.end(), '\0');
    }
    const std::uint32_t count = Framing::countWord(4 * length);
    std::memcpy(&frame[0], &count, sizeof count);
}

std::string Mailbox::pageProblem(std::uint32_t page, std::uint32_t wordsPerPage,
                                 std::size_t requestWords) {
    const char* reason = nullptr;
    if (MemoryWindow::writeRunEnd(page, requestWords + 1) >
        4 * (std::uint64_t{page} + wordsPerPage)) {
        reason = "Request does not fit its mailbox page";
    } else if (MemoryWindow::writeRunEnd(page, requestWords + 1) > MemoryWindow::kSizeBytes) {
        reason = "Request page reaches past the memory window";
    } else if (MemoryWindow::readRunEnd(page + kReplyOffset, 1) > MemoryWindow::kSizeBytes) {
        reason = "Reply page reaches past the memory window";
    }
    if (reason == nullptr)
        return {};
    return std::string(reason) + " (page base " + std::to_string(page) + ", page size " +
           std::to_string(wordsPerPage) + " words, request " + std::to_string(requestWords) +
           " words)";
}

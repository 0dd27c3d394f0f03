// Mailbox is the firmware's mailbox as the bridge uses it, laid over the memory window: the status
// block at word indices 0 to 3, the page that the firmware designates for each request (its base
// P = words per page × next page index), the request and reply headers, the checks that keep a
// transaction inside its page and the window, and the steps of one transaction: status reads,
// request write, polls of the reply counter with their time-out, and the reply read. It touches
// the window in one of two ways: 2,048 words of every reply page and the whole status block on
// every poll (AccessMode::page), or only the granules that a transaction needs
// (AccessMode::exact), which on a board's bus saves the round trips of all the others.
//
// Every request has its reply wait from the moment it arrived, and it is written only while some
// of that is left: a request whose wait runs out while the mailbox waits for a late reply gets an
// empty frame, unwritten. With the reply check on, a reply whose IPbus headers are not its
// request's is dropped and the transaction waits on for its own. A transaction writes no line
// while it runs (the caller holds the mailbox then): it notes its lines, and writeLines writes
// them once the mailbox is free.
//
// A Mailbox works on a window that it does not own and that must outlive it; the server owns
// both. It keeps from one transaction to the next only what a time-out leaves behind (the firmware
// may still answer late) and its scratch words. Thread-safety: none. Callers run one transaction
// at a time (the server's device lock); the status dump and readStatus only read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "MemoryWindow.h"

class Mailbox {
  public:
    // Status block: word indices of the firmware's control words.
    static constexpr std::uint32_t kNumberOfPages = 0;
    static constexpr std::uint32_t kWordsPerPage = 1;
    static constexpr std::uint32_t kNextPageIndex = 2;
    static constexpr std::uint32_t kNumberOfReplies = 3;
    // The reply page begins this many words after the page base.
    static constexpr std::uint32_t kReplyOffset = 4;
    // Words read from the reply page in one transfer, header included; a longer reply is read on
    // from its page after them.
    static constexpr std::uint32_t kReplyReadWords = 2048;
    static constexpr std::uint32_t kPollLimit = 10001;

    enum class AccessMode { page, exact };
    // Whether a reply must fit its request's IPbus 2.0 headers before it is taken as the reply.
    enum class ReplyCheck { off, ipbus };

    using Clock = std::chrono::steady_clock;
    // Whether the client that sent a request has gone: asked when it arrives, and again right
    // before it is written when it has waited since.
    using GoneCheck = std::function<bool()>;

    struct Settings {
        // How long a request waits for its reply, from its arrival to its last poll: just below
        // the usual IPbus client's own time-out of 1 s.
        std::chrono::milliseconds replyWait{500};
        // After a time-out the firmware may still answer, into the page that the next
        // transaction would be given. The mailbox waits this long after the time-out for the
        // reply counter to move before it writes the next request (which waits no longer than
        // its own reply wait): twice the usual IPbus client's time-out, well past firmware that
        // is a second late, and short enough that firmware that never answers costs only a few
        // seconds per time-out.
        std::chrono::milliseconds lateReplyWait{2000};
        AccessMode access = AccessMode::page;
        // Off by default: the bridge then carries any packets, IPbus or not, without a look.
        ReplyCheck replyCheck = ReplyCheck::off;
    };

    // How a transaction ended.
    enum class Outcome {
        replied,     // frame holds the reply's frame
        timedOut,    // written, but no reply of its own came within the reply wait: empty frame
        expired,     // the reply wait ran out before the mailbox was free: empty frame, unwritten
        clientGone,  // its client had gone when it was to be written: unwritten, no frame
        refused,     // the page cannot take it (refusal says why): unwritten, no frame
    };

    // What one transaction did, for the trace, the lines and the counts that follow it.
    struct Transaction {
        Outcome outcome = Outcome::replied;
        std::uint32_t delay = 0;           // nanoseconds before each poll: request words - 1
        std::uint32_t polls = 0;           // polls made, the last one included
        std::uint32_t baseline = 0;        // the reply counter before the request was written
        bool droppedLateReply = false;     // a timed-out transaction's reply came first, and went
        std::uint32_t foreignReplies = 0;  // replies dropped because their headers were not its
        std::string refusal;               // why the page could not take the request
        // What the transaction has to say, for standard output and standard error.
        std::vector<std::string> lines;
        std::vector<std::string> errorLines;
        std::uint32_t wordsPerPage = 0;  // the page size the status block gave
    };

    // The status block designated a page that cannot take the request: what the caller of a
    // refused transaction throws, once the mailbox is free.
    struct RefusedPage : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    // abandon is set when the window is about to be released: a transaction that waits for the
    // firmware then gives up.
    Mailbox(MemoryWindow& window, const std::atomic<bool>& abandon);
    Mailbox(MemoryWindow& window, const std::atomic<bool>& abandon, const Settings& settings);
    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;

    // Writes request to the page that the firmware designates, waits for its reply and makes
    // frame the reply's frame (count, then the reply's words), straight from the window. The
    // request's reply wait runs from arrival: a request whose reply does not come within it gets
    // an empty frame (count 0), since the page then holds the request itself or an older reply,
    // never this one; and one whose wait runs out before it is written (the mailbox waits for a
    // late reply) gets the empty frame unwritten; one written late in its wait is polled for a
    // few milliseconds all the same. A request is not written when its page cannot take it, nor
    // when clientGone (if given; the caller asked it at arrival) says right before the write that
    // its client has gone: asked when the request has waited a millisecond or more since it came.
    // With verbose, a poll that finds the counter moved writes the reply line (trace); every other
    // line is noted in the transaction, for writeLines. Requires: request holds 1 to 65,536 words.
    // Throws: std::runtime_error when abandoned; std::out_of_range from the window, which the
    // page checks rule out.
    Transaction transact(const std::vector<std::uint32_t>& request, std::string& frame,
                         bool verbose, Clock::time_point arrival = Clock::now(),
                         const GoneCheck& clientGone = {});

    // The transaction of a request whose reply wait, begun at arrival, ran out while it waited
    // for the mailbox itself: the empty frame, unwritten, and its line.
    static Transaction expiredWaitingForTheMailbox(std::string& frame, Clock::time_point arrival);

    // The transaction of a request whose client has gone: unwritten, with its line.
    static Transaction clientHasGone();

    // Writes the lines that transaction noted, in their order, to their streams.
    static void writeLines(const Transaction& transaction);

    // Writes the status block, one labelled line per word, each label before its word's read.
    void writeStatusDump();

    // Reads status words 0 to 3 with one read into status.
    void readStatus(std::vector<std::uint32_t>& status) const;
    // Reads the words per page from the status block: one granule, nothing else.
    std::uint32_t readWordsPerPage() const;

    // The mailbox's rules, exposed for tests.
    static std::uint32_t pageBase(std::uint32_t wordsPerPage, std::uint32_t nextPageIndex);
    // Requires: 1 <= requestWords <= 65,536 for a header whose halves describe the request.
    static std::uint32_t requestHeader(std::size_t requestWords);
    static std::uint32_t replyLength(std::uint32_t replyHeader);
    // How many reply words a page of wordsPerPage words holds after its reply header.
    static std::uint32_t replyRoom(std::uint32_t wordsPerPage);
    // The most request words a page of wordsPerPage words takes at a page base that is a
    // multiple of 4 (pageProblem finds none): the request header goes in front, and zero words
    // after them up to a whole 16-byte unit, at least one.
    static std::uint32_t largestRequest(std::uint32_t wordsPerPage);
    // Turns frame, which holds the words read at the reply page (header first), into the reply's
    // frame where it stands: the count in place of the header, then the reply's words, cut to the
    // header's length or extended with zero words past what was read. Words past the first room
    // words lie outside the transaction's page and become zero words too, whatever was read.
    static void takeReplyFrame(std::string& frame, std::uint32_t room);
    // Why a request of requestWords cannot go to the page at pageBase, or "" when it can. The
    // request's whole run counts, its zero padding included: no word of it may fall past the
    // page's end (the zero word before an odd page base is the one word in front of the page).
    // The reply's header must lie inside the window; the reply's words are read up to the
    // window's end at most, so a page that fits the window is served whole in both ways.
    static std::string pageProblem(std::uint32_t pageBase, std::uint32_t wordsPerPage,
                                   std::size_t requestWords);

  private:
    struct Geometry {
        std::uint32_t wordsPerPage = 0;
        std::uint32_t page = 0;
        std::uint32_t baseline = 0;
    };

    // Makes t the transaction of a request whose reply wait, begun at arrival, ran out while it
    // waited for waitingFor: the empty frame, unwritten, and its line.
    static Transaction& expire(Transaction& t, std::string& frame, Clock::time_point arrival,
                               const char* waitingFor);
    static Transaction& clientHasGone(Transaction& t);
    std::uint32_t readWord(std::uint32_t index);
    Geometry readGeometry();
    // Waits for a timed-out transaction's late reply until the late-reply wait or the reply wait
    // ends, and notes one that came. Returns: false when the reply wait ended first.
    bool awaitLateReply(Clock::time_point replyDue, Transaction& t);
    std::uint32_t readReplyCounter();
    // Polls until this request's reply is in frame, or until the reply wait ends.
    void awaitReply(const std::vector<std::uint32_t>& request, const Geometry& geometry,
                    Clock::time_point replyDue, bool verbose, Transaction& t, std::string& frame);
    void readReplyOf(const Geometry& geometry, std::string& frame) const;
    void readReply(std::uint32_t page, std::uint32_t wordsPerPage, std::string& frame) const;
    void readReplyExactly(std::uint32_t page, std::uint32_t wordsPerPage, std::string& frame) const;
    void throwIfAbandoned() const;

    MemoryWindow& window;
    const std::atomic<bool>& abandon;
    const Settings settings;
    std::vector<std::uint32_t> statusWord;
    std::vector<std::uint32_t> status;
    // Set by a time-out: until the reply counter moves past lateReplyBaseline, the firmware may
    // still write the timed-out reply into the next transaction's page.
    bool lateReplyPossible = false;
    std::uint32_t lateReplyBaseline = 0;
    Clock::time_point lateReplyTimedOutAt;
};

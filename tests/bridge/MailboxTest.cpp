#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Framing.h"
#include "Mailbox.h"
#include "MemoryWindow.h"
#include "TestSupport.h"

namespace {

using Words = std::vector<std::uint32_t>;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr std::uint32_t kMarker = 0x4D41524B;  // "MARK": words that are not the transaction's

// A mailbox on a memory file, with the test's own mapping of the window for the firmware's side,
// and a probe on the window that counts its accesses. Replies are not waited for: the reply wait
// and the late-reply wait are 0 unless given, and a firmware that answers does so as soon as the
// request is written, so that the first poll finds the reply.
class MailboxOnFile {
  public:
    static constexpr std::uint64_t kBase = 0x1000;

    explicit MailboxOnFile(Mailbox::Settings settings = {0ms, 0ms}) : path(dir.file("mem")) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
        EXPECT_EQ(::ftruncate(fd, kBase + MemoryWindow::kSizeBytes), 0);
        void* mapped = ::mmap(nullptr, MemoryWindow::kSizeBytes, PROT_READ | PROT_WRITE, MAP_SHARED,
                              fd, kBase);
        ::close(fd);
        EXPECT_NE(mapped, MAP_FAILED);
        words = static_cast<volatile std::uint32_t*>(mapped);
        window = std::make_unique<MemoryWindow>(kBase, path);
        window->attachProbe(&probe);
        mailbox = std::make_unique<Mailbox>(*window, abandon, settings);
    }
    ~MailboxOnFile() { ::munmap(const_cast<std::uint32_t*>(words), MemoryWindow::kSizeBytes); }
    MailboxOnFile(const MailboxOnFile&) = delete;
    MailboxOnFile& operator=(const MailboxOnFile&) = delete;

    // Every word of the window kMarker, then the status block.
    void reset(std::uint32_t wordsPerPage, std::uint32_t pageIndex, std::uint32_t counter = 0) {
        for (std::uint32_t i = 0; i < MemoryWindow::kSizeWords; ++i)
            words[i] = kMarker;
        words[Mailbox::kNumberOfPages] = 8;
        words[Mailbox::kWordsPerPage] = wordsPerPage;
        words[Mailbox::kNextPageIndex] = pageIndex;
        words[Mailbox::kNumberOfReplies] = counter;
    }

    // The designated page's base and the request written there.
    std::uint32_t pageBase() const {
        return words[Mailbox::kWordsPerPage] * words[Mailbox::kNextPageIndex];
    }
    Words writtenRequest() const {
        const std::uint32_t base = pageBase();
        Words request((words[base] & 0xFFFFu) + 1);
        for (std::size_t i = 0; i < request.size(); ++i)
            request[i] = words[base + 1 + i];
        return request;
    }

    // Places reply in the designated page under a header of its length (or header, when given)
    // and moves the reply counter, as the firmware answers.
    void putReply(const Words& reply, std::optional<std::uint32_t> header = std::nullopt) {
        const std::uint32_t base = pageBase();
        for (std::size_t i = 0; i < reply.size(); ++i)
            words[base + 5 + i] = reply[i];
        words[base + 4] = header ? *header : static_cast<std::uint32_t>(reply.size());
        words[Mailbox::kNumberOfReplies] = words[Mailbox::kNumberOfReplies] + 1;
    }

    // From now on every request is answered with replyFor(request) in its page, under a header
    // of its length (or header, when given), as soon as it has been written.
    void answerEveryRequest(std::function<Words(const Words&)> replyFor,
                            std::optional<std::uint32_t> header = std::nullopt) {
        probe.afterWrite = [this, replyFor, header] {
            putReply(replyFor(writtenRequest()), header);
        };
    }

    // The reply words of the frame that a transaction of request makes, after checking its count;
    // the transaction's lines are written afterwards, as the server writes them.
    Words transact(const Words& request, Mailbox::Transaction* done = nullptr,
                   Mailbox::Clock::time_point arrival = Mailbox::Clock::now(),
                   const Mailbox::GoneCheck& clientGone = {}) {
        std::string frame = "left from an earlier reply";
        const Mailbox::Transaction t =
            mailbox->transact(request, frame, false, arrival, clientGone);
        Mailbox::writeLines(t);
        if (done)
            *done = t;
        // Nothing is sent for these: their frame is whatever it was.
        if (t.outcome == Mailbox::Outcome::refused || t.outcome == Mailbox::Outcome::clientGone)
            return {};
        Words reply((frame.size() - Framing::kCountBytes) / 4);
        EXPECT_EQ(Framing::readCount(reinterpret_cast<const unsigned char*>(frame.data())),
                  4 * reply.size());
        if (!reply.empty())
            std::memcpy(reply.data(), frame.data() + Framing::kCountBytes, 4 * reply.size());
        return reply;
    }

    testsupport::TempDir dir;
    std::string path;
    volatile std::uint32_t* words = nullptr;
    std::atomic<bool> abandon{false};
    MemoryWindow::AccessProbe probe;
    std::unique_ptr<MemoryWindow> window;
    std::unique_ptr<Mailbox> mailbox;
};

Words numbered(std::uint32_t first, std::size_t count) {
    Words result(count);
    for (std::size_t i = 0; i < count; ++i)
        result[i] = first + static_cast<std::uint32_t>(i);
    return result;
}

Words echo(const Words& request) {
    return request;
}

const char* modeName(Mailbox::AccessMode mode) {
    return mode == Mailbox::AccessMode::page ? "page" : "exact";
}

TEST(Mailbox, RequestHeaderCarriesTheLengthOverBothHalves) {
    const struct {
        std::size_t words;
        std::uint32_t header;
    } cases[] = {{1, 0x00010000}, {3, 0x00010002}, {350, 0x0001015D}, {65536, 0x0001FFFF}};
    for (const auto& c : cases)
        EXPECT_EQ(Mailbox::requestHeader(c.words), c.header) << c.words;
}

TEST(Mailbox, PageBaseIsAWrappingProduct) {
    const struct {
        std::uint32_t wordsPerPage, page, base;
    } cases[] = {{512, 3, 1536},
                 {4096, 0, 0},
                 {0, 7, 0},
                 {0x10000, 0x10000, 0},
                 {0x10001, 0xFFFF, 0xFFFFFFFF}};
    for (const auto& c : cases) {
        EXPECT_EQ(Mailbox::pageBase(c.wordsPerPage, c.page), c.base)
            << c.wordsPerPage << "x" << c.page;
    }
}

// A reply page as read: header, then 2047 words numbered 1, 2, 3, ...
Words replyPage(std::uint32_t header) {
    Words page(Mailbox::kReplyReadWords);
    page[0] = header;
    for (std::uint32_t i = 1; i < page.size(); ++i)
        page[i] = i;
    return page;
}

// The reply words of the frame that takeReplyFrame makes of page, after checking its count.
Words takeReply(const Words& page, std::uint32_t room = 0xFFFFFFFFu) {
    std::string frame(reinterpret_cast<const char*>(page.data()), 4 * page.size());
    Mailbox::takeReplyFrame(frame, room);
    Words reply((frame.size() - 4) / 4);
    EXPECT_EQ(Framing::readCount(reinterpret_cast<const unsigned char*>(frame.data())),
              4 * reply.size());
    if (!reply.empty())
        std::memcpy(reply.data(), frame.data() + 4, 4 * reply.size());
    return reply;
}

TEST(Mailbox, ReplyIsCutOrZeroExtendedToTheSumOfTheHeaderHalves) {
    const struct {
        std::uint32_t header;
        std::uint32_t length;
    } cases[] = {{0x00010002, 3},    {0x00000000, 0},    {0x00020000, 2},     {0x000007FF, 2047},
                 {0x00000800, 2048}, {0x03FF0400, 2047}, {0xFFFFFFFF, 131070}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        EXPECT_EQ(Mailbox::replyLength(c.header), c.length);
        const Words page = takeReply(replyPage(c.header));
        ASSERT_EQ(page.size(), c.length);
        for (std::uint32_t i = 0; i < c.length; ++i) {
            ASSERT_EQ(page[i], i < 2047 ? i + 1 : 0u) << "word " << i;
        }
    }
}

// Words past the transaction's page belong to other transactions (or to whatever a time-out left
// there): a reply never carries them, whatever its header claims.
TEST(Mailbox, ReplyWordsBeyondThePageAreZeroWords) {
    const struct {
        const char* name;
        std::uint32_t wordsPerPage;
        std::uint32_t header;
        std::uint32_t fromPage;  // reply words taken from the page; the rest are zero
    } cases[] = {
        {"a reply that fits", 4096, 0x00010002, 3},
        {"a page just large enough", 8, 0x00000003, 3},
        {"a header beyond a small page", 64, 0xFFFFFFFF, 59},
        {"a header beyond a page of 2,048 words", 2048, 0x000007FF, 2043},
        {"a page too small for any reply word", 5, 0x00000002, 0},
        {"a page whose reply header lies outside it", 2, 0x00000002, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Mailbox::replyRoom(c.wordsPerPage), std::max(c.wordsPerPage, 5u) - 5);
        const Words page = takeReply(replyPage(c.header), Mailbox::replyRoom(c.wordsPerPage));
        ASSERT_EQ(page.size(), Mailbox::replyLength(c.header));
        for (std::uint32_t i = 0; i < page.size(); ++i) {
            ASSERT_EQ(page[i], i < c.fromPage ? i + 1 : 0u) << "word " << i;
        }
    }
}

TEST(Mailbox, PagesThatDoNotFitAreRefusedWithTheirGeometry) {
    const std::uint32_t windowWords = MemoryWindow::kSizeWords;
    const struct {
        const char* name;
        std::uint32_t base, wordsPerPage;
        std::size_t request;
        const char* problem;  // start of the message, or "" when the page fits
    } cases[] = {
        {"an ordinary page", 4096, 4096, 2048, ""},
        {"the status block page of a mailbox that designates it", 0, 4096, 2048, ""},
        {"the last page of the window", windowWords - 4096, 4096, 4091, ""},
        {"a request and its padding that fill their page", 4096, 4096, 4094, ""},
        {"firmware not loaded: all words zero", 0, 0, 1, "Request does not fit its mailbox page"},
        {"a request one word too long for its page", 4096, 2048, 2048, "Request does not fit"},
        {"a request that fills its page: its padding would not", 4096, 2049, 2048,
         "Request does not fit"},
        {"a request whose padding would pass the page's end", 4096, 4096, 4095,
         "Request does not fit"},
        {"a page past the window", windowWords, 4096, 1, "Request page reaches past"},
        {"padding carried past the window", windowWords - 2050, 8192, 2048,
         "Request page reaches past"},
        // The page passes the window's end, but the request and the reply header lie inside it:
        // the reply is read up to the window's end, and firmware that designates it can go on.
        {"a page whose first 2,048 reply words would pass the window", windowWords - 100, 4096, 10,
         ""},
        {"the last of 64 pages of 2,048 words", windowWords - 2048, 2048, 2046, ""},
        {"the last of 128 pages of 1,024 words", windowWords - 1024, 1024, 1022, ""},
        {"a reply header just past the window", windowWords - 4, 4, 1, "Reply page reaches past"},
        {"a wrapped page base", 0xFFFFFFF0, 0x100, 3, "Request page reaches past"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string problem = Mailbox::pageProblem(c.base, c.wordsPerPage, c.request);
        EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << problem;
        if (*c.problem) {
            EXPECT_NE(problem.find("page base " + std::to_string(c.base) + ", page size " +
                                   std::to_string(c.wordsPerPage) + " words, request " +
                                   std::to_string(c.request) + " words"),
                      std::string::npos)
                << problem;
        } else {
            EXPECT_EQ(problem, "");
        }
    }
}

// The UDP side's size check before the mailbox must agree with the mailbox's own: what it lets
// through is never refused by the page, and one word more would be.
TEST(Mailbox, TheLargestRequestIsTheMostThatAPageTakes) {
    for (std::uint32_t wordsPerPage = 0; wordsPerPage <= 70; ++wordsPerPage) {
        SCOPED_TRACE(wordsPerPage);
        const std::uint32_t largest = Mailbox::largestRequest(wordsPerPage);
        const std::uint32_t page = 4 * wordsPerPage;  // a page base that is a multiple of 4
        if (largest > 0) {
            EXPECT_EQ(Mailbox::pageProblem(page, wordsPerPage, largest), "");
        }
        EXPECT_NE(Mailbox::pageProblem(page, wordsPerPage, largest + 1), "");
    }
    EXPECT_EQ(Mailbox::largestRequest(4096), 4094u);
}

// The UDP side learns the page size from every transaction, and reads it alone when none tells
// it: one granule, nothing else.
TEST(MailboxOnFile, ATransactionTellsThePageSizeAndReadingItAloneTakesOneGranule) {
    MailboxOnFile rig;
    rig.reset(512, 3);
    rig.answerEveryRequest(echo);
    Mailbox::Transaction t;
    rig.transact({1, 2}, &t);
    EXPECT_EQ(t.wordsPerPage, 512u);
    rig.probe.loads = rig.probe.stores = 0;
    rig.words[Mailbox::kWordsPerPage] = 1024;
    EXPECT_EQ(rig.mailbox->readWordsPerPage(), 1024u);
    EXPECT_EQ(rig.probe.loads, 1u);
    EXPECT_EQ(rig.probe.stores, 0u);
}

// A reply that comes after its transaction's time-out is dropped by the next transaction, which
// says so, and only then writes its own request.
TEST(MailboxOnFile, AReplyAfterTheTimeOutIsDroppedByTheNextTransaction) {
    MailboxOnFile rig;
    rig.reset(4096, 1, 7);
    CaptureStdout();
    Mailbox::Transaction t;
    rig.transact({0x51}, &t);
    EXPECT_FALSE(t.droppedLateReply);
    rig.words[Mailbox::kNumberOfReplies] = 8;  // the late reply
    rig.transact({0x52}, &t);
    const std::string out = GetCapturedStdout();
    EXPECT_TRUE(t.droppedLateReply);
    EXPECT_NE(out.find("Late reply dropped: Old Replies: 7 new Replies: 8, "), std::string::npos)
        << out;
    EXPECT_NE(out.find("Time out: Old Replies: 8 new Replies: 8 after : 10001ms\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(rig.words[4096 + 1], 0x52u) << "the next request was written";
}

// However a request fills its page, no word of its write lands outside the page, its zero padding
// included: a request that the padding would carry past the page's end is refused with nothing
// written. The one word in front of the page that the write touches is the zero word before an
// odd page base, which shares the base's granule.
TEST(MailboxOnFile, NoWordOfARequestFallsOutsideItsPage) {
    const struct {
        const char* name;
        std::uint32_t wordsPerPage, pageIndex;
        std::size_t largest;  // the longest request the page takes
    } cases[] = {
        {"8-word pages, an even base", 8, 1, 6},
        {"6-word pages, a base off the 16-byte units", 6, 1, 2},
        {"7-word pages, an odd base", 7, 1, 5},
        {"7-word pages, an even base", 7, 2, 2},
        {"9-word pages, an odd base", 9, 3, 5},
        {"12-word pages", 12, 3, 10},
    };
    for (const auto mode : {Mailbox::AccessMode::page, Mailbox::AccessMode::exact}) {
        MailboxOnFile rig({0ms, 0ms, mode});
        for (const auto& c : cases) {
            const std::uint32_t base = c.wordsPerPage * c.pageIndex;
            for (std::size_t n = 1; n <= c.wordsPerPage; ++n) {
                SCOPED_TRACE(std::string(c.name) + ", a request of " + std::to_string(n) +
                             " words, " + modeName(mode));
                rig.reset(c.wordsPerPage, c.pageIndex);
                const Words request = numbered(0xDA7A0000, n);
                CaptureStdout();
                CaptureStderr();
                Mailbox::Transaction t;
                rig.transact(request, &t);
                if (n <= c.largest) {
                    EXPECT_NE(t.outcome, Mailbox::Outcome::refused);
                    EXPECT_EQ(rig.words[base], Mailbox::requestHeader(n));
                    EXPECT_EQ(rig.words[base + n], request.back());
                } else {
                    EXPECT_EQ(t.outcome, Mailbox::Outcome::refused);
                    EXPECT_EQ(rig.words[base], kMarker) << "a refused request wrote its page";
                }
                GetCapturedStdout();
                EXPECT_EQ(
                    GetCapturedStderr().rfind("Error: Request does not fit its mailbox page", 0),
                    n <= c.largest ? std::string::npos : 0u);
                for (std::uint32_t i = 4; i < MemoryWindow::kSizeWords; ++i) {
                    if (i >= base && i < base + c.wordsPerPage)
                        continue;
                    const bool leadingZero = (base & 1) != 0 && i + 1 == base && n <= c.largest;
                    ASSERT_EQ(rig.words[i], leadingZero ? 0u : kMarker) << "word " << i;
                }
            }
        }
    }
}

// The granule accesses of one transaction, counted at the window. The page way reads the status
// words one by one, the status block on every poll and 2,048 words of reply; the exact way reads
// words 1 to 3 in one read, the counter's granule on every poll, and the reply's header and words.
// Both write the request with its header last; the exact way ends it with one zero word.
TEST(MailboxOnFile, ATransactionTouchesOnlyWhatItsModeReads) {
    using Mode = Mailbox::AccessMode;
    const struct {
        Mode mode;
        std::size_t words;
        bool answered;
        std::uint64_t loads, stores;
    } cases[] = {
        {Mode::page, 1, true, 1029, 2},       {Mode::exact, 1, true, 4, 2},
        {Mode::page, 3, true, 1029, 4},       {Mode::exact, 3, true, 5, 3},
        {Mode::page, 350, true, 1029, 176},   {Mode::exact, 350, true, 179, 176},
        {Mode::page, 2000, true, 1029, 1002}, {Mode::exact, 2000, true, 1004, 1001},
        {Mode::page, 3, false, 20005, 4},     {Mode::exact, 3, false, 10003, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(modeName(c.mode)) + ", " + std::to_string(c.words) + " words" +
                     (c.answered ? "" : ", timed out"));
        MailboxOnFile rig({0ms, 0ms, c.mode});
        rig.reset(4096, 1);
        if (c.answered)
            rig.answerEveryRequest(echo);
        const Words request = numbered(0x3E0000, c.words);
        CaptureStdout();
        const Words reply = rig.transact(request);
        GetCapturedStdout();
        EXPECT_EQ(reply, c.answered ? request : Words{});
        EXPECT_EQ(rig.probe.loads, c.loads);
        EXPECT_EQ(rig.probe.stores, c.stores);
    }
}

// Words past the transaction's page belong to other pages. Whatever the reply header claims, and
// however the page ends within the first 2,048 words read, no word past the page reaches the
// reply; both ways give the same reply.
TEST(MailboxOnFile, AReplyNeverCarriesWordsOfAnotherPage) {
    const struct {
        std::uint32_t wordsPerPage;
        std::uint32_t header;
    } cases[] = {
        {1024, 0xFFFFFFFF}, {1024, 0x000007FF}, {1024, 0x000003FC},
        {1024, 0x000003FB}, {64, 0x00020000},   {64, 0xFFFFFFFF},
        {7, 0x00010002},    {7, 0x00000002},    {4096, 0xFFFFFFFF},
    };
    for (const auto& c : cases) {
        std::string first;
        for (const auto mode : {Mailbox::AccessMode::page, Mailbox::AccessMode::exact}) {
            SCOPED_TRACE(std::to_string(c.wordsPerPage) + "-word pages, header " +
                         std::to_string(c.header) + ", " + modeName(mode));
            MailboxOnFile rig({0ms, 0ms, mode});
            rig.reset(c.wordsPerPage, 1);
            const std::uint32_t base = c.wordsPerPage;
            for (std::uint32_t i = 0; i < c.wordsPerPage; ++i)
                rig.words[base + i] = 0x9A6E0000u + i;
            rig.answerEveryRequest([](const Words&) { return Words{}; }, c.header);
            CaptureStdout();
            const Words reply = rig.transact({0x1});
            GetCapturedStdout();
            ASSERT_EQ(reply.size(), Mailbox::replyLength(c.header));
            const std::size_t room = Mailbox::replyRoom(c.wordsPerPage);
            for (std::size_t i = 0; i < reply.size(); ++i) {
                ASSERT_EQ(reply[i], i < room ? 0x9A6E0005u + i : 0u) << "reply word " << i;
            }
            const std::string frame(reinterpret_cast<const char*>(reply.data()), 4 * reply.size());
            if (first.empty())
                first = frame;
            else
                EXPECT_EQ(frame, first) << "the two ways differ";
        }
    }
}

// A request that comes while the mailbox waits for a timed-out request's late reply is written
// only if its own reply wait outlasts that wait; otherwise it gets the empty frame unwritten, and
// the wait goes on for the next request, which drops the late reply and is written.
TEST(MailboxOnFile, ARequestWhoseReplyWaitRunsOutWhileALateReplyIsAwaitedIsNotWritten) {
    MailboxOnFile rig({50ms, 60000ms});
    rig.reset(4096, 1, 7);
    CaptureStdout();
    rig.transact({0x51});
    Mailbox::Transaction t;
    // Its reply wait has run out already: it came while the firmware was silent.
    const Words reply = rig.transact({0x52}, &t, Mailbox::Clock::now() - 50ms);
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(t.outcome, Mailbox::Outcome::expired);
    EXPECT_EQ(reply, Words{});
    EXPECT_EQ(rig.words[4096 + 1], 0x51u) << "the request was written";
    EXPECT_NE(out.find("Time out: request not written: "), std::string::npos) << out;
    EXPECT_NE(out.find(" ms waiting for a late reply\n"), std::string::npos) << out;

    rig.words[Mailbox::kNumberOfReplies] = 8;  // the late reply
    rig.answerEveryRequest(echo);
    CaptureStdout();
    EXPECT_EQ(rig.transact({0x53}, &t), Words{0x53});
    EXPECT_TRUE(t.droppedLateReply);
    EXPECT_NE(GetCapturedStdout().find("Late reply dropped: Old Replies: 7 new Replies: 8, "),
              std::string::npos);
}

// A request whose client has gone (the caller's check says so) is not written: it would run a
// second time when the client sends it again on a new connection. The caller asks when the
// request arrives; the transaction asks again before the write once the request has waited.
TEST(MailboxOnFile, TheRequestOfAClientThatHasGoneIsNotWritten) {
    const struct {
        const char* name;
        bool gone;
        milliseconds waited;  // since the request arrived
        bool asked;
    } cases[] = {
        {"gone while its request waited", true, 5ms, true},
        {"still there after a wait", false, 5ms, true},
        {"asked at arrival a moment ago", true, 0ms, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MailboxOnFile rig;
        rig.reset(4096, 1);
        rig.answerEveryRequest(echo);
        int asked = 0;
        Mailbox::Transaction t;
        CaptureStderr();
        const Words reply = rig.transact({0x6011E}, &t, Mailbox::Clock::now() - c.waited, [&] {
            ++asked;
            return c.gone;
        });
        const bool dropped = c.gone && c.asked;
        EXPECT_EQ(GetCapturedStderr(), dropped ? "Request dropped: its client has gone\n" : "");
        EXPECT_EQ(asked, c.asked ? 1 : 0);
        EXPECT_EQ(t.outcome, dropped ? Mailbox::Outcome::clientGone : Mailbox::Outcome::replied);
        EXPECT_EQ(rig.words[4096 + 1], dropped ? kMarker : 0x6011Eu);
        EXPECT_EQ(reply, dropped ? Words{} : Words{0x6011E});
    }
}

// IPbus packets of a client: a read of two words and a write, with the transaction IDs given.
Words ipbusRequest(std::uint32_t id) {
    return {0x200000F0, 0x2000020F | (id << 16), 0x1000, 0x2000011F | ((id + 1) << 16), 0x2000,
            0xDA7A};
}
Words ipbusReply(std::uint32_t id, std::uint32_t data) {
    return {0x200000F0, 0x20000200 | (id << 16), data, data + 1, 0x20000110 | ((id + 1) << 16)};
}

// The firmware answers first with firstReply; with ownReply too, it gives that once the bridge
// has read the first one. The reply check lets only a reply whose IPbus headers fit its request
// through; a transaction whose own reply does not come times out.
TEST(MailboxOnFile, TheReplyCheckLetsOnlyTheRequestsOwnReplyThrough) {
    using Check = Mailbox::ReplyCheck;
    const struct {
        const char* name;
        Check check;
        Words request;
        Words firstReply;
        std::optional<Words> ownReply;
        Words expected;       // empty: timed out
        const char* foreign;  // the start of the first reply's line, "" for none
    } cases[] = {
        {"without the check, another request's reply goes through", Check::off, ipbusRequest(5),
         ipbusReply(9, 0xF0), ipbusReply(5, 0xA0), ipbusReply(9, 0xF0), ""},
        {"another request's reply, then its own", Check::ipbus, ipbusRequest(5),
         ipbusReply(9, 0xF0), ipbusReply(5, 0xA0), ipbusReply(5, 0xA0),
         "Foreign reply dropped: Old Replies: 0 new Replies: 1, transaction 1 header 0x20090200 "
         "where 0x2005020f was sent\n"},
        {"another request's reply, and its own never comes",
         Check::ipbus,
         ipbusRequest(5),
         ipbusReply(9, 0xF0),
         std::nullopt,
         {},
         "Foreign reply dropped: Old Replies: 0 new Replies: 1, "},
        {"another request's reply of the same headers is not told apart", Check::ipbus,
         ipbusRequest(5), ipbusReply(5, 0xF0), ipbusReply(5, 0xA0), ipbusReply(5, 0xF0), ""},
        {"its own reply, cut short by a bus error",
         Check::ipbus,
         ipbusRequest(5),
         {0x200000F0, 0x20050204},
         std::nullopt,
         {0x200000F0, 0x20050204},
         ""},
        {"traffic that is no IPbus goes through as it is",
         Check::ipbus,
         {0xEC40, 0xEC41},
         {0x1, 0x2, 0x3},
         Words{0xEC40, 0xEC41},
         {0x1, 0x2, 0x3},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MailboxOnFile rig({0ms, 0ms, Mailbox::AccessMode::page, c.check});
        rig.reset(4096, 1);
        const std::uint32_t replyPage = rig.pageBase() + Mailbox::kReplyOffset;
        bool ownGiven = !c.ownReply;
        rig.probe.afterWrite = [&] { rig.putReply(c.firstReply); };
        rig.probe.afterRead = [&](std::uint32_t index, std::uint32_t) {
            if (index != replyPage || ownGiven)
                return;
            ownGiven = true;
            rig.putReply(*c.ownReply);
        };
        Mailbox::Transaction t;
        CaptureStdout();
        const Words reply = rig.transact(c.request, &t);
        const std::string out = GetCapturedStdout();
        EXPECT_EQ(reply, c.expected);
        EXPECT_EQ(t.outcome,
                  c.expected.empty() ? Mailbox::Outcome::timedOut : Mailbox::Outcome::replied);
        EXPECT_EQ(t.foreignReplies, *c.foreign ? 1u : 0u);
        EXPECT_EQ(out.rfind(c.foreign, 0), 0u) << out;
        if (c.expected.empty()) {
            EXPECT_NE(out.find("Time out: Old Replies: 1 new Replies: 1 after : 10001ms\n"),
                      std::string::npos)
                << out;
        }
    }
}

// Firmware whose pages fill the window exactly: its last pages end less than 2,048 words after
// their reply header. They are served in both ways, their replies whole and never a word past
// the page.
TEST(MailboxOnFile, TheLastPagesOfAWindowFilledWithPagesAreServed) {
    const struct {
        std::uint32_t wordsPerPage, pageIndex;
    } cases[] = {{2048, 63}, {1024, 126}, {1024, 127}};
    for (const auto mode : {Mailbox::AccessMode::page, Mailbox::AccessMode::exact}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(c.wordsPerPage) + "-word page " +
                         std::to_string(c.pageIndex) + ", " + modeName(mode));
            MailboxOnFile rig({0ms, 0ms, mode});
            rig.reset(c.wordsPerPage, c.pageIndex);
            rig.answerEveryRequest(echo);
            const std::size_t room = Mailbox::replyRoom(c.wordsPerPage);
            for (const std::size_t n : {std::size_t{1}, room}) {
                const Words request = numbered(0xF011000, n);
                EXPECT_EQ(rig.transact(request), request) << n << " words";
            }
            // A header that claims more than the page holds: the page's words, then zeros.
            rig.answerEveryRequest(echo, 0xFFFFFFFF);
            const Words request = numbered(0xF012000, room);
            const Words reply = rig.transact(request);
            ASSERT_EQ(reply.size(), 131070u);
            EXPECT_EQ(Words(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(room)),
                      request);
            EXPECT_EQ(
                std::count(reply.begin() + static_cast<std::ptrdiff_t>(room), reply.end(), 0u),
                static_cast<std::ptrdiff_t>(reply.size() - room));
        }
    }
}

// "R32:" or "W32:" and the word of each of the window's trace lines; the fill character does not
// matter.
std::vector<std::pair<std::string, std::uint32_t>> windowTrace(const std::string& text) {
    std::vector<std::pair<std::string, std::uint32_t>> trace;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("R32:", 0) == 0 || line.rfind("W32:", 0) == 0)
            trace.emplace_back(line.substr(0, 4),
                               static_cast<std::uint32_t>(std::stoul(line.substr(4), nullptr, 16)));
    }
    return trace;
}

// The window's trace shows the words each way moves: the exact way's reads and writes, no more.
TEST(MailboxOnFile, TheTraceShowsTheWordsThatWereMoved) {
    const std::vector<std::pair<std::string, std::uint32_t>> exact = {
        {"R32:", 4096},    {"R32:", 1},          {"R32:", 9},  // words per page, next page, counter
        {"W32:", 0x10000}, {"W32:", 0xabc},      {"W32:", 0},
        {"W32:", 0},       {"R32:", 10},          // the poll
        {"R32:", 1},       {"R32:", 0x11223344},  // the reply header's granule
    };
    MailboxOnFile rig({0ms, 0ms, Mailbox::AccessMode::exact});
    rig.reset(4096, 1, 9);
    rig.answerEveryRequest([](const Words&) { return Words{0x11223344}; });
    rig.window->verbose = true;
    CaptureStdout();
    const Words reply = rig.transact({0xabc});
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(reply, Words{0x11223344});
    EXPECT_EQ(windowTrace(out), exact) << out;

    MailboxOnFile paged({0ms, 0ms, Mailbox::AccessMode::page});
    paged.reset(4096, 1, 9);
    paged.answerEveryRequest([](const Words&) { return Words{0x11223344}; });
    paged.window->verbose = true;
    CaptureStdout();
    paged.transact({0xabc});
    const auto trace = windowTrace(GetCapturedStdout());
    // Three status words, the request's 16-byte unit, the status block and the 2,048 words.
    ASSERT_EQ(trace.size(), 3u + 4u + 4u + 2048u);
    EXPECT_EQ(trace[0], (std::pair<std::string, std::uint32_t>{"R32:", 1}));
    EXPECT_EQ(trace[1], (std::pair<std::string, std::uint32_t>{"R32:", 4096}));
    EXPECT_EQ(trace[10], (std::pair<std::string, std::uint32_t>{"R32:", 10}));
    EXPECT_EQ(trace[11], (std::pair<std::string, std::uint32_t>{"R32:", 1}));
}

}  // namespace

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Framing.h"
#include "Mailbox.h"
#include "MemoryWindow.h"

namespace {

using Words = std::vector<std::uint32_t>;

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
        {"a request that fills its page", 4096, 2049, 2048, ""},
        {"the last page of the window", windowWords - 4096, 4096, 4091, ""},
        {"firmware not loaded: all words zero", 0, 0, 1, "Request does not fit its mailbox page"},
        {"a request one word too long for its page", 4096, 2048, 2048, "Request does not fit"},
        {"a page past the window", windowWords, 4096, 1, "Request page reaches past"},
        {"padding carried past the window", windowWords - 2050, 8192, 2048,
         "Request page reaches past"},
        {"a reply read past the window", windowWords - 100, 4096, 10, "Reply page reaches past"},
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

}  // namespace

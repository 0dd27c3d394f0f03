#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TCPSocket.h"
#include "TestSupport.h"

namespace {

using Words = std::vector<std::uint32_t>;
using testsupport::bigEndianCount;

std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values)
        s += static_cast<char>(v);
    return s;
}

struct ReadCase {
    const char* name;
    std::string stream;          // everything the client sends, then it closes
    std::vector<Words> packets;  // what receivePacket yields, in order, before it throws
};

// Feeds the stream through a socketpair and reads packets until the reader throws.
std::vector<Words> readAll(const std::string& stream, std::size_t* capacityAtFailure = nullptr) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    TCPSocket reader(fds[0]);
    EXPECT_EQ(::write(fds[1], stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
    ::close(fds[1]);
    std::vector<Words> packets;
    for (;;) {
        Words words;
        try {
            reader.receivePacket(words);
        } catch (const std::runtime_error&) {
            if (capacityAtFailure)
                *capacityAtFailure = words.capacity();
            return packets;
        }
        packets.push_back(words);
    }
}

TEST(FrameReader, RequestFramesBecomeWordVectors) {
    const std::string eight = bytes({0, 0, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8});
    const std::string six = bytes({0, 0, 0, 6, 1, 2, 3, 4, 5, 6});
    const std::string next = bytes({0, 0, 0, 4, 0xAA, 0xBB, 0xCC, 0xDD});
    const ReadCase cases[] = {
        {"two words in host order", eight, {{0x04030201, 0x08070605}}},
        {"count 6: one word, the rest dropped, the next frame read",
         six + next,
         {{0x04030201}, {0xDDCCBBAA}}},
        {"count 7 keeps the stream in step",
         bytes({0, 0, 0, 7, 1, 0, 0, 0, 9, 9, 9}) + next,
         {{1}, {0xDDCCBBAA}}},
        {"frames back to back",
         eight + next + eight,
         {{0x04030201, 0x08070605}, {0xDDCCBBAA}, {0x04030201, 0x08070605}}},
        {"count 0 ends the connection", bytes({0, 0, 0, 0}) + next, {}},
        {"count 1 ends the connection", bytes({0, 0, 0, 1, 7}) + next, {}},
        {"count 3 ends the connection", bytes({0, 0, 0, 3, 7, 7, 7}) + next, {}},
        {"a cut-off count", bytes({0, 0}), {}},
        {"a payload cut off by the close", next + bytes({0, 0, 0, 8, 1, 2, 3}), {{0xDDCCBBAA}}},
        {"nothing at all", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(readAll(c.stream), c.packets);
    }
}

// The limit is the most a request header describes, 65,536 words: stated as a figure, so that a
// limit that moves fails here.
TEST(FrameReader, OversizedCountsAreRefusedBeforeAnythingIsAllocated) {
    for (std::uint32_t count : {0x80000000u, 0xFFFFFFFFu, 262145u, 262148u, 524288u}) {
        SCOPED_TRACE(count);
        std::size_t capacity = 1;
        EXPECT_TRUE(readAll(bigEndianCount(count) + std::string(64, 'x'), &capacity).empty());
        EXPECT_EQ(capacity, 0u);
    }
}

// A count is only a claim: storage follows the bytes that arrive, so a connection that announces
// the largest frame and sends a little of it holds a little.
TEST(FrameReader, AnAnnouncedFrameTakesStorageOnlyForTheBytesThatArrived) {
    const struct {
        const char* name;
        std::size_t bytesSent;
        std::size_t mostWordsHeld;
    } cases[] = {
        {"the count alone", 0, 512},
        {"a few bytes", 100, 512},
        {"a whole first step: the next one is held", 2048, 1024},
        {"into the second step", 2049, 1024},
        {"most of a large frame", 200000, 65536},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t capacity = 0;
        const std::string stream =
            bigEndianCount(TCPSocket::kMaxFrameBytes) + std::string(c.bytesSent, '\5');
        EXPECT_TRUE(readAll(stream, &capacity).empty());
        EXPECT_LE(capacity, c.mostWordsHeld);
    }
}

// Storage beyond the first step comes out of the budget that all connections share: a frame that
// would take more than is left ends its connection, a connection gives back what it no longer
// holds, and frames of the usual size need none of it.
TEST(FrameReader, StorageBeyondTheFirstStepComesOutOfTheSharedBudget) {
    FrameBudget budget(16 * 1024);
    FrameBudget::Share otherConnection(budget);
    ASSERT_TRUE(otherConnection.resize(8 * 1024));
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    TCPSocket reader(fds[0]);
    const std::string stream = testsupport::encodeFrame(Words(350, 1)) +
                               testsupport::encodeFrame(Words(2048, 2)) +
                               testsupport::encodeFrame(Words(16384, 3));
    ASSERT_EQ(::write(fds[1], stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
    Words words;
    FrameBudget::Share share(budget);
    reader.receivePacket(words, share);
    EXPECT_EQ(words, Words(350, 1));
    EXPECT_EQ(share.size(), 0u);
    // 2,048 words: 1,536 beyond the first step. The last step from 1,024 words holds both for a
    // moment, 2 KiB and 6 KiB beyond the first step: the 8 KiB left.
    reader.receivePacket(words, share);
    EXPECT_EQ(words, Words(2048, 2));
    EXPECT_EQ(share.size(), 6u * 1024);
    EXPECT_EQ(budget.available(), 2u * 1024);
    try {
        reader.receivePacket(words, share);
        ADD_FAILURE() << "a frame beyond the budget was taken";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(),
                     "Frame of 65536 bytes does not fit the memory left for requests");
    }
    EXPECT_LE(words.capacity(), 2048u) << "storage beyond the budget";
    ::close(fds[1]);
    // Storage given up goes back to the budget when the next frame is read (on the connection
    // that comes next here, since the refused frame's bytes end this one).
    Words().swap(words);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    TCPSocket next(fds[0]);
    const std::string small = testsupport::encodeFrame(Words(350, 4));
    ASSERT_EQ(::write(fds[1], small.data(), small.size()), static_cast<ssize_t>(small.size()));
    next.receivePacket(words, share);
    EXPECT_EQ(words, Words(350, 4));
    EXPECT_EQ(share.size(), 0u);
    EXPECT_EQ(budget.available(), 8u * 1024);
    ::close(fds[1]);
}

TEST(FrameBudget, SharesTakeAndGiveBackBytesOfOneTotal) {
    FrameBudget budget(100);
    {
        FrameBudget::Share a(budget);
        FrameBudget::Share b(budget);
        EXPECT_TRUE(a.resize(60));
        EXPECT_FALSE(b.resize(41));
        EXPECT_EQ(b.size(), 0u);
        EXPECT_TRUE(b.resize(40));
        EXPECT_EQ(budget.available(), 0u);
        EXPECT_TRUE(a.resize(10));
        EXPECT_EQ(budget.available(), 50u);
        EXPECT_FALSE(a.resize(61));
        EXPECT_EQ(a.size(), 10u);
    }
    EXPECT_EQ(budget.available(), 100u);
}

TEST(FrameReader, FramesOfEverySizeArriveWholeThroughTheSteps) {
    std::string stream;
    std::vector<Words> sent;
    for (std::size_t size : {1u, 511u, 512u, 513u, 1024u, 1025u, 40000u, 3u, 65536u, 2u}) {
        Words words(size);
        for (std::size_t i = 0; i < size; ++i)
            words[i] = static_cast<std::uint32_t>(size * 1000003u + i);
        stream += testsupport::encodeFrame(words);
        sent.push_back(words);
    }
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    TCPSocket reader(fds[0]);
    std::thread writer([&] {
        TCPSocket out(fds[1]);
        out.sendAll(stream);
    });
    Words words;  // kept from frame to frame, as a connection keeps it
    for (const Words& expected : sent) {
        reader.receivePacket(words);
        ASSERT_EQ(words, expected) << expected.size() << " words";
    }
    writer.join();
}

TEST(FrameReader, TheLargestRequestIsAccepted) {
    Words words(65536);
    for (std::size_t i = 0; i < words.size(); ++i)
        words[i] = static_cast<std::uint32_t>(i * 7);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    TCPSocket reader(fds[0]);
    std::thread writer([&] {
        TCPSocket out(fds[1]);
        out.sendAll(testsupport::encodeFrame(words));
    });
    EXPECT_EQ(reader.receivePacket(), words);
    writer.join();
}

TEST(ReplyFrame, WordsGoOutBehindABigEndianCountInOneString) {
    std::string frame;
    Framing::formFrame({0x11223344, 0x55667788}, frame);
    EXPECT_EQ(frame, bytes({0, 0, 0, 8, 0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55}));
    Framing::formFrame({}, frame);
    EXPECT_EQ(frame, bytes({0, 0, 0, 0}));

    for (std::size_t k : {2u, 2047u, 2048u, 131070u}) {
        SCOPED_TRACE(k);
        Words words(k);
        for (std::size_t i = 0; i < k; ++i)
            words[i] = static_cast<std::uint32_t>(i + 1);
        Framing::formFrame(words, frame);
        ASSERT_EQ(frame.size(), 4 * (k + 1));
        EXPECT_EQ(frame.substr(0, 4), bigEndianCount(static_cast<std::uint32_t>(4 * k)));
        EXPECT_EQ(frame.substr(4), std::string(reinterpret_cast<const char*>(words.data()), 4 * k));
    }
}

}  // namespace

namespace {

// A frame begun must be finished within the bound; the wait before a frame has none.
TEST(FrameReader, ABegunFrameMustBeFinishedWithinTheBound) {
    using namespace std::chrono_literals;
    const struct {
        const char* name;
        std::string first;
        std::chrono::milliseconds pause;
        std::string rest;
        bool finished;
    } cases[] = {
        {"idle before the frame", "", 300ms, testsupport::encodeFrame({5, 6}), true},
        {"count split, rest in time", bigEndianCount(8).substr(0, 2), 50ms,
         bigEndianCount(8).substr(2) + testsupport::encodeFrame({5, 6}).substr(4), true},
        {"count cut off", bigEndianCount(8).substr(0, 1), 300ms, "", false},
        {"payload cut off", testsupport::encodeFrame({5, 6}).substr(0, 9), 300ms, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        TCPSocket reader(fds[0]);
        reader.setFrameFinishTime(150ms);
        std::thread writer([&] {
            ::write(fds[1], c.first.data(), c.first.size());
            std::this_thread::sleep_for(c.pause);
            ::write(fds[1], c.rest.data(), c.rest.size());
        });
        const auto start = std::chrono::steady_clock::now();
        Words words;
        std::string failure;
        try {
            reader.receivePacket(words);
        } catch (const std::runtime_error& error) {
            failure = error.what();
        }
        const auto waited = std::chrono::steady_clock::now() - start;
        writer.join();
        ::close(fds[1]);
        if (c.finished) {
            EXPECT_EQ(failure, "");
            EXPECT_EQ(words, (Words{5, 6}));
        } else {
            EXPECT_EQ(failure, "Frame not finished within 150 ms");
            EXPECT_GE(waited, 150ms);
        }
    }
}

}  // namespace

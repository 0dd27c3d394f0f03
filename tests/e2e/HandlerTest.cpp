// The bridge end to end: mailbox-bridge over a memory file served by mailbox-sim, driven by
// framed clients over loopback.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "SimAndBridge.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::FrameClient;
using testsupport::randomWords;
using testsupport::Words;
using Clock = std::chrono::steady_clock;

// Starts mailbox-sim with the given options and the bridge on its file; stops the bridge at the
// end and checks that it stops in order.
class HandlerTest : public ::testing::Test {
  protected:
    void startBoth(const std::vector<std::string>& simOptions) {
        rig.startSimulator(simOptions);
        rig.startBridge();
    }

    void TearDown() override {
        if (!rig.hasBridge())
            return;
        EXPECT_EQ(rig.stopBridge(10s), 0) << rig.bridge().stderrText();
        EXPECT_NE(rig.bridge().stdoutText().find("Server stopped.\n"), std::string::npos);
    }

    FrameClient connectClient() {
        FrameClient client;
        EXPECT_TRUE(client.connect(rig.port()));
        return client;
    }

    ChildProcess& bridge() const { return rig.bridge(); }

    testsupport::SimAndBridge rig;
};

// The bridge's options: either way of touching the mailbox.
class EchoTest : public HandlerTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(EchoTest, EchoOfEverySizeComesBackWordForWord) {
    rig.startSimulator({"--mode", "echo"});
    rig.startBridge(10s, ChildProcess::Stdout::toFile, {"-r", GetParam()});
    FrameClient client = connectClient();
    std::mt19937 random(1);
    // Twice round, so that every page takes requests of several sizes.
    const std::vector<std::size_t> sizes = {1,   2,    3,    4,    5,    16,   255,
                                            350, 1000, 2046, 2047, 2048, 2049, 4000};
    for (int round = 0; round < 2; ++round) {
        for (std::size_t size : sizes) {
            SCOPED_TRACE(std::to_string(size) + " words, round " + std::to_string(round));
            const Words request = randomWords(size, random);
            ASSERT_TRUE(client.sendFrame(request));
            EXPECT_EQ(client.receiveFrame(), request) << rig.output();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Reads, EchoTest, ::testing::Values("page", "exact"),
                         [](const auto& tested) { return std::string(tested.param); });

// Firmware whose pages fill the window exactly, in both ways of reading: its last pages end
// less than 2,048 words after their reply header, and each is served like any other, round after
// round (a page refused once would be refused for good: the firmware never moves off it).
struct FullWindowCase {
    std::uint32_t pages, wordsPerPage;
    const char* access;
};

class FullWindowTest : public HandlerTest, public ::testing::WithParamInterface<FullWindowCase> {};

TEST_P(FullWindowTest, EveryPageIsServedRoundAfterRound) {
    const FullWindowCase& c = GetParam();
    rig.startSimulator({"--mode", "echo", "--pages", std::to_string(c.pages), "--words-per-page",
                        std::to_string(c.wordsPerPage)});
    rig.startBridge(10s, ChildProcess::Stdout::toFile, {"-r", c.access});
    FrameClient client = connectClient();
    std::mt19937 random(4);
    // The most that a page's reply holds, and small ones; pages 1 to pages - 1 take requests.
    const std::size_t sizes[] = {c.wordsPerPage - 5u, 1, 3, 350};
    for (std::uint32_t i = 0; i < 2 * (c.pages - 1); ++i) {
        SCOPED_TRACE("request " + std::to_string(i + 1));
        const Words request = randomWords(sizes[i % 4], random);
        ASSERT_TRUE(client.sendFrame(request));
        ASSERT_EQ(client.receiveFrame(), request) << rig.output();
    }
    EXPECT_EQ(bridge().stderrText(), "");
}

INSTANTIATE_TEST_SUITE_P(Geometries, FullWindowTest,
                         ::testing::Values(FullWindowCase{64, 2048, "page"},
                                           FullWindowCase{64, 2048, "exact"},
                                           FullWindowCase{128, 1024, "page"},
                                           FullWindowCase{128, 1024, "exact"}),
                         [](const auto& tested) {
                             return std::to_string(tested.param.pages) + "_pages_of_" +
                                    std::to_string(tested.param.wordsPerPage) + "_words_" +
                                    tested.param.access;
                         });

TEST_F(HandlerTest, TwentyFramesWrittenInOnePieceAreAnsweredInOrder) {
    startBoth({"--mode", "echo"});
    FrameClient client = connectClient();
    std::mt19937 random(2);
    std::vector<Words> requests;
    std::string burst;
    for (int i = 0; i < 20; ++i) {
        requests.push_back(randomWords(1 + random() % 400, random));
        burst += testsupport::encodeFrame(requests.back());
    }
    ASSERT_TRUE(client.sendBytes(burst));
    for (const auto& request : requests)
        EXPECT_EQ(client.receiveFrame(), request);
}

TEST_F(HandlerTest, AFrameSentInPiecesWithPausesIsAnsweredWhole) {
    startBoth({"--mode", "echo"});
    FrameClient client = connectClient();
    std::mt19937 random(3);
    const Words request = randomWords(300, random);
    const std::string frame = testsupport::encodeFrame(request);
    for (std::size_t at : {0u, 2u, 4u, 100u, 700u}) {
        const std::size_t next = at == 700u ? frame.size()
                                            : (at == 0u   ? 2u
                                               : at == 2u ? 4u
                                               : at == 4u ? 100u
                                                          : 700u);
        ASSERT_TRUE(client.sendBytes(frame.substr(at, next - at)));
        std::this_thread::sleep_for(40ms);
    }
    EXPECT_EQ(client.receiveFrame(), request);
}

TEST_F(HandlerTest, SixteenConcurrentClientsEachGetTheirOwnReplies) {
    startBoth({"--mode", "echo"});
    constexpr int kClients = 16;
    constexpr int kRequests = 60;
    std::atomic<int> verified{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
        threads.emplace_back([&, c] {
            FrameClient client;
            if (!client.connect(rig.port()))
                return;
            std::mt19937 random(100 + c);
            for (int i = 0; i < kRequests; ++i) {
                const Words request = randomWords(1 + random() % 700, random);
                if (!client.sendFrame(request))
                    return;
                if (client.receiveFrame() != request)
                    return;
                ++verified;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(verified.load(), kClients * kRequests);
    EXPECT_EQ(bridge().stdoutText().find("Time out"), std::string::npos);
}

// Whether the client has bytes to read now.
bool replyWaiting(const FrameClient& client) {
    pollfd ready{client.fd(), POLLIN, 0};
    return ::poll(&ready, 1, 0) > 0;
}

TEST_F(HandlerTest, TwoClientsSendingAtOnceAreServedOneAfterTheOther) {
    // Requests of 10,000 words poll every 10 us, so the bridge waits long enough for a reply
    // that the endpoint holds back for 30 ms.
    startBoth(
        {"--mode", "echo", "--delay-us", "30000", "--words-per-page", "16384", "--pages", "4"});
    std::mt19937 random(4);
    const Words first = randomWords(10000, random);
    const Words second = randomWords(10000, random);
    FrameClient a = connectClient();
    FrameClient b = connectClient();
    // Both requests are at the bridge together once both are sent and no reply has come back
    // yet; a machine so loaded that the first reply came before the second request was sent
    // tries again.
    bool together = false;
    for (int attempt = 0; attempt < 5 && !together; ++attempt) {
        SCOPED_TRACE(attempt);
        const Clock::time_point start = Clock::now();
        ASSERT_TRUE(a.sendFrame(first));
        ASSERT_TRUE(b.sendFrame(second));
        together = !replyWaiting(a) && !replyWaiting(b);
        EXPECT_EQ(a.receiveFrame(10s), first);
        EXPECT_EQ(b.receiveFrame(10s), second);
        // The later reply has come once both are read.
        const Clock::time_point bothDone = Clock::now();
        // Served one after the other, whichever transaction goes second ends two full delays
        // after the start; overlapping ones would both end near one delay. Which client goes
        // first is up to the scheduler, and a loaded machine only makes the figure larger.
        if (together) {
            EXPECT_GE(bothDone - start, 55ms);
        }
    }
    EXPECT_TRUE(together) << "the second request never reached the bridge before the first reply";
    EXPECT_EQ(bridge().stdoutText().find("Time out"), std::string::npos) << bridge().stdoutText();
}

TEST_F(HandlerTest, AReplyCounterThatWrapsToZeroCountsAsAReply) {
    startBoth({"--mode", "echo", "--counter-start", "ffffffff"});
    FrameClient client = connectClient();
    for (std::uint32_t i = 0; i < 3; ++i) {
        const Words request = {i, ~i};
        ASSERT_TRUE(client.sendFrame(request));
        EXPECT_EQ(client.receiveFrame(), request);
    }
    EXPECT_EQ(bridge().stdoutText().find("Time out"), std::string::npos);
}

}  // namespace

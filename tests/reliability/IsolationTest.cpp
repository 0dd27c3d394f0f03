// Isolation: what one client, or late firmware, must not do to the other clients. A client that
// reads its replies slowly or not at all holds up no one else; a reply carries only words of its
// own transaction's page; a reply that the firmware gives after the time-out reaches nobody.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ReliabilityFixture.h"

namespace reliability {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A small request of a bystander is a few microseconds of mailbox work: answered within this
// while another client misbehaves, or that client is holding the mailbox.
constexpr milliseconds kBystanderBound{200};

// How long the bridge waits for a client to take any byte of a reply before it gives the client up.
constexpr milliseconds kStalledClientTime{10000};

const char kClientError[] = "Error handling client on socket ";

class IsolationTest : public ReliabilityTest {
  protected:
    // Round trips of requests on a fresh connection (one word each unless requestOf makes them),
    // for duration, until until() holds or until one fails.
    struct Bystander {
        std::uint64_t verified = 0;
        milliseconds longest{0};
        std::string problem;
    };

    // The bystander's i-th request: one word unless the test says otherwise.
    using RequestMaker = std::function<Words(std::uint32_t i)>;
    static Words oneWord(std::uint32_t i) { return Words{0xB7000000u | i}; }

    Bystander serveBystander(milliseconds duration, const std::function<bool()>& until = nullptr,
                             const RequestMaker& requestOf = oneWord) {
        Bystander result;
        FrameClient client;
        if (!client.connect(rig.port(), guard(5s))) {
            result.problem = "cannot connect";
            return result;
        }
        const auto deadline = Clock::now() + duration;
        for (std::uint32_t i = 0; Clock::now() < deadline && !(until && until()); ++i) {
            const auto start = Clock::now();
            const Exchange exchange = exchangePipelined(client.fd(), {requestOf(i)}, guard(5s));
            result.longest = std::max(
                result.longest, std::chrono::duration_cast<milliseconds>(Clock::now() - start));
            if (!exchange.verified()) {
                result.problem = exchange.detail;
                break;
            }
            ++result.verified;
            std::this_thread::sleep_for(5ms);
        }
        return result;
    }

    void expectPrompt(const Bystander& bystander, const char* beside) {
        reportFigure(std::string("bystander_requests_beside_") + beside,
                     static_cast<double>(bystander.verified), "requests");
        reportFigure(std::string("bystander_longest_round_trip_beside_") + beside,
                     static_cast<double>(bystander.longest.count()), "ms");
        EXPECT_EQ(bystander.problem, "") << rig.diagnostics();
        EXPECT_GT(bystander.verified, 0u);
        // Under an emulator every step is many times slower; the bound is a board's.
        if (!emulated()) {
            EXPECT_LE(bystander.longest, kBystanderBound) << "a bystander's round trip";
        }
    }

    std::size_t clientErrors() { return occurrences(rig.bridge().stderrText(), kClientError); }
};

// A client that reads its replies, but slowly, once the bridge's send of a reply to it is
// blocked: each read frees a little room, while the replies queued for it take hours to leave.
// The mailbox must not be held meanwhile: a bystander is served promptly all along.
struct SlowReaderCase {
    const char* name;
    std::vector<std::string> simulator;
    std::size_t replyWords;  // each request is echoed: its reply is as long
    SlowReading reading;
    std::size_t bystanderWords;  // the most words of a bystander's request
};

void PrintTo(const SlowReaderCase& c, std::ostream* out) {
    *out << c.name;
}

// The bystander is watched while the slow reader makes this many reads.
constexpr int kObservedReads = 4;

class SlowReaderTest : public IsolationTest,
                       public ::testing::WithParamInterface<SlowReaderCase> {};

TEST_P(SlowReaderTest, AClientThatReadsSlowlyHoldsNoOneElseUp) {
    const SlowReaderCase& c = GetParam();
    rig.startSimulator(c.simulator);
    rig.startBridge();
    SlowReader slow(rig.port(), Words(c.replyWords, 0x510Eu), c.reading, guard(60s));
    ASSERT_TRUE(slow.waitUntilReading(guard(10s)))
        << "the bridge kept taking requests that it could not answer\n"
        << rig.diagnostics();
    std::mt19937 random(3);
    const Bystander bystander = serveBystander(
        guard(30s), [&] { return slow.reads() >= kObservedReads; },
        [&](std::uint32_t) { return randomRequest(random, c.bystanderWords); });
    const int slowReads = slow.reads();
    const std::size_t slowBytes = slow.stop();
    const std::string row = c.name;
    reportFigure("slow_reader_bytes_read_" + row, static_cast<double>(slowBytes), "bytes");
    expectPrompt(bystander, ("slow_reader_" + row).c_str());
    EXPECT_GE(slowReads, kObservedReads) << "the bystander was done before the slow client read";
    EXPECT_GT(slowBytes, 0u) << "the slow client got no reply at all";
    expectCleanStop(guard(kShutdownBound));
}

INSTANTIATE_TEST_SUITE_P(
    Replies, SlowReaderTest,
    ::testing::Values(
        // The largest reply that the simulator's default pages hold.
        SlowReaderCase{"of_a_default_page", {"--mode", "echo"}, 4091, {2048, 250ms}, 64},
        SlowReaderCase{"of_30000_words",
                       {"--mode", "echo", "--pages", "3", "--words-per-page", "32768"},
                       30000,
                       {2048, 300ms},
                       1}),
    [](const auto& tested) { return std::string(tested.param.name); });

// A client that sends requests and never reads a reply costs its own connection, after a bounded
// time, and nobody else anything.
TEST_F(IsolationTest, AClientThatNeverReadsIsGivenUpAndHoldsNoOneElseUp) {
    startEchoBridge();
    const std::size_t errorsBefore = clientErrors();
    const Descriptor connection(connectWithSmallBuffers(rig.port()));
    ASSERT_GE(connection.get(), 0);
    enlargeSendBuffer(connection.get());
    ASSERT_TRUE(floodWithoutReading(connection.get(), Words(2048, 0x0BADF00Du), 4096, 300ms, 10s))
        << "the bridge kept taking requests that it could not answer";
    const auto stalledAt = Clock::now();

    const Bystander bystander = serveBystander(kStalledClientTime + guard(5s),
                                               [&] { return clientErrors() > errorsBefore; });
    const auto givenUpAfter = std::chrono::duration_cast<milliseconds>(Clock::now() - stalledAt);
    reportFigure("never_reading_client_given_up_after", static_cast<double>(givenUpAfter.count()),
                 "ms");
    EXPECT_GT(clientErrors(), errorsBefore) << "the client that never reads was never given up";
    EXPECT_EQ(rig.statistic("dropped_readers"), std::optional<std::uint64_t>(1));
    EXPECT_EQ(rig.statistic("timeouts"), std::optional<std::uint64_t>(0));
    expectPrompt(bystander, "never_reading_client");
    expectServed("after the client was given up");
    expectCleanStop(guard(kShutdownBound));
}

// Firmware whose counter never moves leaves the page as it was; a header there claims the most
// words a header can. The reply carries the page's own words and zeros, never the other pages.
TEST_F(IsolationTest, AReplyNeverCarriesWordsFromOtherPages) {
    constexpr std::uint32_t kWordsPerPage = 4096;
    constexpr std::uint32_t kPage = 1;
    constexpr std::uint32_t kBase = kPage * kWordsPerPage;
    constexpr std::uint32_t kMarker = 0x4D41524B;  // "MARK": another transaction's words
    rig.createDeviceFile();
    {
        const int descriptor = ::open(rig.devicePath().c_str(), O_RDWR);
        ASSERT_GE(descriptor, 0);
        void* mapped = ::mmap(nullptr, 0x80000, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor,
                              static_cast<off_t>(BridgeRig::kAddress));
        ::close(descriptor);
        ASSERT_NE(mapped, MAP_FAILED);
        auto* words = static_cast<std::uint32_t*>(mapped);
        std::fill(words, words + 0x20000, kMarker);
        for (std::uint32_t i = kBase; i < kBase + kWordsPerPage; ++i)
            words[i] = 0x9A6E0000u + (i - kBase);
        words[kBase + 4] = 0xFFFFFFFF;  // a garbage reply header: 131,070 words
        words[0] = 8;
        words[1] = kWordsPerPage;
        words[2] = kPage;
        words[3] = 0;
        ::munmap(mapped, 0x80000);
    }
    rig.startBridge();
    FrameClient client;
    ASSERT_TRUE(client.connect(rig.port(), guard(5s)));
    ASSERT_TRUE(client.sendFrame({0x1}));
    const auto reply = client.receiveFrame(guard(10s));
    ASSERT_TRUE(reply.has_value()) << rig.diagnostics();
    ASSERT_EQ(reply->size(), 131070u);
    const std::size_t ownWords = kWordsPerPage - 5;
    for (std::size_t i = 0; i < ownWords; ++i) {
        ASSERT_EQ((*reply)[i], 0x9A6E0005u + i) << "word " << i << " of the page's own words";
    }
    EXPECT_EQ(std::count(reply->begin(), reply->end(), kMarker), 0)
        << "the reply carries words of other pages";
    EXPECT_EQ(Words(reply->begin() + static_cast<std::ptrdiff_t>(ownWords), reply->end()),
              Words(reply->size() - ownWords, 0));
    EXPECT_TRUE(rig.bridge().waitForStdout("Time out: Old Replies: 0 new Replies: 0", guard(5s)));
    expectCleanStop(guard(kShutdownBound));
}

// The firmware answers the first request 1.5 s late, after the bridge has timed out; by then the
// next client's request is waiting. That client gets its own reply, never the late one.
TEST_F(IsolationTest, AReplyAfterTheTimeOutGoesToNoOtherClient) {
    rig.startSimulator({"--mode", "echo", "--delay-us", "1500000", "--delay-requests", "1"});
    rig.startBridge();
    const Words first = {0xF1F1F100, 0xF1F1F101, 0xF1F1F102, 0xF1F1F103, 0xF1F1F104, 0xF1F1F105};
    const Words second = {0x5EC0D000, 0x5EC0D001, 0x5EC0D002};
    FrameClient firstClient;
    FrameClient secondClient;
    ASSERT_TRUE(firstClient.connect(rig.port(), guard(5s)));
    ASSERT_TRUE(secondClient.connect(rig.port(), guard(5s)));
    ASSERT_TRUE(firstClient.sendFrame(first));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(secondClient.sendFrame(second));

    // The first client is answered after the time-out, with whatever its page then held.
    EXPECT_TRUE(firstClient.receiveFrame(guard(10s)).has_value()) << rig.diagnostics();
    const auto secondReply = secondClient.receiveFrame(guard(10s));
    ASSERT_TRUE(secondReply.has_value()) << rig.diagnostics();
    EXPECT_EQ(*secondReply, second);
    for (std::uint32_t word : first) {
        EXPECT_EQ(std::count(secondReply->begin(), secondReply->end(), word), 0)
            << "the second client got a word of the first client's request";
    }
    EXPECT_TRUE(rig.bridge().waitForStdout("Time out: Old Replies: 0 new Replies: 0", guard(5s)));
    EXPECT_TRUE(
        rig.bridge().waitForStdout("Late reply dropped: Old Replies: 0 new Replies: 1", guard(5s)))
        << rig.bridge().stdoutText();
    // Both connections go on as usual.
    EXPECT_TRUE(exchangePipelined(firstClient.fd(), {Words{0xA1}}, guard(5s)).verified());
    EXPECT_TRUE(exchangePipelined(secondClient.fd(), {Words{0xA2, 0xA3}}, guard(5s)).verified());
    expectCleanStop(guard(kShutdownBound));
}

// Firmware that never answers: each time-out makes the next transaction wait its bounded time for
// a late reply, and then the transaction goes on as before.
TEST_F(IsolationTest, FirmwareThatNeverAnswersCostsEachTimeOutABoundedWait) {
    rig.startSimulator({"--mode", "silent"});
    rig.startBridge();
    FrameClient client;
    ASSERT_TRUE(client.connect(rig.port(), guard(5s)));
    const auto start = Clock::now();
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(client.sendFrame({0x51, static_cast<std::uint32_t>(i)}));
        ASSERT_TRUE(client.receiveFrame(guard(15s)).has_value()) << rig.diagnostics();
    }
    reportFigure("two_timeouts_in_a_row", millisecondsSince(start), "ms");
    EXPECT_EQ(occurrences(rig.bridge().stdoutText(), "Time out: "), 2u);
    EXPECT_EQ(occurrences(rig.bridge().stdoutText(), "Late reply dropped"), 0u);
    expectCleanStop(guard(kShutdownBound));
}

}  // namespace
}  // namespace reliability

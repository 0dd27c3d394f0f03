// Isolation: what one client, or late firmware, must not do to the other clients. A client that
// reads its replies slowly or not at all holds up no one else; a reply carries only words of its
// own transaction's page; a reply that the firmware gives after the time-out reaches nobody.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "ReliabilityFixture.h"

namespace reliability {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A small request of a bystander is a few microseconds of mailbox work: answered within this
// while another client misbehaves, or that client is holding the mailbox.
constexpr milliseconds kBystanderBound{200};
constexpr milliseconds kObserveTime{6000};

// How long the bridge waits for a client to take any byte of a reply before it gives the client up.
constexpr milliseconds kStalledClientTime{10000};

const char kClientError[] = "Error handling client on socket ";

// Connects from the loopback address from to port and resets the connection at once (no time to
// wait out on either side). Returns whether the connection was made.
bool connectAndReset(const char* from, int port) {
    const Descriptor connection(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &source.sin_addr);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<std::uint16_t>(port));
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const linger reset{1, 0};
    ::setsockopt(connection.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    return ::bind(connection.get(), reinterpret_cast<const sockaddr*>(&source), sizeof source) ==
               0 &&
           ::connect(connection.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) ==
               0;
}

class IsolationTest : public ReliabilityTest {
  protected:
    // Round trips of one-word requests on a fresh connection, for duration or until one fails.
    struct Bystander {
        std::uint64_t verified = 0;
        milliseconds longest{0};
        std::string problem;
    };

    Bystander serveBystander(milliseconds duration, const std::function<bool()>& until = nullptr) {
        Bystander result;
        FrameClient client;
        if (!client.connect(rig.port(), guard(5s))) {
            result.problem = "cannot connect";
            return result;
        }
        const auto deadline = Clock::now() + duration;
        for (std::uint32_t i = 0; Clock::now() < deadline && !(until && until()); ++i) {
            const auto start = Clock::now();
            const Exchange exchange =
                exchangePipelined(client.fd(), {Words{0xB7000000u | i}}, guard(5s));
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

// Replies far larger than the socket buffers, read 2 KiB at a time: each reply takes seconds to
// leave, and the mailbox must not be held for it.
TEST_F(IsolationTest, AClientThatReadsLongRepliesSlowlyHoldsNoOneElseUp) {
    rig.startSimulator({"--mode", "echo", "--pages", "3", "--words-per-page", "32768"});
    rig.startBridge();
    std::atomic<std::size_t> slowBytes{0};
    std::thread slow([&] {
        const Descriptor connection(connectWithSmallBuffers(rig.port()));
        slowBytes = readRepliesSlowly(connection.get(), Words(30000, 0x510Eu), 8, 2048, 300ms,
                                      kObserveTime);
    });
    // The slow client's first requests are in the mailbox before the bystander starts.
    std::this_thread::sleep_for(300ms);
    const Bystander bystander = serveBystander(kObserveTime - 600ms);
    slow.join();
    reportFigure("slow_reader_bytes_read", static_cast<double>(slowBytes.load()), "bytes");
    expectPrompt(bystander, "slow_reader");
    EXPECT_GT(slowBytes.load(), 0u) << "the slow client got no reply at all";
    expectCleanStop(guard(kShutdownBound));
}

// A reader that takes up to 2 KiB every 0.3 s from hundreds of queued 16 KB replies: the socket
// never reports room within the stall bound (that takes a third of its buffer), but bytes leave
// steadily, and the client keeps its connection for well beyond the bound.
TEST_F(IsolationTest, AClientThatReadsSlowlyButSteadilyIsNeverGivenUp) {
    constexpr std::size_t kChunk = 2048;
    constexpr milliseconds kPause{300};
    startEchoBridge();
    const Descriptor connection(connectWithSmallBuffers(rig.port()));
    ASSERT_GE(connection.get(), 0);
    const std::size_t early = readRepliesSlowly(connection.get(), Words(4000, 0x57EAD1u), 400,
                                                kChunk, kPause, kStalledClientTime * 2);
    // Past twice the bound, the replies still come.
    const std::size_t late =
        readRepliesSlowly(connection.get(), Words(), 0, kChunk, kPause, kStalledClientTime / 2);
    reportFigure("steady_slow_reader_bytes_read_in_20_s", static_cast<double>(early), "bytes");
    reportFigure("steady_slow_reader_bytes_read_in_the_5_s_after", static_cast<double>(late),
                 "bytes");
    EXPECT_GT(late, 0u) << "the steady reader got nothing after twice the bound";
    EXPECT_EQ(clientErrors(), 0u) << "the steady reader was given up\n" << rig.diagnostics();
    expectCleanStop(guard(kShutdownBound));
}

// A client that sends requests and never reads a reply costs its own connection, after a bounded
// time, and nobody else anything.
TEST_F(IsolationTest, AClientThatNeverReadsIsGivenUpAndHoldsNoOneElseUp) {
    startEchoBridge();
    const std::size_t errorsBefore = clientErrors();
    const Descriptor connection(connectWithSmallBuffers(rig.port()));
    ASSERT_GE(connection.get(), 0);
    ASSERT_TRUE(floodWithoutReading(connection.get(), Words(2048, 0x0BADF00Du), 4096, 300ms, 10s))
        << "the bridge kept taking requests that it could not answer";
    const auto stalledAt = Clock::now();

    const Bystander bystander = serveBystander(kStalledClientTime + guard(5s),
                                               [&] { return clientErrors() > errorsBefore; });
    const auto givenUpAfter = std::chrono::duration_cast<milliseconds>(Clock::now() - stalledAt);
    reportFigure("never_reading_client_given_up_after", static_cast<double>(givenUpAfter.count()),
                 "ms");
    EXPECT_GT(clientErrors(), errorsBefore) << "the client that never reads was never given up";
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

// A host outside the allowed network floods the port while the bridge's standard error (here with
// its standard output, on one pipe) is read at 20 KB/s: the refusals must cost the log little, and
// the accept loop must never wait for it, so that an allowed client is served at once.
TEST_F(IsolationTest, ARefusalFloodWithASlowLogKeepsNoAllowedClientWaiting) {
    constexpr int kAttempts = 10;
    constexpr milliseconds kServedBound{1000};
    rig.startSimulator();
    const auto argvFor = [&](int port) {
        std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
        const auto emulator = testsupport::emulatorWords();
        argv.insert(argv.end(), emulator.begin(), emulator.end());
        for (const std::string& word :
             testsupport::bridgeArgv(rig.devicePath(), BridgeRig::kAddressHex)(port))
            argv.push_back(word);
        argv.insert(argv.end(), {"-a", "127.0.0.1/32"});
        return argv;
    };
    testsupport::Listening bridge =
        testsupport::startListening(argvFor, testsupport::bridgeListeningLine, guard(10s),
                                    ChildProcess::Run::onHost, ChildProcess::Stdout::toPipe);
    const int port = bridge.port;
    const int log = bridge.process->stdoutPipe();
    ASSERT_GE(::fcntl(log, F_SETPIPE_SZ, 4096), 4096);

    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> logBytes{0};
    std::thread slowReader([&] {
        char chunk[1024];
        while (!done.load()) {
            const ssize_t n = ::read(log, chunk, sizeof chunk);
            if (n > 0)
                logBytes += static_cast<std::uint64_t>(n);
            std::this_thread::sleep_for(50ms);
        }
    });
    // A few thousand connections a second, each a refusal line if the bridge wrote them all.
    std::atomic<std::uint64_t> floodConnections{0};
    std::thread flood([&] {
        while (!done.load()) {
            if (connectAndReset("127.0.0.2", port))
                ++floodConnections;
            std::this_thread::sleep_for(250us);
        }
    });
    std::this_thread::sleep_for(500ms);

    int servedInTime = 0;
    milliseconds longest{0};
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const auto start = Clock::now();
        FrameClient client;
        const bool served =
            client.connect(port, 2s) &&
            exchangePipelined(client.fd(), {Words{0xF100D, std::uint32_t(attempt)}}, 2s).verified();
        const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
        longest = std::max(longest, took);
        servedInTime += served && took <= kServedBound ? 1 : 0;
        std::this_thread::sleep_for(200ms);
    }
    done.store(true);
    flood.join();
    slowReader.join();
    reportFigure("flood_connections_refused", static_cast<double>(floodConnections.load()),
                 "connections");
    reportFigure("flood_log_bytes_read", static_cast<double>(logBytes.load()), "bytes");
    reportFigure("allowed_client_longest_wait_beside_flood", static_cast<double>(longest.count()),
                 "ms");
    if (!emulated()) {
        EXPECT_GE(servedInTime, kAttempts - 1) << "allowed clients served within 1 s";
    }

    bridge.process->sendSignal(SIGINT);
    const std::string out = bridge.process->readStdoutPipe("", guard(10s));
    EXPECT_EQ(bridge.process->waitExitCode(guard(10s)), 0);
    EXPECT_NE(out.find("Server stopped.\n"), std::string::npos);
    EXPECT_FALSE(hasSanitizerReport(out)) << out.substr(sanitizerReportStart(out), 2000);
}

}  // namespace
}  // namespace reliability

// Isolation: what one client, or late firmware, must not do to the other clients. A client that
// reads its replies slowly or not at all holds up no one else; a reply carries only words of its
// own transaction's page; a request whose reply is late gets an empty frame, never words left in
// its page; a reply that the firmware gives after the time-out reaches nobody.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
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

// A reply or an empty frame comes when the reply wait is over at the latest; this much later at
// most, on a machine four times slower than this one.
constexpr milliseconds kReplyWaitLateness{1000};
// The bridge's reply wait unless -t says otherwise.
constexpr milliseconds kDefaultReplyWait{500};

const char kClientError[] = "Error handling client on socket ";

// The firmware played by the test on the bridge's memory file, one step at a time: it takes a
// request when the test asks for one, and answers it (or not) when the test says so. It keeps
// one page and never moves on from it, so a request finds in the page whatever the one before
// left there.
class FirmwareByHand {
  public:
    static constexpr std::uint32_t kWords = 0x20000;

    explicit FirmwareByHand(const std::string& device) {
        const int descriptor = ::open(device.c_str(), O_RDWR);
        void* mapped = ::mmap(nullptr, 4 * kWords, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor,
                              static_cast<off_t>(BridgeRig::kAddress));
        ::close(descriptor);
        if (mapped == MAP_FAILED)
            throw std::runtime_error("cannot map " + device);
        words = static_cast<volatile std::uint32_t*>(mapped);
    }
    ~FirmwareByHand() { ::munmap(const_cast<std::uint32_t*>(words), 4 * kWords); }
    FirmwareByHand(const FirmwareByHand&) = delete;
    FirmwareByHand& operator=(const FirmwareByHand&) = delete;

    // Every word fill, then the status block of pages of wordsPerPage with pageIndex designated.
    void reset(std::uint32_t wordsPerPage, std::uint32_t fill, std::uint32_t pageIndex = 1) {
        for (std::uint32_t i = 0; i < kWords; ++i)
            words[i] = fill;
        page = wordsPerPage * pageIndex;
        words[0] = 8;
        words[1] = wordsPerPage;
        words[2] = pageIndex;
        words[3] = 0;
    }

    // Waits for the bridge's next request header and returns the request, or nothing. The header
    // is cleared once the request is taken, so that the next request shows.
    std::optional<Words> takeRequest(milliseconds timeout) {
        const bool arrived =
            testsupport::eventually([&] { return (words[page] >> 16) == 1; }, timeout);
        if (!arrived)
            return std::nullopt;
        std::atomic_thread_fence(std::memory_order_acquire);
        const std::uint32_t count = (words[page] & 0xFFFFu) + 1;
        Words request(count);
        for (std::uint32_t i = 0; i < count; ++i)
            request[i] = words[page + 1 + i];
        words[page] = 0;
        return request;
    }

    // Writes reply into the reply page, or only its header when reply is empty and header given,
    // then moves the reply counter.
    void answer(const Words& reply, std::optional<std::uint32_t> header = std::nullopt) {
        for (std::size_t i = 0; i < reply.size(); ++i)
            words[page + 5 + i] = reply[i];
        words[page + 4] = header ? *header : static_cast<std::uint32_t>(reply.size());
        std::atomic_thread_fence(std::memory_order_release);
        words[3] = words[3] + 1;
    }

    volatile std::uint32_t* words = nullptr;

  private:
    std::uint32_t page = 0;
};

// A connection from the loopback address from to port; resetAtClose makes its close a reset (no
// time to wait out on either side). Holds -1 when it could not be made.
Descriptor connectFrom(const char* from, int port, bool resetAtClose) {
    Descriptor connection(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &source.sin_addr);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<std::uint16_t>(port));
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (resetAtClose) {
        const linger reset{1, 0};
        ::setsockopt(connection.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    // As connectAs: the port is chosen at connect, not by the bind.
    const int late = 1;
    ::setsockopt(connection.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &late, sizeof late);
    const bool made =
        ::bind(connection.get(), reinterpret_cast<const sockaddr*>(&source), sizeof source) == 0 &&
        ::connect(connection.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0;
    return made ? std::move(connection) : Descriptor();
}

// Connects from the loopback address from to port and resets the connection at once. Returns
// whether the connection was made.
bool connectAndReset(const char* from, int port) {
    return connectFrom(from, port, true).get() >= 0;
}

// Whether the words of request lie in the mailbox window of the memory file device now: its
// transaction has written them, and they stay there (in the request, then in the echo) until the
// firmware moves on to another request.
bool inMailbox(const std::string& device, const Words& request) {
    Words window(FirmwareByHand::kWords);
    const Descriptor file(::open(device.c_str(), O_RDONLY));
    const ssize_t got = ::pread(file.get(), window.data(), 4 * window.size(),
                                static_cast<off_t>(BridgeRig::kAddress));
    return got == static_cast<ssize_t>(4 * window.size()) &&
           std::search(window.begin(), window.end(), request.begin(), request.end()) !=
               window.end();
}

// Reads a bridge's output pipe slowly, as a busy journal does: 1 KiB every 50 ms, 20 KB/s, on a
// thread of its own until stopped (or destroyed).
class SlowLogReader {
  public:
    explicit SlowLogReader(int pipe)
        : thread_([this, pipe] {
              char chunk[1024];
              while (!done_.load()) {
                  const ssize_t n = ::read(pipe, chunk, sizeof chunk);
                  if (n > 0)
                      text_.append(chunk, static_cast<std::size_t>(n));
                  std::this_thread::sleep_for(50ms);
              }
          }) {}
    ~SlowLogReader() { stop(); }
    SlowLogReader(const SlowLogReader&) = delete;
    SlowLogReader& operator=(const SlowLogReader&) = delete;

    // Returns: what was read.
    const std::string& stop() {
        done_.store(true);
        if (thread_.joinable())
            thread_.join();
        return text_;
    }

  private:
    std::atomic<bool> done_{false};
    std::string text_;  // the thread's until it is joined
    std::thread thread_;
};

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

    // The bridge with options after the usual ones, its standard error on its standard output,
    // and both on one pipe of 4 KiB that the test reads.
    testsupport::Listening startBridgeOnOnePipe(const std::vector<std::string>& options) {
        const auto argvFor = [&](int port) {
            std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
            const auto emulator = testsupport::emulatorWords();
            argv.insert(argv.end(), emulator.begin(), emulator.end());
            for (const std::string& word :
                 testsupport::bridgeArgv(rig.devicePath(), BridgeRig::kAddressHex)(port))
                argv.push_back(word);
            argv.insert(argv.end(), options.begin(), options.end());
            return argv;
        };
        testsupport::Listening bridge =
            testsupport::startListening(argvFor, testsupport::bridgeListeningLine, guard(10s),
                                        ChildProcess::Run::onHost, ChildProcess::Stdout::toPipe);
        EXPECT_GE(::fcntl(bridge.process->stdoutPipe(), F_SETPIPE_SZ, 4096), 4096);
        return bridge;
    }

    std::size_t clientErrors() { return occurrences(rig.bridge().stderrText(), kClientError); }

    // The bridge's statistics line, asked for with SIGUSR1.
    std::string statisticsLine() {
        const auto line = testsupport::askForStatistics(rig.bridge(), guard(5s));
        EXPECT_TRUE(line.has_value()) << "no statistics line";
        return line.value_or("");
    }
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

// A reply header that claims the most words a header can. The reply carries its page's own words
// and zeros, never the other pages': also when the first read of 2,048 words reaches past a page
// smaller than that into the next one.
TEST_F(IsolationTest, AReplyNeverCarriesWordsFromOtherPages) {
    constexpr std::uint32_t kMarker = 0x4D41524B;  // "MARK": another transaction's words
    rig.createDeviceFile();
    FirmwareByHand firmware(rig.devicePath());
    // The test answers by hand: the reply wait leaves it all the time it may need.
    rig.startBridge({"-t", "5000"});
    FrameClient client;
    ASSERT_TRUE(client.connect(rig.port(), guard(5s)));
    for (const std::uint32_t wordsPerPage : {4096u, 1024u}) {
        SCOPED_TRACE(std::to_string(wordsPerPage) + "-word pages");
        firmware.reset(wordsPerPage, kMarker);
        for (std::uint32_t i = 0; i < wordsPerPage; ++i)
            firmware.words[wordsPerPage + i] = 0x9A6E0000u + i;
        ASSERT_TRUE(client.sendFrame({0x1}));
        ASSERT_TRUE(firmware.takeRequest(guard(5s)).has_value()) << rig.diagnostics();
        firmware.answer({}, 0xFFFFFFFF);  // 131,070 words
        const auto reply = client.receiveFrame(guard(10s));
        ASSERT_TRUE(reply.has_value()) << rig.diagnostics();
        ASSERT_EQ(reply->size(), 131070u);
        const std::size_t ownWords = wordsPerPage - 5;
        for (std::size_t i = 0; i < ownWords; ++i) {
            ASSERT_EQ((*reply)[i], 0x9A6E0005u + i) << "word " << i << " of the page's own words";
        }
        EXPECT_EQ(std::count(reply->begin(), reply->end(), kMarker), 0)
            << "the reply carries words of other pages";
        EXPECT_EQ(Words(reply->begin() + static_cast<std::ptrdiff_t>(ownWords), reply->end()),
                  Words(reply->size() - ownWords, 0));
    }
    EXPECT_EQ(occurrences(rig.bridge().stdoutText(), "Time out: "), 0u);
    expectCleanStop(guard(kShutdownBound));
}

// What a request finds in its page when the firmware does not answer it: another client's older
// reply, and its own words.
struct LeftoverCase {
    const char* name;
    Words request;
};

void PrintTo(const LeftoverCase& c, std::ostream* out) {
    *out << c.name;
}

class TimedOutRequestTest : public IsolationTest,
                            public ::testing::WithParamInterface<LeftoverCase> {};

// The page of a timed-out request holds another client's older reply under the request itself,
// whose words may lie where a reply header goes. Neither is this request's reply: the client gets
// an empty frame once the reply wait is over, and none of those words; once the firmware answers
// again, the same connection is served.
TEST_P(TimedOutRequestTest, GetsAnEmptyFrameNeverWordsLeftInItsPage) {
    const LeftoverCase& c = GetParam();
    rig.createDeviceFile();
    FirmwareByHand firmware(rig.devicePath());
    firmware.reset(4096, 0);
    rig.startBridge();
    {
        // Another client's reply of five words, answered (echoed) just before and still in the
        // page.
        const Words earlier = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
        FrameClient other;
        ASSERT_TRUE(other.connect(rig.port(), guard(5s)));
        ASSERT_TRUE(other.sendFrame(earlier));
        ASSERT_EQ(firmware.takeRequest(guard(5s)), earlier) << rig.diagnostics();
        firmware.answer(earlier);
        ASSERT_EQ(other.receiveFrame(guard(5s)), earlier) << rig.diagnostics();
    }
    FrameClient client;
    ASSERT_TRUE(client.connect(rig.port(), guard(5s)));
    ASSERT_TRUE(client.sendFrame(c.request));
    ASSERT_EQ(firmware.takeRequest(guard(5s)), c.request) << rig.diagnostics();
    // The firmware is silent now.
    const auto reply = client.receiveFrame(guard(10s));
    ASSERT_TRUE(reply.has_value()) << rig.diagnostics();
    EXPECT_EQ(*reply, Words{}) << "a timed-out request got " << reply->size() << " words";
    // Every poll was made, and the reply counter never moved.
    EXPECT_TRUE(rig.bridge().waitForStdout(
        "Time out: Old Replies: 1 new Replies: 1 after : 10001ms\n", guard(5s)))
        << rig.bridge().stdoutText();

    // It answers again, the timed-out request first.
    firmware.answer(c.request);
    const Words next = {0x5EC0D000, 0x5EC0D001};
    ASSERT_TRUE(client.sendFrame(next));
    ASSERT_EQ(firmware.takeRequest(guard(5s)), next) << rig.diagnostics();
    firmware.answer(next);
    EXPECT_EQ(client.receiveFrame(guard(5s)), next) << rig.diagnostics();
    EXPECT_TRUE(rig.bridge().waitForStdout("Late reply dropped: ", guard(5s)));
    EXPECT_NE(statisticsLine().find(" timeouts=1 late_replies=1 "), std::string::npos)
        << rig.bridge().stdoutText();
    expectCleanStop(guard(kShutdownBound));
}

INSTANTIATE_TEST_SUITE_P(
    Leftovers, TimedOutRequestTest,
    ::testing::Values(
        // 1 or 2 words at an even page base leave the older reply's header where it was.
        LeftoverCase{"too_short_to_reach_the_older_replys_header", {0xB1}},
        // An IPbus write of 0x12345678, whose value lands where the reply header goes: read as a
        // header it announces 0x1234 + 0x5678 words.
        LeftoverCase{"its_own_word_lies_at_the_reply_header",
                     {0x200000f0, 0x2000011f, 0x1000, 0x12345678}}),
    [](const auto& tested) { return std::string(tested.param.name); });

// Firmware that answers the first request late; by then the next client's request is waiting.
struct LateCase {
    const char* name;
    int delayMs;                      // how late the first reply is
    std::vector<std::string> bridge;  // options of the bridge
    bool answered;                    // the wait covers the delay: the first client is answered
    milliseconds replyWait;           // as the options set it
};

void PrintTo(const LateCase& c, std::ostream* out) {
    *out << c.name;
}

class LateFirmwareTest : public IsolationTest, public ::testing::WithParamInterface<LateCase> {};

// The first client gets its reply when the reply wait covers the delay, else an empty frame. The
// next client gets its own reply or, while the bridge waits for the late one, an empty frame
// within its own reply wait; never the late reply, which is dropped with its line as long as the
// late-reply wait covers it. Once it has gone, the next client gets its own.
TEST_P(LateFirmwareTest, TheNextClientGetsItsOwnReply) {
    const LateCase& c = GetParam();
    rig.startSimulator({"--mode", "echo", "--delay-us", std::to_string(c.delayMs * 1000),
                        "--delay-requests", "1"});
    rig.startBridge(c.bridge);
    const Words first = {0xF1F1F100, 0xF1F1F101, 0xF1F1F102, 0xF1F1F103, 0xF1F1F104, 0xF1F1F105};
    const Words second = {0x5EC0D000, 0x5EC0D001, 0x5EC0D002};
    FrameClient firstClient;
    FrameClient secondClient;
    ASSERT_TRUE(firstClient.connect(rig.port(), guard(5s)));
    ASSERT_TRUE(secondClient.connect(rig.port(), guard(5s)));
    ASSERT_TRUE(firstClient.sendFrame(first));
    // The second request comes once the first one's transaction has the mailbox, so that the
    // first request is the one the firmware holds back.
    ASSERT_TRUE(
        testsupport::eventually([&] { return inMailbox(rig.devicePath(), first); }, guard(5s)))
        << rig.diagnostics();
    auto sent = Clock::now();
    ASSERT_TRUE(secondClient.sendFrame(second));

    EXPECT_EQ(firstClient.receiveFrame(guard(10s)), c.answered ? first : Words{})
        << rig.diagnostics();
    std::uint64_t emptyFrames = 0;
    for (;;) {
        const auto reply = secondClient.receiveFrame(guard(10s));
        const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - sent);
        ASSERT_TRUE(reply.has_value()) << rig.diagnostics();
        for (std::uint32_t word : first) {
            EXPECT_EQ(std::count(reply->begin(), reply->end(), word), 0)
                << "the second client got a word of the first client's request";
        }
        if (!emulated()) {
            EXPECT_LE(took, c.replyWait + guard(kReplyWaitLateness)) << "attempt " << emptyFrames;
        }
        if (!reply->empty()) {
            EXPECT_EQ(*reply, second);
            break;
        }
        ++emptyFrames;
        ASSERT_LT(emptyFrames, 20u) << "the second client never got its own reply";
        sent = Clock::now();
        ASSERT_TRUE(secondClient.sendFrame(second));
    }
    reportFigure(std::string("empty_frames_before_the_next_clients_reply_") + c.name,
                 static_cast<double>(emptyFrames), "frames");
    if (c.answered) {
        EXPECT_EQ(occurrences(rig.bridge().stdoutText(), "Time out: "), 0u);
        EXPECT_EQ(emptyFrames, 0u);
    } else {
        EXPECT_TRUE(
            rig.bridge().waitForStdout("Time out: Old Replies: 0 new Replies: 0", guard(5s)));
        EXPECT_TRUE(rig.bridge().waitForStdout("Late reply dropped: Old Replies: 0 new Replies: 1",
                                               guard(5s)))
            << rig.bridge().stdoutText();
    }
    const std::string late = c.answered ? "0" : "1";
    const std::string line = statisticsLine();
    EXPECT_NE(line.find(" timeouts=" + late + " late_replies=" + late + " "), std::string::npos)
        << rig.bridge().stdoutText();
    EXPECT_NE(line.find(" unwritten_timeouts=" + std::to_string(emptyFrames) + " "),
              std::string::npos)
        << line;
    // Both connections go on as usual.
    EXPECT_TRUE(exchangePipelined(firstClient.fd(), {Words{0xA1}}, guard(5s)).verified());
    EXPECT_TRUE(exchangePipelined(secondClient.fd(), {Words{0xA2, 0xA3}}, guard(5s)).verified());
    expectCleanStop(guard(kShutdownBound));
}

INSTANTIATE_TEST_SUITE_P(
    Late, LateFirmwareTest,
    ::testing::Values(
        LateCase{"by_0_8_s", 800, {}, false, 500ms},
        LateCase{"by_0_8_s_with_a_reply_wait_of_1_s", 800, {"-t", "1000"}, true, 1000ms},
        // Not a whole number of reply waits: the next client's attempts come every 500 ms, and
        // a late reply at 1.5 s met the third attempt's deadline, which then ran out in the
        // firmware instead of before the write.
        LateCase{"by_1_25_s", 1250, {}, false, 500ms},
        LateCase{"by_2_6_s_with_a_late_reply_wait_of_3_s", 2600, {"-l", "3000"}, false, 500ms}),
    [](const auto& tested) { return std::string(tested.param.name); });

// Firmware that does not answer some requests, and clients that send while it is silent.
struct BystanderCase {
    const char* name;
    std::vector<std::string> simulator;
    int clients;  // each sends one request
    bool inTurn;  // each sends once the one before has its reply; else all at once
};

void PrintTo(const BystanderCase& c, std::ostream* out) {
    *out << c.name;
}

class BystanderTest : public IsolationTest, public ::testing::WithParamInterface<BystanderCase> {};

// No request waits for the mailbox longer than its own reply wait: each client gets its own reply
// or an empty frame within the reply wait of its request, whatever the requests before it cost.
// The bridge still waits for the late reply of a time-out before it writes the next request, so
// a client that keeps sending is served once the firmware answers again.
TEST_P(BystanderTest, NoRequestWaitsPastItsOwnReplyWait) {
    const BystanderCase& c = GetParam();
    rig.startSimulator(c.simulator);
    rig.startBridge();
    std::vector<FrameClient> clients(static_cast<std::size_t>(c.clients));
    for (FrameClient& client : clients)
        ASSERT_TRUE(client.connect(rig.port(), guard(5s)));
    const auto requestOf = [](std::size_t i) { return Words{0xB1500000u + std::uint32_t(i)}; };
    std::vector<Clock::time_point> sent(clients.size());
    const auto send = [&](std::size_t i) {
        sent[i] = Clock::now();
        return clients[i].sendFrame(requestOf(i));
    };
    milliseconds latest{0};
    const auto expectAnswered = [&](std::size_t i) {
        SCOPED_TRACE("client " + std::to_string(i + 1));
        const auto reply = clients[i].receiveFrame(guard(10s));
        const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - sent[i]);
        ASSERT_TRUE(reply.has_value()) << rig.diagnostics();
        EXPECT_TRUE(reply->empty() || *reply == requestOf(i)) << reply->size() << " words";
        reportFigure("client_" + std::to_string(i + 1) + "_answered_after",
                     static_cast<double>(took.count()), "ms");
        latest = std::max(latest, took);
        if (!emulated()) {
            EXPECT_LE(took, kDefaultReplyWait + guard(kReplyWaitLateness));
        }
    };
    for (std::size_t i = 0; i < clients.size(); ++i) {
        ASSERT_TRUE(send(i));
        if (c.inTurn)
            expectAnswered(i);
    }
    for (std::size_t i = 0; !c.inTurn && i < clients.size(); ++i)
        expectAnswered(i);
    reportFigure("longest_beyond_the_reply_wait",
                 static_cast<double>((latest - kDefaultReplyWait).count()), "ms");
    const bool answers = c.simulator[1] != "silent";
    if (answers) {
        // The late-reply wait of the lost request's time-out ends, and the mailbox serves again.
        Words reply;
        for (int attempt = 0; attempt < 20 && reply.empty(); ++attempt) {
            ASSERT_TRUE(clients.back().sendFrame(requestOf(0xFF)));
            const auto next = clients.back().receiveFrame(guard(10s));
            ASSERT_TRUE(next.has_value()) << rig.diagnostics();
            reply = *next;
        }
        EXPECT_EQ(reply, requestOf(0xFF));
    }
    // Silent firmware times out the first request alone: the others were never written. (A
    // retry written as the late-reply wait ends may time out too, if the firmware is slow.)
    const auto timeouts = rig.statistic("timeouts");
    ASSERT_TRUE(timeouts.has_value());
    if (answers)
        EXPECT_GE(*timeouts, 1u);
    else
        EXPECT_EQ(*timeouts, 1u);
    expectCleanStop(guard(kShutdownBound));
}

INSTANTIATE_TEST_SUITE_P(
    Silence, BystanderTest,
    ::testing::Values(
        // The first is written and times out; the others wait for the mailbox meanwhile.
        BystanderCase{"silent_firmware_three_clients_at_once", {"--mode", "silent"}, 3, false},
        // Each comes while the bridge waits for the late reply of the first one's time-out.
        BystanderCase{"silent_firmware_three_clients_in_turn", {"--mode", "silent"}, 3, true},
        // The firmware lost one request and answers the rest; the bystander sends when the
        // first client has had its empty frame.
        BystanderCase{"one_lost_request_and_a_client_after_its_time_out",
                      {"--mode", "echo", "--drop-requests", "1"},
                      2,
                      true}),
    [](const auto& tested) { return std::string(tested.param.name); });

// A client that pipelines requests and closes its connection once it has its first one's empty
// frame, as IPbus client software does on its own time-out (it then sends them again on a new
// connection): nothing of it is written after its close, and no one waits for its requests.
TEST_F(IsolationTest, APipeliningClientThatClosesAfterItsEmptyFrameHasNothingMoreWritten) {
    rig.startSimulator({"--mode", "silent"});
    rig.startBridge();
    FrameClient bystander;
    ASSERT_TRUE(bystander.connect(rig.port(), guard(5s)));
    FrameClient leaving;
    ASSERT_TRUE(leaving.connect(rig.port(), guard(5s)));
    std::string pipelined;
    for (std::uint32_t i = 0; i < 5; ++i)
        pipelined += testsupport::encodeFrame({0x1EA0000u + i, i});
    ASSERT_TRUE(leaving.sendBytes(pipelined));
    EXPECT_EQ(leaving.receiveFrame(guard(10s)), Words{}) << rig.diagnostics();
    leaving.close();

    const auto sent = Clock::now();
    ASSERT_TRUE(bystander.sendFrame({0xB7, 0xB8}));
    const auto reply = bystander.receiveFrame(guard(10s));
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - sent);
    ASSERT_TRUE(reply.has_value()) << rig.diagnostics();
    EXPECT_EQ(*reply, Words{});
    reportFigure("bystander_answered_after", static_cast<double>(took.count()), "ms");
    if (!emulated()) {
        EXPECT_LE(took, kDefaultReplyWait + guard(kReplyWaitLateness));
    }
    ASSERT_TRUE(rig.bridge().waitForStderr("Request dropped: its client has gone\n", guard(10s)))
        << rig.diagnostics();
    EXPECT_TRUE(testsupport::eventually([&] { return clientErrors() == 1; }, guard(5s)));
    EXPECT_EQ(rig.statistic("abandoned_requests"), std::optional<std::uint64_t>(1));
    expectCleanStop(guard(kShutdownBound));
    // The first request alone reached the firmware.
    const std::string summary = rig.stopSimulator();
    EXPECT_NE(summary.find(" requests=1 "), std::string::npos) << summary;
}

// A client that shuts only its sending side after its requests still reads every reply: its
// end of the stream is no sign that it has gone.
TEST_F(IsolationTest, AClientThatShutsItsSendingSideGetsEveryReply) {
    startEchoBridge();
    FrameClient client;
    ASSERT_TRUE(client.connect(rig.port(), guard(5s)));
    std::vector<Words> requests;
    std::string pipelined;
    for (std::uint32_t i = 0; i < 8; ++i) {
        requests.push_back(Words(1 + 500 * i, 0x4A1F0000u + i));
        pipelined += testsupport::encodeFrame(requests.back());
    }
    ASSERT_TRUE(client.sendBytes(pipelined));
    ASSERT_EQ(::shutdown(client.fd(), SHUT_WR), 0);
    for (const Words& request : requests)
        EXPECT_EQ(client.receiveFrame(guard(10s)), expectedEcho(request)) << rig.diagnostics();
    EXPECT_TRUE(client.waitClosed(guard(5s))) << "the bridge kept the connection";
    EXPECT_EQ(rig.statistic("abandoned_requests"), std::optional<std::uint64_t>(0));
    expectCleanStop(guard(kShutdownBound));
}

// The poll delay grows with the request (a nanosecond a word): for the longest request it would
// add up to 655 ms over the polls, whatever the reply wait. The delay takes no more than its
// share of the wait, so the time-out comes when the wait is over.
TEST_F(IsolationTest, TheLongestRequestTimesOutWhenItsReplyWaitIsOver) {
    constexpr milliseconds kReplyWait{100};
    rig.createDeviceFile();
    FirmwareByHand firmware(rig.devicePath());
    // One page of the whole window at page 0: the request covers the status block, and its
    // zero words leave the reply counter where it was. Nothing answers.
    firmware.reset(FirmwareByHand::kWords, 0, 0);
    rig.startBridge({"-t", std::to_string(kReplyWait.count())});
    FrameClient client;
    ASSERT_TRUE(client.connect(rig.port(), guard(5s)));
    const auto sent = Clock::now();
    ASSERT_TRUE(client.sendFrame(Words(65536, 0)));
    const auto reply = client.receiveFrame(guard(10s));
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - sent);
    ASSERT_TRUE(reply.has_value()) << rig.diagnostics();
    EXPECT_EQ(*reply, Words{});
    reportFigure("longest_request_timed_out_after", static_cast<double>(took.count()), "ms");
    EXPECT_TRUE(rig.bridge().waitForStdout("Time out: Old Replies: 0 new Replies: 0", guard(5s)));
    // Well below the 655 ms of the delays alone; the margin covers a machine four times slower.
    if (!emulated()) {
        EXPECT_LE(took, kReplyWait + 300ms);
    }
    expectCleanStop(guard(kShutdownBound));
}

// The value at fraction (0 to 1) of the sorted times.
std::chrono::microseconds percentileOf(std::vector<std::chrono::microseconds> times,
                                       double fraction) {
    if (times.empty())
        return std::chrono::microseconds(0);
    std::sort(times.begin(), times.end());
    const auto at = static_cast<std::size_t>(fraction * static_cast<double>(times.size() - 1));
    return times[at];
}

// Clients of one address send frames too long for the firmware's page from four threads, while
// the bridge's standard error (here with its standard output, on one pipe) is read at 20 KB/s:
// every refusal gives two lines, far more than the log takes. The lines wait for the log, the
// mailbox does not: a well-behaved client's small requests keep their round trips.
TEST_F(IsolationTest, RefusedFramesBesideASlowLogLeaveSmallRequestsTheirRoundTrips) {
    constexpr int kRequests = 200;
    // Far above a small request's round trip; far below what waiting for the log costs each of
    // the lines it waits for (tens of milliseconds at this rate) on a machine four times slower.
    constexpr std::chrono::microseconds kP99Bound{60000};
    rig.startSimulator();
    testsupport::Listening bridge = startBridgeOnOnePipe({});
    const int port = bridge.port;
    SlowLogReader slowReader(bridge.process->stdoutPipe());
    std::atomic<bool> sending{true};
    FrameClient client;
    ASSERT_TRUE(client.connect(port, guard(5s)));
    const auto roundTrips = [&](std::uint32_t tag) {
        std::vector<std::chrono::microseconds> times;
        for (std::uint32_t i = 0; i < kRequests; ++i) {
            const auto start = Clock::now();
            const Exchange exchange =
                exchangePipelined(client.fd(), {Words{tag, i, 0x5A11u}}, guard(5s));
            EXPECT_TRUE(exchange.verified()) << exchange.detail;
            if (!exchange.verified())
                break;
            times.push_back(
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start));
            std::this_thread::sleep_for(5ms);
        }
        return times;
    };
    const std::vector<std::chrono::microseconds> alone = roundTrips(0xA1);

    // The simulator's pages hold at most 4,094 request words.
    const std::string tooLong = testsupport::encodeFrame(Words(4095, 0x10A6u));
    std::atomic<std::uint64_t> refused{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&] {
            char discard[256];
            while (sending.load()) {
                const Descriptor connection = connectFrom("127.0.0.2", port, false);
                if (connection.get() < 0 ||
                    ::send(connection.get(), tooLong.data(), tooLong.size(), MSG_NOSIGNAL) !=
                        static_cast<ssize_t>(tooLong.size()))
                    continue;
                pollfd closed{connection.get(), POLLIN, 0};
                if (::poll(&closed, 1, 5000) == 1 && ::recv(connection.get(), discard, 1, 0) <= 0)
                    ++refused;
            }
        });
    }
    EXPECT_TRUE(testsupport::eventually([&] { return refused.load() >= 8; }, guard(10s)));
    const std::vector<std::chrono::microseconds> beside = roundTrips(0xB1);
    // The senders wait for their connections' ends, which wait for the log: it is read on.
    sending.store(false);
    for (std::thread& sender : senders)
        sender.join();
    const std::string slowlyRead = slowReader.stop();

    reportFigure("refused_frames", static_cast<double>(refused.load()), "frames");
    reportFigure("log_bytes_read", static_cast<double>(slowlyRead.size()), "bytes");
    const auto report = [](const std::string& name,
                           const std::vector<std::chrono::microseconds>& times) {
        for (const auto& [what, fraction] :
             {std::pair<const char*, double>{"p50", 0.5}, {"p99", 0.99}, {"max", 1.0}}) {
            reportFigure("small_request_" + std::string(what) + "_" + name,
                         static_cast<double>(percentileOf(times, fraction).count()) / 1000, "ms");
        }
    };
    report("alone", alone);
    report("beside_refusals", beside);
    EXPECT_EQ(beside.size(), static_cast<std::size_t>(kRequests));
    if (!emulated()) {
        // Measured alone in the same run, the round trips show how loaded the machine is: where
        // they are slow, the refusals' connections and lines take longer too.
        EXPECT_LE(percentileOf(beside, 0.99), kP99Bound + 3 * percentileOf(alone, 0.99));
    }

    bridge.process->sendSignal(SIGINT);
    const std::string out = slowlyRead + bridge.process->readStdoutPipe("", guard(20s));
    EXPECT_EQ(bridge.process->waitExitCode(guard(10s)), 0);
    EXPECT_NE(out.find("Error: Request does not fit its mailbox page (page base "),
              std::string::npos);
    EXPECT_FALSE(hasSanitizerReport(out)) << out.substr(sanitizerReportStart(out), 2000);
}

// A host outside the allowed network floods the port while the bridge's standard error (here with
// its standard output, on one pipe) is read at 20 KB/s: the refusals must cost the log little, and
// the accept loop must never wait for it, so that an allowed client is served at once.
TEST_F(IsolationTest, ARefusalFloodWithASlowLogKeepsNoAllowedClientWaiting) {
    constexpr int kAttempts = 10;
    constexpr milliseconds kServedBound{1000};
    rig.startSimulator();
    testsupport::Listening bridge = startBridgeOnOnePipe({"-a", "127.0.0.1/32"});
    const int port = bridge.port;
    std::atomic<bool> done{false};
    SlowLogReader slowReader(bridge.process->stdoutPipe());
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
    const std::size_t logBytes = slowReader.stop().size();
    reportFigure("flood_connections_refused", static_cast<double>(floodConnections.load()),
                 "connections");
    reportFigure("flood_log_bytes_read", static_cast<double>(logBytes), "bytes");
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

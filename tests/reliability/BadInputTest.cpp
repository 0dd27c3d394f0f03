// Bad input, row by row as the tables of docs/bad-input.md list it: malformed frames and
// connection behaviour against the echo firmware, and firmware status words that the bridge must
// not trust. After each, the bridge must still be serving.

#include <sys/socket.h>

#include <functional>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <thread>

#include "ReliabilityFixture.h"
#include "TCPSocket.h"

namespace reliability {
namespace {

using namespace std::chrono_literals;
using testsupport::bigEndianCount;
using testsupport::encodeFrame;

const char kClientError[] = "Error handling client on socket ";

std::string wordBytes(std::uint32_t word) {
    return std::string(reinterpret_cast<const char*>(&word), sizeof word);
}

class BadInputTest : public ReliabilityTest {
  protected:
    std::size_t clientErrors() { return occurrences(rig.bridge().stderrText(), kClientError); }

    // Sends bytes in pieces of pieceBytes (0: all at once) with a pause between them.
    static bool sendInPieces(FrameClient& client, const std::string& bytes,
                             std::size_t pieceBytes) {
        if (pieceBytes == 0)
            return client.sendBytes(bytes);
        for (std::size_t at = 0; at < bytes.size(); at += pieceBytes) {
            if (!client.sendBytes(bytes.substr(at, pieceBytes)))
                return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    // The connection ends from the bridge's side with one more client error line.
    void expectEndedWithError(FrameClient& client, std::size_t errorsBefore) {
        EXPECT_TRUE(client.waitClosed(guard(5s))) << "the bridge kept the connection";
        EXPECT_TRUE(
            testsupport::eventually([&] { return clientErrors() > errorsBefore; }, guard(5s)))
            << rig.diagnostics();
    }
};

// How the client leaves a connection after its bytes.
enum class Leave {
    kOpen,       // it waits for what the bridge does
    kHalfClose,  // it shuts down its sending side and waits for the bridge's close
    kClose,      // it closes its socket
};

// What a connection does and what must come of it.
struct FrameCase {
    const char* name;
    std::string bytes;
    std::size_t pieceBytes;  // 0: sent at once
    Leave leave;
    std::optional<Words> reply;
    bool bridgeEndsConnection;  // else a following request is served on it
    // The line that gives the reason before the line that names the ended connection, as a
    // regular expression; nullptr when there is none.
    const char* reason = nullptr;
    // A count that no frame may have is refused as soon as it is read, well inside the bound on
    // finishing a frame: a bridge that waited for the frame instead would end the connection
    // only at that bound.
    bool refusedAtOnce = false;
};

std::vector<FrameCase> frameCases() {
    const std::string good = encodeFrame({0x600D0001, 0x600D0002, 0x600D0003});
    const Words goodWords = {0x600D0001, 0x600D0002, 0x600D0003};
    return {
        {"count 0", bigEndianCount(0), 0, Leave::kOpen, std::nullopt, true},
        {"count 1", bigEndianCount(1) + "x", 0, Leave::kOpen, std::nullopt, true},
        {"count 2", bigEndianCount(2) + "ab", 0, Leave::kOpen, std::nullopt, true},
        {"count 3", bigEndianCount(3) + "xyz", 0, Leave::kOpen, std::nullopt, true},
        {"count 6: the 2 bytes after the last whole word are dropped",
         bigEndianCount(6) + wordBytes(0x11) + "ab", 0, Leave::kOpen, Words{0x11}, false},
        {"count 262,148, one word above the limit", bigEndianCount(262148) + std::string(64, '\0'),
         0, Leave::kOpen, std::nullopt, true, nullptr, true},
        {"count of 1 MiB", bigEndianCount(0x00100000) + std::string(64, 'x'), 0, Leave::kOpen,
         std::nullopt, true, nullptr, true},
        {"count with the top bit set", bigEndianCount(0x80000004) + "abcd", 0, Leave::kOpen,
         std::nullopt, true, nullptr, true},
        {"largest frame, longer than the firmware's page",
         bigEndianCount(262144) + std::string(262144, '\1'), 0, Leave::kOpen, std::nullopt, true,
         "Error: Request does not fit its mailbox page \\(page base [0-9]+, page size 4096 words, "
         "request 65536 words\\)\n"},
        {"cut off by a close", bigEndianCount(400) + std::string(100, '\2'), 0, Leave::kHalfClose,
         std::nullopt, true},
        {"cut off by a close of the socket", bigEndianCount(8) + "abcd", 0, Leave::kClose,
         std::nullopt, true},
        {"half a count, then a close", bigEndianCount(8).substr(0, 2), 0, Leave::kHalfClose,
         std::nullopt, true},
        {"half a count, then a close of the socket", std::string(2, '\0'), 0, Leave::kClose,
         std::nullopt, true},
        {"sent in pieces of 3 bytes", good, 3, Leave::kOpen, goodWords, false},
        {"close between requests", good, 0, Leave::kHalfClose, goodWords, true},
        {"close of the socket between requests", encodeFrame({1, 2, 3}), 0, Leave::kClose,
         Words{1, 2, 3}, true},
    };
}

TEST_F(BadInputTest, MalformedFramesEndOnlyTheirConnection) {
    startEchoBridge();
    // Connected all along: whatever happens to the others, it goes on being served.
    FrameClient bystander;
    ASSERT_TRUE(bystander.connect(rig.port(), guard(5s)));
    const milliseconds atOnce =
        std::chrono::duration_cast<milliseconds>(TCPSocket::kFrameFinishTime / 2);
    for (const FrameCase& c : frameCases()) {
        SCOPED_TRACE(c.name);
        const std::size_t errorsBefore = clientErrors();
        const std::size_t stderrBefore = rig.bridge().stderrText().size();
        FrameClient client;
        ASSERT_TRUE(client.connect(rig.port(), guard(5s)));
        ASSERT_TRUE(sendInPieces(client, c.bytes, c.pieceBytes));
        const auto sent = std::chrono::steady_clock::now();
        if (c.leave == Leave::kHalfClose)
            ::shutdown(client.fd(), SHUT_WR);
        if (c.reply) {
            EXPECT_EQ(client.receiveFrame(guard(5s)), c.reply);
        }
        if (c.leave == Leave::kClose)
            client.close();
        if (!c.bridgeEndsConnection) {
            const Exchange next = exchangePipelined(client.fd(), {Words{0xAF7E}}, guard(5s));
            EXPECT_TRUE(next.verified()) << "the connection is no longer served: " << next.detail;
            // Its end is counted here, before the next case looks at the lines.
            client.close();
        } else if (c.leave != Leave::kClose) {
            EXPECT_TRUE(client.waitClosed(guard(5s))) << "the bridge kept the connection";
        }
        if (c.refusedAtOnce && !emulated()) {
            EXPECT_LT(std::chrono::steady_clock::now() - sent, atOnce)
                << "the count was not refused as soon as it was read";
        }
        // One line for the connection that ended, after its reason, and nothing else; taken once
        // the whole of it is there.
        EXPECT_TRUE(testsupport::eventually(
            [&] {
                const std::string errors = rig.bridge().stderrText();
                return occurrences(errors, kClientError) == errorsBefore + 1 &&
                       errors.back() == '\n';
            },
            guard(5s)))
            << rig.diagnostics();
        const std::string lines = rig.bridge().stderrText().substr(stderrBefore);
        EXPECT_TRUE(std::regex_match(
            lines, std::regex(std::string(c.reason ? c.reason : "") + kClientError + "[0-9]+\n")))
            << lines;
        const Exchange probe =
            exchangePipelined(bystander.fd(), {Words{0xCAFE, 0xF00D}}, guard(5s));
        EXPECT_TRUE(probe.verified()) << "the bystander is no longer served: " << probe.detail;
        const std::size_t errorsBeforeServed = clientErrors();
        expectServed(std::string("after ") + c.name);
        // That client's close is a connection ended too: counted before the next case begins.
        EXPECT_TRUE(testsupport::eventually(
            [&] { return clientErrors() == errorsBeforeServed + 1; }, guard(5s)))
            << rig.diagnostics();
    }
    expectCleanStop(guard(kShutdownBound));
}

// Firmware whose status words or replies are wrong, played by the simulator's fault options.
struct FirmwareCase {
    const char* name;
    std::vector<std::string> simulator;
    Words request;
    // The first line on standard error, or nullptr when the request is answered.
    const char* errorLine;
    std::function<void(const Words& request, const Words& reply)> checkReply;
    // Connections that send the request one after the other: a refusal is not a one-off.
    int askers = 1;
};

void PrintTo(const FirmwareCase& c, std::ostream* out) {
    *out << c.name;
}

// The simulator's default page size.
constexpr std::uint32_t kPageWords = 4096;

std::vector<FirmwareCase> firmwareCases() {
    return {
        {"page_outside_the_window",
         {"--mode", "echo", "--bad-page"},
         {1, 2},
         "Error: Request page reaches past the memory window (page base 131072, page size 4096 "
         "words, request 2 words)\n",
         nullptr,
         2},
        {"page_too_small_for_the_request",
         {"--mode", "echo", "--words-per-page", "64"},
         Words(64, 7),
         "Error: Request does not fit its mailbox page (page base 64, page size 64 words, "
         "request 64 words)\n",
         nullptr},
        {"reply_after_5_ms",
         {"--mode", "echo", "--delay-us", "5000"},
         {0x510},
         nullptr,
         // A firmware that takes milliseconds is slow, not broken: its reply must come through.
         [](const Words& request, const Words& reply) { EXPECT_EQ(reply, request); }},
        {"reply_after_300_ms",
         {"--mode", "echo", "--delay-us", "300000"},
         {0x5100, 0x5101},
         nullptr,
         // Well inside the reply wait of half a second.
         [](const Words& request, const Words& reply) { EXPECT_EQ(reply, request); }},
        {"reply_header_beyond_the_words_read",
         {"--mode", "echo", "--bad-reply-header"},
         {0xE1, 0xE2, 0xE3},
         nullptr,
         [](const Words& request, const Words& reply) {
             // 131,070 words announced: read on up to the end of the page, zeros past it (the
             // other pages hold other transactions' words).
             ASSERT_EQ(reply.size(), 131070u);
             EXPECT_EQ(Words(reply.begin(), reply.begin() + 3), request);
             const std::size_t inPage = kPageWords - 5;
             EXPECT_EQ(Words(reply.begin() + static_cast<std::ptrdiff_t>(inPage), reply.end()),
                       Words(reply.size() - inPage, 0));
         }},
    };
}

class BadFirmwareTest : public BadInputTest, public ::testing::WithParamInterface<FirmwareCase> {};

TEST_P(BadFirmwareTest, StatusWordsAreNotTrusted) {
    const FirmwareCase& c = GetParam();
    rig.startSimulator(c.simulator);
    rig.startBridge();
    const std::size_t errorsBefore = clientErrors();
    for (int asker = 1; asker <= c.askers; ++asker) {
        SCOPED_TRACE("connection " + std::to_string(asker));
        FrameClient client;
        ASSERT_TRUE(client.connect(rig.port(), guard(5s)));
        ASSERT_TRUE(client.sendFrame(c.request));
        if (c.checkReply) {
            const auto reply = client.receiveFrame(guard(10s));
            ASSERT_TRUE(reply.has_value()) << "no reply: " << rig.diagnostics();
            c.checkReply(c.request, *reply);
            continue;
        }
        const std::size_t ended = errorsBefore + static_cast<std::size_t>(asker);
        expectEndedWithError(client, ended - 1);
        // One line for each connection that ended, no more.
        EXPECT_TRUE(testsupport::eventually([&] { return clientErrors() == ended; }, guard(5s)))
            << rig.diagnostics();
    }
    if (c.errorLine) {
        EXPECT_TRUE(rig.bridge().waitForStderr(c.errorLine, guard(5s))) << rig.diagnostics();
        // The reason comes before the line that names the connection it ended.
        EXPECT_EQ(rig.bridge().stderrText().rfind(c.errorLine, 0), 0u) << rig.diagnostics();
    }
    const std::uint64_t refused = c.errorLine ? static_cast<std::uint64_t>(c.askers) : 0;
    EXPECT_EQ(rig.statistic("refused_pages"), std::optional<std::uint64_t>(refused));
    // Still serving: a new connection is accepted and, where the firmware answers, served.
    FrameClient later;
    ASSERT_TRUE(later.connect(rig.port(), guard(5s)));
    EXPECT_TRUE(rig.bridge().running());
    expectCleanStop(guard(kShutdownBound));
}

INSTANTIATE_TEST_SUITE_P(Firmware, BadFirmwareTest, ::testing::ValuesIn(firmwareCases()),
                         [](const auto& tested) { return std::string(tested.param.name); });

// Firmware that never answers: its reply counter stays where it started.
struct SilentCase {
    const char* name;
    std::uint32_t counterStart;
    int requests;  // on one connection, each sent when the one before has been answered
    std::vector<std::string> bridge;  // options of the bridge
    milliseconds replyWait;           // as those options set them
    // The requests that the bridge writes: the first, and each that the late-reply wait of the
    // last time-out has let go by the time its own reply wait is over.
    int written;
};

// A time-out comes when the reply wait is over, not before; this much later at most.
constexpr milliseconds kTimeOutLateness{1000};

void PrintTo(const SilentCase& c, std::ostream* out) {
    *out << c.name;
}

class SilentFirmwareTest : public BadInputTest, public ::testing::WithParamInterface<SilentCase> {};

// Every request gets its empty frame when its own reply wait is over: a written one because the
// counter never moved, one that came while the bridge still waited for the late reply of the
// last time-out without being written at all.
TEST_P(SilentFirmwareTest, EveryRequestTimesOutAndTheClientIsStillAnswered) {
    const SilentCase& c = GetParam();
    std::ostringstream counterHex;
    counterHex << std::hex << c.counterStart;
    rig.startSimulator({"--mode", "silent", "--counter-start", counterHex.str()});
    rig.startBridge(c.bridge);
    const std::string counter = std::to_string(c.counterStart);
    const std::string timeOutLine =
        "Time out: Old Replies: " + counter + " new Replies: " + counter + " after : 10001ms\n";
    const char unwrittenLine[] = "Time out: request not written: ";
    FrameClient client;
    ASSERT_TRUE(client.connect(rig.port(), guard(5s)));
    for (int round = 1; round <= c.requests; ++round) {
        SCOPED_TRACE(round);
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(client.sendFrame({1, 2, 3, static_cast<std::uint32_t>(round)}));
        // The page holds the request itself: the client gets an empty frame instead.
        const auto reply = client.receiveFrame(guard(15s));
        const auto took =
            std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - sent);
        ASSERT_TRUE(reply.has_value()) << "no reply frame after the time-out\n"
                                       << rig.diagnostics();
        EXPECT_EQ(*reply, Words{});
        // Each time-out is reported, one way or the other: its line is handed to the output
        // before its reply is sent, and written by the output's own thread.
        EXPECT_TRUE(testsupport::eventually(
            [&] {
                const std::string out = rig.bridge().stdoutText();
                return occurrences(out, timeOutLine) + occurrences(out, unwrittenLine) ==
                       static_cast<std::size_t>(round);
            },
            guard(5s)))
            << rig.bridge().stdoutText();
        reportFigure("round_" + std::to_string(round) + "_answered_after",
                     static_cast<double>(took.count()), "ms");
        EXPECT_GE(took, c.replyWait);
        if (!emulated()) {
            EXPECT_LE(took, c.replyWait + guard(kTimeOutLateness));
        }
    }
    const std::string out = rig.bridge().stdoutText();
    EXPECT_EQ(occurrences(out, timeOutLine), static_cast<std::size_t>(c.written)) << out;
    EXPECT_EQ(occurrences(out, "Late reply dropped"), 0u);
    EXPECT_EQ(rig.bridge().stderrText(), "");
    EXPECT_EQ(rig.statistic("timeouts"), std::optional<std::uint64_t>(c.written));
    EXPECT_EQ(rig.statistic("unwritten_timeouts"),
              std::optional<std::uint64_t>(c.requests - c.written));
    EXPECT_EQ(rig.statistic("refused_pages"), std::optional<std::uint64_t>(0));
    // Still serving: a new connection is accepted.
    FrameClient later;
    ASSERT_TRUE(later.connect(rig.port(), guard(5s)));
    EXPECT_TRUE(rig.bridge().running());
    expectCleanStop(guard(kShutdownBound));
    const std::string served = "requests=" + std::to_string(c.written) +
                               " replies=0 timeouts-injected=" + std::to_string(c.written);
    const std::string summary = rig.stopSimulator();
    EXPECT_NE(summary.find(served), std::string::npos) << summary;
}

INSTANTIATE_TEST_SUITE_P(
    Silent, SilentFirmwareTest,
    ::testing::Values(
        SilentCase{"counter_at_0_one_request", 0, 1, {}, 500ms, 1},
        // The second comes within the 2 s that the bridge waits for the first one's late reply.
        SilentCase{"counter_at_7_two_requests", 7, 2, {}, 500ms, 1},
        // The second's reply wait (300 ms) runs out within the late-reply wait (590 ms), if it
        // comes within 290 ms of the first one's time-out; the third's outlasts the rest of the
        // late-reply wait, however late it comes, since that is shorter than two reply waits.
        SilentCase{
            "waits_set_by_t_and_l_three_requests", 3, 3, {"-t", "300", "-l", "590"}, 300ms, 2}),
    [](const auto& tested) { return std::string(tested.param.name); });

}  // namespace
}  // namespace reliability

// Bad input, row by row as the README's table of bad input lists it: malformed frames and
// connection behaviour against the echo firmware, and firmware status words that the bridge must
// not trust. After each, the bridge must still be serving.

#include <sys/socket.h>

#include <functional>
#include <ostream>
#include <sstream>
#include <thread>

#include "ReliabilityFixture.h"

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

// What a connection does and what must come of it.
struct FrameCase {
    const char* name;
    std::string bytes;
    std::size_t pieceBytes;  // 0: sent at once
    bool closeAfterSending;  // the client half-closes the connection after the bytes
    std::optional<Words> reply;
    bool bridgeEndsConnection;  // else a following request is served on it
};

std::vector<FrameCase> frameCases() {
    const std::string good = encodeFrame({0x600D0001, 0x600D0002, 0x600D0003});
    return {
        {"count 0", bigEndianCount(0), 0, false, std::nullopt, true},
        {"count 1", bigEndianCount(1) + "x", 0, false, std::nullopt, true},
        {"count 3", bigEndianCount(3) + "xyz", 0, false, std::nullopt, true},
        {"count 6: the 2 bytes after the last whole word are dropped",
         bigEndianCount(6) + wordBytes(0x11) + "ab", 0, false, Words{0x11}, false},
        {"count above 262,144 bytes", bigEndianCount(262148) + std::string(64, '\0'), 0, false,
         std::nullopt, true},
        {"largest frame, longer than the firmware's page",
         bigEndianCount(262144) + std::string(262144, '\1'), 0, false, std::nullopt, true},
        {"cut off by a close", bigEndianCount(400) + std::string(100, '\2'), 0, true, std::nullopt,
         true},
        {"half a count, then a close", bigEndianCount(8).substr(0, 2), 0, true, std::nullopt, true},
        {"sent in pieces of 3 bytes", good, 3, false, Words{0x600D0001, 0x600D0002, 0x600D0003},
         false},
        {"close between requests", good, 0, true, Words{0x600D0001, 0x600D0002, 0x600D0003}, true},
    };
}

TEST_F(BadInputTest, MalformedFramesEndOnlyTheirConnection) {
    startEchoBridge();
    for (const FrameCase& c : frameCases()) {
        SCOPED_TRACE(c.name);
        const std::size_t errorsBefore = clientErrors();
        FrameClient client;
        ASSERT_TRUE(client.connect(rig.port(), guard(5s)));
        ASSERT_TRUE(sendInPieces(client, c.bytes, c.pieceBytes));
        if (c.closeAfterSending)
            ::shutdown(client.fd(), SHUT_WR);
        if (c.reply) {
            EXPECT_EQ(client.receiveFrame(guard(5s)), c.reply);
        }
        if (c.bridgeEndsConnection) {
            expectEndedWithError(client, errorsBefore);
        } else {
            const Exchange next = exchangePipelined(client.fd(), {Words{0xAF7E}}, guard(5s));
            EXPECT_TRUE(next.verified()) << "the connection is no longer served: " << next.detail;
        }
        expectServed(std::string("after ") + c.name);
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
    int requests;  // on one connection, each sent after the time-out of the one before
};

void PrintTo(const SilentCase& c, std::ostream* out) {
    *out << c.name;
}

class SilentFirmwareTest : public BadInputTest, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(SilentFirmwareTest, EveryRequestTimesOutAndTheClientIsStillAnswered) {
    const SilentCase& c = GetParam();
    std::ostringstream counterHex;
    counterHex << std::hex << c.counterStart;
    rig.startSimulator({"--mode", "silent", "--counter-start", counterHex.str()});
    rig.startBridge();
    const std::string counter = std::to_string(c.counterStart);
    const std::string timeOutLine =
        "Time out: Old Replies: " + counter + " new Replies: " + counter + " after : 10001ms\n";
    FrameClient client;
    ASSERT_TRUE(client.connect(rig.port(), guard(5s)));
    for (int round = 1; round <= c.requests; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(client.sendFrame({1, 2, 3}));
        // The page is sent as it is: whatever the silent firmware left there.
        EXPECT_TRUE(client.receiveFrame(guard(10s)).has_value())
            << "no reply frame after the time-out\n"
            << rig.diagnostics();
        // The time-out is reported before its reply is sent.
        EXPECT_EQ(occurrences(rig.bridge().stdoutText(), timeOutLine),
                  static_cast<std::size_t>(round))
            << rig.bridge().stdoutText();
    }
    EXPECT_EQ(rig.bridge().stderrText(), "");
    // Still serving: a new connection is accepted.
    FrameClient later;
    ASSERT_TRUE(later.connect(rig.port(), guard(5s)));
    EXPECT_TRUE(rig.bridge().running());
    expectCleanStop(guard(kShutdownBound));
    const std::string served = "requests=" + std::to_string(c.requests) +
                               " replies=0 timeouts-injected=" + std::to_string(c.requests);
    const std::string summary = rig.stopSimulator();
    EXPECT_NE(summary.find(served), std::string::npos) << summary;
}

INSTANTIATE_TEST_SUITE_P(Silent, SilentFirmwareTest,
                         ::testing::Values(SilentCase{"counter_at_0_one_request", 0, 1},
                                           SilentCase{"counter_at_7_two_requests", 7, 2}),
                         [](const auto& tested) { return std::string(tested.param.name); });

}  // namespace
}  // namespace reliability

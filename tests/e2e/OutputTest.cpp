// The bridge's output when nobody reads it: standard output that blocks (a full pipe, a stalled
// terminal or journal) and a reader that goes away. The bridge runs on mailbox-sim in echo mode
// with its standard output on a pipe that the test holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "SimAndBridge.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::FrameClient;

// The smallest pipe the kernel makes: one page.
constexpr int kPipeBytes = 4096;
// Far more "Client connected" lines than the pipe holds.
constexpr int kClients = 400;

class OutputTest : public ::testing::Test {
  protected:
    void SetUp() override {
        rig.startSimulator({"--mode", "echo"});
        // The clients all come from one address.
        rig.startBridge(10s, ChildProcess::Stdout::toPipe, {"-s", std::to_string(kClients)});
        port = rig.port();
    }

    ChildProcess& bridge() { return rig.bridge(); }

    // True once nothing but a refusal meets a new connection: the bridge no longer listens.
    bool refusesConnections(std::chrono::milliseconds timeout) const {
        return testsupport::eventually(
            [this] {
                FrameClient probe;
                return !probe.connect(port, 0ms);
            },
            timeout);
    }

    int bytesInPipe() {
        int pending = 0;
        ::ioctl(bridge().stdoutPipe(), FIONREAD, &pending);
        return pending;
    }

    // Shrinks the pipe to one page and connects clients until the pipe cannot take another
    // "Client connected" line; they stay connected as long as clients lives.
    void fillThePipe(std::vector<FrameClient>& clients) {
        ASSERT_GE(::fcntl(bridge().stdoutPipe(), F_SETPIPE_SZ, kPipeBytes), kPipeBytes);
        clients.resize(kClients);
        for (auto& client : clients)
            ASSERT_TRUE(client.connect(port));
        ASSERT_TRUE(testsupport::eventually([&] { return bytesInPipe() > kPipeBytes - 40; }, 10s))
            << bytesInPipe() << " bytes in the pipe";
    }

    testsupport::SimAndBridge rig;
    int port = 0;
};

// SIGINT while standard output is a full pipe: the stop happens at once (the listening socket is
// closed while the output is still blocked), and once the pipe is drained every line is there,
// the interrupt line in its place before "Server stopped.". A second SIGINT may come once the
// stop has written its lines, with only the output left to drain: it then has no line, since
// nothing follows "Server stopped.". The test drains the pipe at once: what the output has not
// taken within OutputLog::kFinishTime of the stop would be dropped.
TEST_F(OutputTest, InterruptWhileOutputIsBlockedStopsAndLosesNoLine) {
    std::vector<FrameClient> clients;
    fillThePipe(clients);
    if (HasFatalFailure())
        return;

    bridge().sendSignal(SIGINT);
    EXPECT_TRUE(refusesConnections(5s)) << "the bridge still listens with its output blocked";
    bridge().sendSignal(SIGINT);

    const std::string out = bridge().readStdoutPipe("", 30s);
    EXPECT_EQ(bridge().waitExitCode(10s), 0) << bridge().stderrText();
    const std::regex expected(testsupport::bridgeListeningLine(port) +
                              "Memory window: 524288 bytes at 0x40000000 of " + rig.device() +
                              "\n" +
                              "(Client connected: 127\\.0\\.0\\.1:[0-9]+\n)+"
                              "(Interrupt signal \\(2\\) received\\.\n){1,2}"
                              "Server stopped\\.\n");
    EXPECT_TRUE(std::regex_match(out, expected))
        << out.substr(out.size() > 400 ? out.size() - 400 : 0);
    EXPECT_EQ(bridge().stderrText(), "");
}

// A stop while standard output stays stalled (a journal that takes nothing, a pager left open):
// the bridge waits for it no longer than its bound (2 s, well within the 15 s that systemd gives
// a stop before it kills), drops what the output has not taken and exits with status 0. The lines
// that the pipe took are whole.
TEST_F(OutputTest, AStopWithStandardOutputStalledEndsWithinTheBound) {
    // The bridge's own bound, and two seconds for a stop whose work takes milliseconds, on a
    // machine many times slower.
    constexpr auto kExitBound = 2s + 2s;
    std::vector<FrameClient> clients;
    fillThePipe(clients);
    if (HasFatalFailure())
        return;

    const auto start = std::chrono::steady_clock::now();
    bridge().sendSignal(SIGINT);
    // A guard as long as systemd's: a bridge that waits for its output does not end before it.
    const auto code = bridge().waitExitCode(15s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    EXPECT_EQ(code, 0) << "still running after 15 s";
    EXPECT_LE(took.count(), std::chrono::milliseconds(kExitBound).count()) << "ms to exit";
    const std::string out = bridge().readStdoutPipe("", 5s);
    const std::regex whole(testsupport::bridgeListeningLine(port) +
                           "Memory window: 524288 bytes at 0x40000000 of " + rig.device() + "\n" +
                           "(Client connected: 127\\.0\\.0\\.1:[0-9]+\n)+");
    EXPECT_TRUE(std::regex_match(out, whole))
        << out.substr(out.size() > 400 ? out.size() - 400 : 0);
}

// A reader of the output that goes away (a logger that exits) costs the lines written after it,
// nothing else: the bridge goes on serving and stops in order.
TEST_F(OutputTest, AVanishedReaderOfTheOutputDoesNotEndTheBridge) {
    bridge().closeStdoutPipe();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        FrameClient client;
        ASSERT_TRUE(client.connect(port));
        const testsupport::Words request = {0x200000f0u, static_cast<std::uint32_t>(i), 7};
        ASSERT_TRUE(client.sendFrame(request));
        EXPECT_EQ(client.receiveFrame(5s), request);
    }
    EXPECT_TRUE(bridge().running());
    bridge().sendSignal(SIGINT);
    EXPECT_EQ(bridge().waitExitCode(10s), 0);
    // Each client's close ends its connection; nothing else goes wrong.
    EXPECT_TRUE(std::regex_match(bridge().stderrText(),
                                 std::regex("(Error handling client on socket [0-9]+\n)*")))
        << bridge().stderrText();
}

}  // namespace

/*
 * Starts an echo simulator with a bridge over it and checks the bridge from outside, by its
 * replies, exit status, output and process figures. A test starts the pair first and applies its
 * load between the checks. The clean stop comes last, since it ends the process that the other
 * checks need running.
 */
#include "ReliabilityFixture.h"

#include <cstdlib>
#include <random>

namespace reliability {

using namespace std::chrono_literals;

void ReliabilityTest::startEchoBridge(const std::vector<std::string>& bridgeOptions) {
    rig.startSimulator();
    rig.startBridge(bridgeOptions);
}

void ReliabilityTest::expectServed(const std::string& when) {
    SCOPED_TRACE(when);
    FrameClient client;
    ASSERT_TRUE(client.connect(rig.port(), guard(5s)));
    std::mt19937 random(7);
    std::vector<Words> requests = {Words{0x1}, Words(350, 0x2), Words(2048, 0x3)};
    for (int i = 0; i < 4; ++i)
        requests.push_back(randomRequest(random, 2048));
    const Exchange exchange = exchangePipelined(client.fd(), requests, guard(10s));
    EXPECT_TRUE(exchange.verified()) << exchange.detail << "\n" << rig.diagnostics();
}

milliseconds ReliabilityTest::expectCleanStop(milliseconds limit) {
    // The wait is the larger of the two, so a limit of 1 s is judged by the elapsed time below and
    // not by the wait running out.
    const ExitResult result = rig.interruptBridge(std::max(limit, guard(10s)));
    EXPECT_EQ(result.code, std::optional<int>(0)) << rig.diagnostics();
    if (!emulated()) {
        EXPECT_LE(result.elapsed, limit) << "from SIGINT to exit";
    }
    EXPECT_NE(rig.bridge().stdoutText().find("Server stopped.\n"), std::string::npos);
    EXPECT_FALSE(hasSanitizerReport(rig.bridge().stderrText())) << rig.diagnostics();
    return result.elapsed;
}

void ReliabilityTest::expectBackToIdle(const ProcessStats& idle) {
    // A sanitizer or an emulator may start a thread of its own after the idle figures were taken.
    ProcessStats now;
    // Threads and descriptors may go a while after the clients do, so the figures are polled; now
    // keeps the last sample for the failure message.
    const bool idleAgain = testsupport::eventually(
        [&] {
            now = rig.bridgeStats();
            return now.threads <= idle.threads + runtimeThreads() &&
                   now.descriptors <= idle.descriptors;
        },
        guard(10s));
    EXPECT_TRUE(idleAgain) << "threads " << now.threads << " (idle " << idle.threads
                           << "), descriptors " << now.descriptors << " (idle " << idle.descriptors
                           << "):\n"
                           << descriptorsOf(rig.bridge().pid());
}

void ReliabilityTest::TearDown() {
    // GoogleTest runs TearDown even when SetUp skipped the test before a simulator was started.
    if (rig.hasSimulator()) {
        EXPECT_FALSE(hasSanitizerReport(rig.simulator().stderrText())) << rig.diagnostics();
    }
}

int ReliabilityTest::secondsFromEnvironment(const char* name, int fallback) {
    const char* text = std::getenv(name);
    // atoi gives 0 for text that is no number, which yields fallback, as does a value above 3600:
    // 7200 is not cut down to 3600.
    const int seconds = text ? std::atoi(text) : fallback;
    return seconds > 0 && seconds <= 3600 ? seconds : fallback;
}

}  // namespace reliability

// SIGINT under load: the bridge must say "Server stopped." and exit with status 0 within 1 s,
// whatever its clients are doing, and no client thread may touch the window after it is released
// (a sanitizer build reports such a touch, and the check of standard error fails the test).

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <thread>
#include <vector>

#include "ReliabilityFixture.h"

namespace reliability {
namespace {

using namespace std::chrono_literals;

constexpr int kBusyClients = 8;
// A request not taken for this long: the bridge is blocked sending a reply (the fallback when
// /proc does not show the bridge's system calls).
constexpr milliseconds kStallNoticed{100};
// A bridge thread seen inside send() this many times in a row, this far apart, is blocked there.
constexpr int kBlockedSamples = 3;
constexpr milliseconds kSampleInterval{10};
// Where a thread whose reply send is blocked waits: in the send, or in the poll for room that a
// send with a stall limit makes between its non-blocking sends.
const std::vector<long> kReplySendCalls = {
    SYS_sendto,
#ifdef SYS_poll
    SYS_poll,
#endif
    SYS_ppoll,
};
// Replies each busy client has had before the interrupt, so that all of them are in full swing.
constexpr std::uint64_t kRepliesBeforeInterrupt = 3;

struct Workload {
    const char* name;
    std::size_t largestRequest;
    std::size_t depth;
};

void PrintTo(const Workload& workload, std::ostream* out) {
    *out << workload.name;
}

class ShutdownUnderLoadTest : public ReliabilityTest,
                              public ::testing::WithParamInterface<Workload> {
  protected:
    void SetUp() override { startEchoBridge(); }

    // Runs requests until the bridge ends the connection; a wrong reply is recorded.
    void busyClient(int id) {
        FrameClient client;
        if (!client.connect(rig.port(), guard(5s))) {
            wrong.store(true);
            return;
        }
        std::mt19937 random(static_cast<std::uint32_t>(1000 + id));
        while (!stop.load()) {
            std::vector<Words> batch;
            for (std::size_t i = 0; i < GetParam().depth; ++i)
                batch.push_back(randomRequest(random, GetParam().largestRequest));
            const Exchange exchange = exchangePipelined(client.fd(), batch, guard(5s));
            if (exchange.outcome == Exchange::kWrongReply ||
                (exchange.outcome == Exchange::kTimedOut && rig.bridge().running())) {
                wrong.store(true);
                detail = exchange.detail;
                return;
            }
            if (!exchange.verified())
                return;
            replies[id] += batch.size();
        }
    }

    bool allBusy() const {
        for (const auto& count : replies) {
            if (count.load() < kRepliesBeforeInterrupt)
                return false;
        }
        return true;
    }

    std::atomic<std::uint64_t> replies[kBusyClients] = {};
    std::atomic<bool> stop{false};
    std::atomic<bool> wrong{false};
    std::string detail;
};

TEST_P(ShutdownUnderLoadTest, InterruptWhileClientsAreBusyStopsWithinOneSecond) {
    std::vector<std::thread> clients;
    for (int id = 0; id < kBusyClients; ++id)
        clients.emplace_back([this, id] { busyClient(id); });
    const bool busy =
        testsupport::eventually([&] { return allBusy() || wrong.load(); }, guard(10s));

    const milliseconds took = expectCleanStop(kShutdownBound);
    stop.store(true);
    for (auto& client : clients)
        client.join();
    ASSERT_TRUE(busy) << "the clients never all got going";
    EXPECT_FALSE(wrong.load()) << detail;
    reportFigure(std::string("shutdown_busy_") + GetParam().name, static_cast<double>(took.count()),
                 "ms");
}

INSTANTIATE_TEST_SUITE_P(Workloads, ShutdownUnderLoadTest,
                         ::testing::Values(Workload{"small_requests", 16, 1},
                                           Workload{"large_requests", 2048, 1},
                                           Workload{"pipelined_16_deep", 2048, 16}),
                         [](const auto& tested) { return std::string(tested.param.name); });

// Opens count connections (a multiple of 200) to port in bursts of 200 into connections.
void openInBursts(int port, int count, std::vector<Descriptor>& connections) {
    for (int round = 0; round < count / 200; ++round) {
        std::vector<Descriptor> some = connectBurst(port, 200, milliseconds(10s) * slowdown());
        ASSERT_EQ(some.size(), 200u);
        for (auto& connection : some)
            connections.push_back(std::move(connection));
    }
}

class ShutdownTest : public ReliabilityTest {
  protected:
    void SetUp() override { startEchoBridge(); }

    // Sends requests on descriptor as fast as it takes them and never reads, until a bridge
    // thread has stayed inside its send of a reply for a while (such a send takes microseconds
    // when the client reads).
    bool floodUntilAReplySendBlocks(int descriptor) {
        enlargeSendBuffer(descriptor);
        const std::string frames = testsupport::encodeFrame(Words(2048, 0x0BADF00Du));
        std::size_t at = 0;
        int blockedSamples = 0;
        auto nextSample = std::chrono::steady_clock::now();
        const auto deadline = nextSample + guard(10s);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd watch{descriptor, POLLOUT, 0};
            ::poll(&watch, 1, 2);
            const ssize_t sent = ::send(descriptor, frames.data() + at, frames.size() - at,
                                        MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && errno != EAGAIN)
                return false;
            if (sent > 0)
                at = (at + static_cast<std::size_t>(sent)) % frames.size();
            if (std::chrono::steady_clock::now() < nextSample)
                continue;
            nextSample += kSampleInterval;
            const auto sending = threadsInSystemCalls(rig.bridge().pid(), kReplySendCalls);
            if (!sending)
                return floodWithoutReading(descriptor, Words(2048, 0), 4096, kStallNoticed, 10s);
            blockedSamples = *sending > 0 ? blockedSamples + 1 : 0;
            if (blockedSamples == kBlockedSamples)
                return true;
        }
        return false;
    }
};

TEST_F(ShutdownTest, InterruptWhileAReplySendIsBlockedStopsWithinOneSecond) {
    const Descriptor stalled(connectWithSmallBuffers(rig.port()));
    ASSERT_GE(stalled.get(), 0);
    ASSERT_TRUE(floodUntilAReplySendBlocks(stalled.get())) << "no reply send ever blocked";

    const milliseconds took = expectCleanStop(kShutdownBound);
    reportFigure("shutdown_blocked_send", static_cast<double>(took.count()), "ms");
}

// So many connections that their threads cannot all leave within the bridge's drain at exit (a
// sanitizer build makes their way out slower still): the threads that are left must find nothing
// freed under them. A sanitizer build reports any such touch, and the check of standard error
// fails the test; a plain build must stop in order all the same.
class ShutdownWithThousandsOfConnectionsTest : public ReliabilityTest {
  protected:
    static constexpr int kConnections = 4000;

    void SetUp() override {
        // The test holds every connection, and the bridge, which inherits the limit, one thread
        // and one descriptor for each.
        if (!allowDescriptors(kConnections + 512))
            GTEST_SKIP() << "the descriptor limit cannot be raised to " << kConnections + 512;
        // More connections than the bridge serves by default, all from one address: the limits
        // are raised to fit them.
        const std::string most = std::to_string(kConnections + 16);
        startEchoBridge({"-c", most, "-s", most});
    }
};

TEST_F(ShutdownWithThousandsOfConnectionsTest, InterruptStopsInOrderWithEveryConnectionOpen) {
    std::vector<Descriptor> connections;
    ASSERT_NO_FATAL_FAILURE(openInBursts(rig.port(), kConnections, connections));
    ASSERT_TRUE(testsupport::eventually(
        [&] { return rig.connectionsReported() >= static_cast<std::size_t>(kConnections); },
        guard(60s)))
        << rig.connectionsReported() << " of " << kConnections << " accepted";
    expectServed("beside thousands of open connections");

    // The bridge waits up to 10 s for its client threads to leave: the bound is only a guard
    // above that. Their way out takes a fifth of a second, two on a machine four times slower.
    const milliseconds took = expectCleanStop(guard(20s));
    reportFigure("shutdown_open_connections", static_cast<double>(took.count()), "ms");
}

// A request for statistics while the bridge winds down, a thousand client threads still on their
// way out: the reports have stopped, and the signal must not end a process that stops in order.
class StatisticsDuringTheStopTest : public ReliabilityTest {
  protected:
    static constexpr int kConnections = 1000;

    void SetUp() override {
        if (!allowDescriptors(kConnections + 512))
            GTEST_SKIP() << "the descriptor limit cannot be raised to " << kConnections + 512;
        rig.startSimulator();
    }
};

TEST_F(StatisticsDuringTheStopTest, ARequestForStatisticsRightAfterTheStopNeverEndsTheBridge) {
    using std::chrono::microseconds;
    for (const microseconds delay : {500us, 2000us, 5000us, 10000us, 20000us}) {
        SCOPED_TRACE(std::to_string(delay.count()) + " us after SIGINT");
        const std::string most = std::to_string(kConnections + 16);
        rig.startBridge({"-c", most, "-s", most});
        std::vector<Descriptor> connections;
        ASSERT_NO_FATAL_FAILURE(openInBursts(rig.port(), kConnections, connections));
        ASSERT_TRUE(testsupport::eventually(
            [&] { return rig.connectionsReported() >= static_cast<std::size_t>(kConnections); },
            guard(30s)));
        rig.bridge().sendSignal(SIGINT);
        std::this_thread::sleep_for(delay);
        rig.bridge().sendSignal(SIGUSR1);
        // A guard above the 10 s that the bridge waits at most for its client threads.
        ASSERT_EQ(rig.bridge().waitExitCode(guard(20s)), 0) << rig.diagnostics();
        const std::string out = rig.bridge().stdoutText();
        EXPECT_EQ(out.substr(out.rfind('\n', out.size() - 2) + 1), "Server stopped.\n");
    }
}

}  // namespace
}  // namespace reliability

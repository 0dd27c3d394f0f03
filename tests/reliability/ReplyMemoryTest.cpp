// Memory that clients make the bridge spend beyond its sizing: replies that wait for readers who
// never read, and the storage of connections that wait for their next request. A reply beyond a
// first step comes out of the memory budget (-f) until the kernel has taken it, the kernel's
// buffers of each connection are bounded, and a connection that waits holds nothing of the budget.

#include <sys/syscall.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "ReliabilityFixture.h"

namespace reliability {
namespace {

using namespace std::chrono_literals;

constexpr int kNeverReaders = 1000;
constexpr double kBudgetMiB = 32;
// What the bridge's side of a connection may hold in the kernel: its send buffer (32 KiB) and its
// receive buffer (64 KiB), which the kernel doubles, and one segment beyond them.
constexpr long kKernelPerConnectionKiB = 2 * (32 + 64) + 64;
// Where a thread waits once it has nothing more to do: for a blocked send to move on (and the
// output's writer for its streams), or for its connection's next frame, after an empty frame for a
// request that found its reply wait over before the mailbox was free (a sanitized bridge takes
// long enough over each reply for that).
const std::vector<long> kSettledCalls = {
#ifdef SYS_poll
    SYS_poll,
#endif
    SYS_ppoll,
    SYS_recvfrom,
};

// Clients that send requests whose replies they never read, against firmware whose replies are
// large.
struct NeverReadCase {
    const char* name;
    std::vector<std::string> simulator;
    Words request;
    int requestsEach;  // enough replies to fill the kernel's buffers of the connection
    std::size_t replyWords;
    bool overBudget;  // 1,000 such replies take more than the budget
};

void PrintTo(const NeverReadCase& c, std::ostream* out) {
    *out << c.name;
}

class NeverReadRepliesTest : public ReliabilityTest,
                             public ::testing::WithParamInterface<NeverReadCase> {
  protected:
    void SetUp() override {
        if (!allowDescriptors(kNeverReaders + 512))
            GTEST_SKIP() << "the descriptor limit cannot be raised to " << kNeverReaders + 512;
    }

    // Opens count connections of kind in bursts and waits until the bridge serves them all.
    std::vector<Descriptor> connectAll(int count, const ConnectionKind& kind) {
        const std::size_t before = rig.connectionsReported();
        const int threadsBefore = rig.bridgeStats().threads;
        std::vector<Descriptor> connections;
        while (static_cast<int>(connections.size()) < count) {
            const int burst = std::min(100, count - static_cast<int>(connections.size()));
            for (auto& connection : connectBurst(rig.port(), burst, guard(10s), kind))
                connections.push_back(std::move(connection));
        }
        EXPECT_TRUE(testsupport::eventually(
            [&] {
                return rig.connectionsReported() >= before + static_cast<std::size_t>(count) &&
                       rig.bridgeStats().threads >= threadsBefore + count;
            },
            guard(30s)))
            << rig.connectionsReported() - before << " of " << count << " served";
        return connections;
    }
};

std::size_t closedByTheBridge(const std::vector<Descriptor>& connections) {
    std::size_t closed = 0;
    for (const Descriptor& connection : connections)
        closed += closedByPeer(connection.get()) ? 1 : 0;
    return closed;
}

// A thousand clients that never read their replies: the bridge holds their replies within the
// budget and the bounded buffers of the kernel (a client whose reply the budget cannot take is
// closed, with its line), and serves everyone else meanwhile. Without the budget and the bounds,
// replies of 16 KB cost 47 MiB and 200 MiB of the kernel's, and replies that claim 131,070 words
// 374 MiB and 1.77 GiB.
TEST_P(NeverReadRepliesTest, HoldNoMoreThanTheBudgetAndTheKernelsBoundedBuffers) {
    const NeverReadCase& c = GetParam();
    rig.startSimulator(c.simulator);
    const std::string most = std::to_string(kNeverReaders + 16);
    rig.startBridge({"-c", most, "-s", most});
    const ProcessStats idle = rig.bridgeStats();
    std::vector<Descriptor> clients = connectAll(kNeverReaders, {"127.0.0.1", true});
    const ProcessStats connected = rig.bridgeStats();
    const auto tcpBefore = tcpMemoryKiB();
    const auto socketsBefore = socketMemoryKiB(rig.port());

    const std::uint64_t sent =
        floodAllWithoutReading(clients, c.request, c.requestsEach, 500ms, guard(60s));
    // Settled: each connection is closed, or its thread waits for its blocked send to move on (or,
    // its requests all answered, for its next frame).
    const auto settled = [&] {
        const auto polling = threadsInSystemCalls(rig.bridge().pid(), kSettledCalls);
        return polling && static_cast<std::size_t>(*polling) + closedByTheBridge(clients) >=
                              static_cast<std::size_t>(kNeverReaders);
    };
    if (threadsInSystemCalls(rig.bridge().pid(), kSettledCalls)) {
        EXPECT_TRUE(testsupport::eventually(settled, guard(30s)))
            << closedByTheBridge(clients) << " closed\n"
            << rig.diagnostics();
    } else {
        std::this_thread::sleep_for(guard(2s));
    }
    const ProcessStats loaded = rig.bridgeStats();
    const auto tcpAfter = tcpMemoryKiB();
    const auto socketsAfter = socketMemoryKiB(rig.port());
    // Closed for the budget: a slow machine (an emulator) may take longer than the stall bound
    // (10 s) to get here, and the bridge then gives never-readers up whatever the budget says.
    const std::size_t closedByBridge = closedByTheBridge(clients);
    const std::uint64_t givenUp = rig.statistic("dropped_readers").value_or(0);
    const std::size_t closed =
        closedByBridge > givenUp ? closedByBridge - static_cast<std::size_t>(givenUp) : 0;

    const std::string row = c.name;
    const double rssGrowthMiB =
        static_cast<double>(loaded.residentKiB - connected.residentKiB) / 1024;
    reportFigure("requests_sent_" + row, static_cast<double>(sent), "requests");
    reportFigure("connections_closed_for_the_budget_" + row, static_cast<double>(closed),
                 "connections");
    reportFigure("rss_idle_connections_" + row, static_cast<double>(connected.residentKiB) / 1024,
                 "MiB");
    reportFigure("rss_growth_" + row, rssGrowthMiB, "MiB");
    if (tcpBefore && tcpAfter) {
        reportFigure("sockstat_tcp_growth_" + row,
                     static_cast<double>(*tcpAfter - *tcpBefore) / 1024, "MiB");
    }
    if (socketsBefore && socketsAfter) {
        reportFigure("bridge_sockets_growth_" + row,
                     static_cast<double>(*socketsAfter - *socketsBefore) / 1024, "MiB");
    }
    if (!sanitized() && !emulated()) {
        // The budget, what the allocator keeps of storage that threads gave back, and the first
        // step that each connection keeps for a reply outside the budget (8 KiB).
        EXPECT_LT(rssGrowthMiB, 2.5 * kBudgetMiB + 8 + kNeverReaders * 8.0 / 1024)
            << "resident memory growth";
        if (socketsBefore && socketsAfter) {
            EXPECT_LT(*socketsAfter - *socketsBefore, kNeverReaders * kKernelPerConnectionKiB)
                << "the kernel's memory for the bridge's sockets, KiB";
        }
    }
    if (c.overBudget) {
        EXPECT_GT(closed, 0u) << "every reply fit the budget: the test shows nothing";
        EXPECT_TRUE(rig.bridge().waitForStderr("Error handling client on socket ", guard(5s)));
    } else {
        EXPECT_EQ(closed, 0u) << rig.diagnostics();
        expectServed("beside a thousand clients that never read their replies");
    }
    clients.clear();
    expectBackToIdle(idle);
    // The budget is free again: a reply of that size finds room.
    FrameClient client;
    ASSERT_TRUE(client.connect(rig.port(), guard(5s)));
    ASSERT_TRUE(client.sendFrame(c.request));
    const auto reply = client.receiveFrame(guard(10s));
    ASSERT_TRUE(reply.has_value()) << rig.diagnostics();
    EXPECT_EQ(reply->size(), c.replyWords);
    client.close();
    expectCleanStop(guard(kShutdownBound));
}

INSTANTIATE_TEST_SUITE_P(
    Replies, NeverReadRepliesTest,
    ::testing::Values(
        // The largest reply of the simulator's default pages: twelve fill both sides' buffers.
        NeverReadCase{"of_16_kb", {"--mode", "echo"}, Words(4091, 0x16C0FFEEu), 12, 4091, false},
        // Firmware whose reply header claims 131,070 words: one reply fills them.
        NeverReadCase{"claiming_131070_words",
                      {"--mode", "echo", "--bad-reply-header"},
                      Words{0x1},
                      4,
                      131070,
                      true}),
    [](const auto& tested) { return std::string(tested.param.name); });

class IdleBudgetTest : public ReliabilityTest {};

// Firmware of 16,384-word pages, and 541 connections from 10 addresses that each sent a frame of
// 16,000 words, got its reply and now wait for their next request: they hold nothing of the
// budget, so that fresh frames of that size from anyone are served. (Connections that kept their
// last frame's storage held the whole 32 MiB, and every fresh frame that needed the budget ended
// its connection.)
TEST_F(IdleBudgetTest, IdleConnectionsFromFirmwareWithLargePagesHoldNoBudget) {
    constexpr int kIdle = 541;
    constexpr int kSources = 10;
    constexpr int kFresh = 5;
    const Words frame(16000, 0x1D1EF00Du);
    if (!allowDescriptors(kIdle + 512))
        GTEST_SKIP() << "the descriptor limit cannot be raised to " << kIdle + 512;
    rig.startSimulator({"--mode", "echo", "--words-per-page", "16384"});
    rig.startBridge();
    std::vector<Descriptor> idle;
    int served = 0;
    for (int n = 0; n < kIdle; ++n) {
        Descriptor connection(
            connectAs({"127.0.2." + std::to_string(1 + n % kSources)}, rig.port()));
        ASSERT_GE(connection.get(), 0) << n;
        served += exchangePipelined(connection.get(), {frame}, guard(5s)).verified() ? 1 : 0;
        idle.push_back(std::move(connection));
    }
    int freshServed = 0;
    for (int n = 0; n < kFresh; ++n) {
        const Descriptor connection(connectAs({"127.0.2.100"}, rig.port()));
        freshServed += connection.get() >= 0 &&
                               exchangePipelined(connection.get(), {frame}, guard(5s)).verified()
                           ? 1
                           : 0;
    }
    reportFigure("idle_connections_served", served, "connections");
    reportFigure("fresh_frames_served_beside_them", freshServed, "frames");
    EXPECT_EQ(served, kIdle);
    EXPECT_EQ(freshServed, kFresh);
    EXPECT_EQ(rig.statistic("client_errors"), std::optional<std::uint64_t>(0));
    idle.clear();
    expectCleanStop(guard(kShutdownBound));
}

}  // namespace
}  // namespace reliability

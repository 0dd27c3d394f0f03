// Connection load: a burst of clients connecting at once, and a thousand connections that stay
// idle. IPbus client software gives up connecting after 1 s by default, so the burst must be
// accepted within that; idle connections must cost little memory and keep no one else waiting.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include "ReliabilityFixture.h"
#include "TCPSocket.h"

namespace reliability {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kBurstClients = 300;
constexpr milliseconds kAcceptBound{1000};
constexpr int kIdleClients = 1000;
constexpr long kIdleResidentBoundKiB = 64 * 1024;
constexpr int kAnnouncingClients = 2000;
constexpr double kAnnouncedGrowthBoundMiB = 32;
constexpr int kMostClients = std::max(kIdleClients, kAnnouncingClients);
// Where a thread waits for the rest of a frame that has begun.
const std::vector<long> kFrameWaitCalls = {
#ifdef SYS_poll
    SYS_poll,
#endif
    SYS_ppoll,
};

class ConnectionLoadTest : public ReliabilityTest {
  protected:
    void SetUp() override {
        // The test holds every connection and the bridge, which inherits the limit, one thread
        // and one descriptor per connection.
        if (!allowDescriptors(kMostClients + 512))
            GTEST_SKIP() << "the descriptor limit cannot be raised to " << kMostClients + 512;
        // More connections than the bridge serves by default, all from one address: the limits
        // are raised to fit them.
        const std::string most = std::to_string(kMostClients + 16);
        startEchoBridge({"-c", most, "-s", most});
        idle = rig.bridgeStats();
    }

    // Waits until the bridge has reported count more connections than before; returns false on
    // time-out.
    bool waitForConnections(std::size_t before, int count, milliseconds limit) {
        return testsupport::eventually(
            [&] { return rig.connectionsReported() >= before + static_cast<std::size_t>(count); },
            limit);
    }

    // Every connection gets an echo reply to a request of its own.
    void expectEachServed(const std::vector<Descriptor>& connections) {
        for (std::size_t i = 0; i < connections.size(); ++i) {
            const Words request = {0xB0000000u | static_cast<std::uint32_t>(i), 0x5EED};
            const Exchange exchange = exchangePipelined(connections[i].get(), {request}, guard(5s));
            ASSERT_TRUE(exchange.verified()) << "connection " << i << ": " << exchange.detail;
        }
    }

    ProcessStats idle;
};

// How long a burst of connections takes, from the first connect, until all are connected and
// until all are accepted.
struct BurstTimes {
    double connectedMs = 0;
    double acceptedMs = 0;
};

// The burst against a listener of the test's own with the bridge's backlog, whose thread accepts
// each connection and starts a thread that waits for its first byte, as the bridge does: what
// this machine takes now for the same work.
BurstTimes baselineBurst(int count, milliseconds limit) {
    const Descriptor listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0: the kernel's pick, which no connection takes for itself while it is bound.
    socklen_t length = sizeof address;
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), SOMAXCONN) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ADD_FAILURE() << "no listener for the baseline";
        return {};
    }
    std::atomic<int> accepted{0};
    std::thread acceptor([&] {
        std::vector<std::thread> served;
        for (int i = 0; i < count; ++i) {
            const int connection = ::accept(listener.get(), nullptr, nullptr);
            if (connection < 0)
                break;
            served.emplace_back([connection] {
                char byte = 0;
                ::recv(connection, &byte, 1, 0);
                ::close(connection);
            });
            ++accepted;
        }
        for (std::thread& thread : served)
            thread.join();
    });
    BurstTimes times;
    const auto start = Clock::now();
    std::vector<Descriptor> burst = connectBurst(ntohs(address.sin_port), count, limit);
    times.connectedMs = millisecondsSince(start);
    testsupport::eventually([&] { return accepted.load() >= count; }, limit);
    times.acceptedMs = millisecondsSince(start);
    // Ends the accept, should a connection be missing, and then every served thread.
    ::shutdown(listener.get(), SHUT_RDWR);
    burst.clear();
    acceptor.join();
    return times;
}

TEST_F(ConnectionLoadTest, BurstOfClientsIsAcceptedWithinOneSecond) {
    const BurstTimes machine = baselineBurst(kBurstClients, guard(10s));
    const std::size_t before = rig.connectionsReported();
    const auto start = Clock::now();
    std::vector<Descriptor> burst = connectBurst(rig.port(), kBurstClients, guard(10s));
    const double connectedMs = millisecondsSince(start);
    ASSERT_EQ(burst.size(), static_cast<std::size_t>(kBurstClients));
    ASSERT_TRUE(waitForConnections(before, kBurstClients, guard(10s)))
        << rig.connectionsReported() - before << " of " << kBurstClients << " accepted";
    const double acceptedMs = millisecondsSince(start);

    reportFigure("burst_clients", kBurstClients, "connections");
    reportFigure("burst_all_connected", connectedMs, "ms");
    reportFigure("burst_all_accepted", acceptedMs, "ms");
    reportFigure("burst_baseline_all_connected", machine.connectedMs, "ms");
    reportFigure("burst_baseline_all_accepted", machine.acceptedMs, "ms");
    // Sanitizers make starting a thread (one per connection) many times slower: the bound is the
    // plain build's, the figure is reported for every build. It is the clients' second, or on a
    // machine so loaded that the same burst against the test's own listener takes more than a
    // quarter of that, four times what that burst took.
    if (!sanitized() && !emulated()) {
        EXPECT_LE(connectedMs, std::max(1.0 * kAcceptBound.count(), 4 * machine.connectedMs))
            << "connect() of the whole burst";
        EXPECT_LE(acceptedMs, std::max(1.0 * kAcceptBound.count(), 4 * machine.acceptedMs))
            << "accept of the whole burst by the bridge";
    }

    expectEachServed(burst);
    // Shutting down under load is the shutdown tests' matter: this one ends idle.
    burst.clear();
    expectBackToIdle(idle);
    expectCleanStop(guard(kShutdownBound));
}

TEST_F(ConnectionLoadTest, ThousandIdleConnectionsCostLittleAndKeepNoOneWaiting) {
    const std::size_t before = rig.connectionsReported();
    std::vector<Descriptor> idleClients;
    for (int round = 0; round < kIdleClients / 100; ++round) {
        std::vector<Descriptor> some = connectBurst(rig.port(), 100, guard(10s));
        ASSERT_EQ(some.size(), 100u);
        for (auto& connection : some)
            idleClients.push_back(std::move(connection));
    }
    ASSERT_TRUE(waitForConnections(before, kIdleClients, guard(30s)));
    // Each connection's thread is running (and has touched its stack) once the count is reached.
    ASSERT_TRUE(testsupport::eventually(
        [&] { return rig.bridgeStats().threads >= idle.threads + kIdleClients; }, guard(30s)));
    const ProcessStats loaded = rig.bridgeStats();
    reportFigure("idle_connections", kIdleClients, "connections");
    reportFigure("idle_rss", static_cast<double>(loaded.residentKiB) / 1024, "MiB");
    reportFigure("idle_rss_before", static_cast<double>(idle.residentKiB) / 1024, "MiB");
    reportFigure("idle_threads", loaded.threads, "threads");
    if (!sanitized() && !emulated()) {
        EXPECT_LT(loaded.residentKiB, kIdleResidentBoundKiB) << "resident memory";
    }

    expectServed("beside a thousand idle connections");
    // The idle ones are served too, first, middle and last.
    for (std::size_t i : {std::size_t{0}, idleClients.size() / 2, idleClients.size() - 1}) {
        const Exchange exchange =
            exchangePipelined(idleClients[i].get(), {Words{0x1D1E, std::uint32_t(i)}}, guard(5s));
        EXPECT_TRUE(exchange.verified()) << "idle connection " << i << ": " << exchange.detail;
    }

    idleClients.clear();
    expectBackToIdle(idle);
    expectCleanStop(guard(kShutdownBound));
}

// A count is a promise of bytes, not bytes: connections that announce the largest frame and send
// nothing more must cost about what idle ones do, not a frame's storage each.
TEST_F(ConnectionLoadTest, AnnouncedFramesCostNoMoreThanTheBytesThatArrived) {
    const std::size_t before = rig.connectionsReported();
    std::vector<Descriptor> clients;
    for (int round = 0; round < kAnnouncingClients / 100; ++round) {
        std::vector<Descriptor> some = connectBurst(rig.port(), 100, guard(10s));
        ASSERT_EQ(some.size(), 100u);
        for (auto& connection : some)
            clients.push_back(std::move(connection));
    }
    ASSERT_TRUE(waitForConnections(before, kAnnouncingClients, guard(30s)));
    ASSERT_TRUE(testsupport::eventually(
        [&] { return rig.bridgeStats().threads >= idle.threads + kAnnouncingClients; },
        guard(30s)));
    const ProcessStats connected = rig.bridgeStats();

    const std::string count = testsupport::bigEndianCount(262144);
    for (const Descriptor& connection : clients)
        ASSERT_EQ(::send(connection.get(), count.data(), count.size(), MSG_NOSIGNAL), 4);
    // Each thread takes its storage as soon as the count is in, and then waits for the rest of
    // the frame with the frame bound: in a poll, where before the count it waited in a receive.
    // Where /proc does not show that, they are given time instead.
    const auto waitingForPayloads = [&] {
        return threadsInSystemCalls(rig.bridge().pid(), kFrameWaitCalls);
    };
    if (waitingForPayloads()) {
        EXPECT_TRUE(testsupport::eventually(
            [&] { return waitingForPayloads().value_or(0) >= kAnnouncingClients; }, guard(10s)))
            << waitingForPayloads().value_or(0) << " of " << kAnnouncingClients
            << " threads wait for a payload";
    } else {
        std::this_thread::sleep_for(guard(500ms));
    }
    const ProcessStats announced = rig.bridgeStats();

    const double growthMiB =
        static_cast<double>(announced.residentKiB - connected.residentKiB) / 1024;
    reportFigure("announcing_connections", kAnnouncingClients, "connections");
    reportFigure("rss_idle_connections", static_cast<double>(connected.residentKiB) / 1024, "MiB");
    reportFigure("rss_after_announcing_262144_bytes",
                 static_cast<double>(announced.residentKiB) / 1024, "MiB");
    reportFigure("rss_growth_per_announcing_connection", growthMiB * 1024 / kAnnouncingClients,
                 "KiB");
    if (!sanitized() && !emulated()) {
        // A frame's storage for each would be 512 MiB; a first step for each is a few MiB.
        EXPECT_LT(growthMiB, kAnnouncedGrowthBoundMiB) << "resident memory growth";
    }

    expectServed("beside connections that announced frames");
    clients.clear();
    expectBackToIdle(idle);
    expectCleanStop(guard(kShutdownBound));
}

// The most memory the process has held resident (VmHWM), in KiB; -1 when /proc does not tell.
long peakResidentKiB(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

// Sends each connection all but the last byte of the largest frame, round robin without blocking,
// until every one has its bytes or has been ended, or limit passes. Returns the bytes sent.
std::uint64_t sendAllButTheLastByte(const std::vector<Descriptor>& connections,
                                    milliseconds limit) {
    const std::string frame = testsupport::bigEndianCount(TCPSocket::kMaxFrameBytes) +
                              std::string(TCPSocket::kMaxFrameBytes - 1, '\x5A');
    std::vector<std::size_t> sent(connections.size(), 0);
    std::uint64_t total = 0;
    const auto deadline = Clock::now() + limit;
    for (bool busy = true; busy && Clock::now() < deadline;) {
        busy = false;
        for (std::size_t i = 0; i < connections.size(); ++i) {
            if (sent[i] == frame.size())
                continue;
            const ssize_t n = ::send(connections[i].get(), frame.data() + sent[i],
                                     frame.size() - sent[i], MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent[i] += static_cast<std::size_t>(n);
                total += static_cast<std::uint64_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                sent[i] = frame.size();  // ended by the bridge
            }
            busy = busy || sent[i] < frame.size();
        }
    }
    return total;
}

// A thousand connections that each send all but the last byte of the largest frame: the storage of
// their frames beyond a first step each comes out of the budget (32 MiB by default), so that the
// bridge's memory stays within its sizing. Connections whose frames find the budget taken end;
// everyone else is served.
TEST_F(ConnectionLoadTest, UnfinishedFramesTakeNoMoreMemoryThanTheBudget) {
    constexpr int kClients = 1000;
    constexpr double kBudgetMiB = 32;
    const std::size_t before = rig.connectionsReported();
    std::vector<Descriptor> clients;
    for (int round = 0; round < kClients / 100; ++round) {
        std::vector<Descriptor> some = connectBurst(rig.port(), 100, guard(10s));
        ASSERT_EQ(some.size(), 100u);
        for (auto& connection : some)
            clients.push_back(std::move(connection));
    }
    ASSERT_TRUE(waitForConnections(before, kClients, guard(30s)));
    ASSERT_TRUE(testsupport::eventually(
        [&] { return rig.bridgeStats().threads >= idle.threads + kClients; }, guard(30s)));
    const long peakBefore = peakResidentKiB(rig.bridge().pid());

    // Within the frame bound (2 s), after which every unfinished frame ends its connection.
    const std::uint64_t sent = sendAllButTheLastByte(clients, 1500ms);
    const long peak = peakResidentKiB(rig.bridge().pid());
    const double growthMiB = static_cast<double>(peak - peakBefore) / 1024;
    reportFigure("unfinished_frames_bytes_sent", static_cast<double>(sent), "bytes");
    reportFigure("unfinished_frames_peak_rss_before", static_cast<double>(peakBefore) / 1024,
                 "MiB");
    reportFigure("unfinished_frames_peak_rss_growth", growthMiB, "MiB");
    EXPECT_GT(sent, static_cast<std::uint64_t>(kBudgetMiB * 1024 * 1024)) << "too little sent";
    if (!sanitized() && !emulated()) {
        // The budget, what the allocator keeps of storage that threads gave back (measured: up to
        // nine tenths of the budget more), and the bookkeeping of a thousand connections. Without
        // the budget: 292 MiB.
        EXPECT_LT(growthMiB, 2.5 * kBudgetMiB + 8) << "peak resident memory growth";
    }

    // Frames that fit a connection's first step take nothing from the budget: IPbus packets of
    // the usual size are served while the budget is taken. A larger frame may find it taken until
    // the unfinished frames have ended.
    {
        SCOPED_TRACE("small frames beside connections that sent all but the last byte of a frame");
        FrameClient client;
        ASSERT_TRUE(client.connect(rig.port(), guard(5s)));
        const std::vector<Words> small = {Words{0x1}, Words(350, 0x2), Words(500, 0x3)};
        const Exchange exchange = exchangePipelined(client.fd(), small, guard(10s));
        EXPECT_TRUE(exchange.verified()) << exchange.detail << "\n" << rig.diagnostics();
    }
    clients.clear();
    expectBackToIdle(idle);
    expectServed("once the connections with unfinished frames have gone");
    expectCleanStop(guard(kShutdownBound));
}

// The bridge under the descriptor limits that a shell (ulimit -n) or a service manager gives it,
// with the default connection limit of 1,024: it raises its soft limit as far as the hard one
// allows and lowers its connection limit to whatever still does not fit, so that a client beyond
// that is refused at once instead of being taken in by the kernel and never heard.
class DescriptorLimitTest : public ReliabilityTest {
  protected:
    static constexpr int kDefaultLimit = 1024;

    void SetUp() override {
        if (!allowDescriptors(2 * kDefaultLimit + 512))
            GTEST_SKIP() << "the descriptor limit cannot be raised to " << 2 * kDefaultLimit + 512;
        rig.startSimulator();
    }

    // Starts the bridge with the descriptor limits soft:hard and waits until it listens; all the
    // test's clients come from one address, which may take every place.
    void startLimitedBridge(const std::string& limits) {
        const auto argvFor = [&](int port) {
            std::vector<std::string> argv = {"prlimit", "--nofile=" + limits, "--"};
            const auto emulator = testsupport::emulatorWords();
            argv.insert(argv.end(), emulator.begin(), emulator.end());
            const auto bridge = testsupport::bridgeArgv(rig.devicePath(), BridgeRig::kAddressHex);
            for (const std::string& word : bridge(port))
                argv.push_back(word);
            argv.insert(argv.end(), {"-s", "65536"});
            return argv;
        };
        limited = testsupport::startListening(argvFor, testsupport::bridgeListeningLine, guard(10s),
                                              ChildProcess::Run::onHost);
    }

    ChildProcess& bridge() { return *limited.process; }

    // Opens count connections, in bursts, and waits until the bridge has announced them all.
    std::vector<Descriptor> connectAll(int count) {
        std::vector<Descriptor> connections;
        while (static_cast<int>(connections.size()) < count) {
            const int burst = std::min(100, count - static_cast<int>(connections.size()));
            for (auto& connection : connectBurst(limited.port, burst, guard(10s)))
                connections.push_back(std::move(connection));
        }
        EXPECT_TRUE(testsupport::eventually(
            [&] {
                return occurrences(bridge().stdoutText(), "Client connected: ") ==
                       static_cast<std::size_t>(count);
            },
            guard(30s)))
            << occurrences(bridge().stdoutText(), "Client connected: ") << " of " << count
            << " announced\n"
            << bridge().stderrText().substr(0, 500);
        return connections;
    }

    // Each of connections gets the echo of a request of its own.
    static void expectEveryOneServed(const std::vector<Descriptor>& connections) {
        for (std::size_t i = 0; i < connections.size(); ++i) {
            const Words request = {0xFD000000u | static_cast<std::uint32_t>(i)};
            const Exchange exchange = exchangePipelined(connections[i].get(), {request}, guard(5s));
            ASSERT_TRUE(exchange.verified()) << "connection " << i << ": " << exchange.detail;
        }
    }

    void expectStopInOrder() {
        bridge().sendSignal(SIGINT);
        EXPECT_EQ(bridge().waitExitCode(guard(10s)), 0) << bridge().stderrText();
        EXPECT_FALSE(hasSanitizerReport(bridge().stderrText())) << bridge().stderrText();
    }

    testsupport::Listening limited;
};

TEST_F(DescriptorLimitTest, UnderAHardLimitOf1024EveryClientBeyondTheFitIsRefusedAtOnce) {
    startLimitedBridge("1024:1024");
    constexpr int kFits = kDefaultLimit - 32;
    const std::string fits = std::to_string(kFits);
    EXPECT_NE(bridge().stdoutText().find("Connection limit lowered from 1024 to " + fits +
                                         " to fit the descriptor limit of 1024\n"),
              std::string::npos)
        << bridge().stdoutText();
    const std::vector<Descriptor> connections = connectAll(kFits);
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        FrameClient beyond;
        ASSERT_TRUE(beyond.connect(limited.port, guard(5s)));
        EXPECT_TRUE(beyond.waitClosed(guard(2s))) << "a client beyond the fit was left waiting";
    }
    // Each within a second of the first has its line or its place in the count that follows.
    const std::regex refusals(
        "Refused (connection|([0-9]+) more connections?) from 127\\.0\\.0\\.1"
        "[:0-9]*( within 1 s)?: connection limit of " +
        fits + " reached\n");
    std::size_t refused = 0;
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            const std::string errors = bridge().stderrText();
            refused = 0;
            for (std::sregex_iterator line(errors.begin(), errors.end(), refusals), end;
                 line != end; ++line)
                refused += (*line)[2].matched ? std::stoul((*line)[2]) : 1;
            return refused == 20;
        },
        guard(5s)))
        << refused << " refusals in:\n"
        << bridge().stderrText();
    expectEveryOneServed(connections);
    expectStopInOrder();
}

TEST_F(DescriptorLimitTest, UnderASoftLimitOf1024TheDefaultConnectionLimitIsServedWhole) {
    startLimitedBridge("1024:8192");
    EXPECT_EQ(bridge().stdoutText().find("Connection limit lowered"), std::string::npos)
        << bridge().stdoutText();
    const std::vector<Descriptor> connections = connectAll(kDefaultLimit);
    expectEveryOneServed(connections);
    expectStopInOrder();
}

}  // namespace
}  // namespace reliability

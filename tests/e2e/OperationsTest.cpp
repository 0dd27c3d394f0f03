// Running the bridge on a lab network: the operator's options, signals and lines, end to end on
// mailbox-bridge over a memory file served by mailbox-sim, with clients on loopback. Clients
// "from elsewhere" connect from 127.0.0.2, which is loopback too but another address.
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "SimAndBridge.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::FrameClient;
using testsupport::Words;
using Clock = std::chrono::steady_clock;

int countOf(const std::string& text, const std::string& needle) {
    int count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

// A plain TCP connection from a chosen loopback address, for clients the bridge should tell
// apart by their address.
class LoopbackConnection {
  public:
    LoopbackConnection(const char* from, const char* to, int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &source.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, to, &target.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
        connectError_ = connected_ ? 0 : errno;
    }
    ~LoopbackConnection() { ::close(fd_); }
    LoopbackConnection(const LoopbackConnection&) = delete;
    LoopbackConnection& operator=(const LoopbackConnection&) = delete;

    bool connected() const { return connected_; }
    int connectError() const { return connectError_; }
    int localPort() const {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
        return ntohs(local.sin_port);
    }
    // True when the peer closes within timeout.
    bool waitClosed(std::chrono::milliseconds timeout) const {
        pollfd readable{fd_, POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(timeout.count())) != 1)
            return false;
        char byte;
        return ::recv(fd_, &byte, 1, 0) <= 0;
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
    int connectError_ = 0;
};

int localPortOf(const FrameClient& client) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
}

// The value of one line of a /proc status file ("Uid:", "Groups:", ...), blanks collapsed.
std::string statusField(const std::string& path, const std::string& name) {
    std::ifstream status(path);
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, name.size() + 1, name + ":") != 0)
            continue;
        std::istringstream words(line.substr(name.size() + 1));
        std::string value;
        for (std::string word; words >> word;)
            value += (value.empty() ? "" : " ") + word;
        return value;
    }
    return "";
}

// The kernel's timer of the TCP connection from local port to remote port (/proc/net/tcp):
// {timer kind, seconds until it fires}; kind 2 is the keepalive timer. Nothing when absent.
std::optional<std::pair<int, double>> connectionTimer(int localPort, int remotePort) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer;
        fields >> slot >> local >> remote >> state >> queues >> timer;
        const int localP = std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
        const int remoteP = std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16);
        if (localP != localPort || remoteP != remotePort)
            continue;
        const int kind = std::stoi(timer.substr(0, timer.find(':')), nullptr, 16);
        const long ticks = std::stol(timer.substr(timer.find(':') + 1), nullptr, 16);
        return std::make_pair(
            kind, static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)));
    }
    return std::nullopt;
}

// The simulator in echo mode on a memory file, and a bridge over it with the options a test
// gives; the bridge is stopped with SIGINT at the end unless the test stopped it.
class OperationsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        rig.startSimulator({"--mode", "echo"});
        file = rig.device();
    }

    // Starts the bridge with options on a test port (another one if that is taken) and waits
    // until it serves.
    void startBridge(const std::vector<std::string>& options = {}) {
        rig.startBridge(10s, ChildProcess::Stdout::toFile, options);
        port = rig.port();
        bridge = &rig.bridge();
        ASSERT_TRUE(bridge->waitForStdout(serving(), 10s)) << rig.output();
    }

    void TearDown() override {
        if (!bridge || !bridge->running())
            return;
        bridge->sendSignal(SIGINT);
        EXPECT_EQ(bridge->waitExitCode(10s), 0) << bridge->stderrText();
    }

    std::string servingOn(int onPort) const {
        return testsupport::bridgeListeningLine(onPort) +
               "Memory window: 524288 bytes at 0x40000000 of " + file + "\n";
    }
    std::string serving() const { return servingOn(port); }

    // The command line of a bridge on a fresh test port over this test's file that switches to
    // user, run by wrapper (a program that sets limits or takes capabilities away, then runs the
    // rest of its command line), which runs on the host even when the bridge is emulated.
    std::vector<std::string> wrappedBridgeArgv(std::vector<std::string> wrapper,
                                               const std::string& user) {
        port = testsupport::freeTcpPort();
        const auto emulator = testsupport::emulatorWords();
        wrapper.insert(wrapper.end(), emulator.begin(), emulator.end());
        for (const std::string& word :
             {testsupport::bridgePath(), std::string("-p"), std::to_string(port), std::string("-m"),
              std::string("40000000"), std::string("-d"), file, std::string("-u"), user}) {
            wrapper.push_back(word);
        }
        return wrapper;
    }

    // One echo request and its reply on client.
    static void expectEcho(FrameClient& client, const Words& request) {
        ASSERT_TRUE(client.sendFrame(request));
        const auto reply = client.receiveFrame(5s);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(*reply, request);
    }

    FrameClient connectServed(const Words& request) {
        FrameClient client;
        EXPECT_TRUE(client.connect(port));
        expectEcho(client, request);
        return client;
    }

    // Asks for the statistics line and returns the newest one once it is there.
    std::string statisticsLine() {
        const auto line = testsupport::askForStatistics(*bridge, 5s);
        EXPECT_TRUE(line.has_value()) << "no statistics line";
        return line.value_or("");
    }

    // Waits until the statistics show count open connections.
    bool waitForOpenConnections(int count) {
        const std::string field = "connections=" + std::to_string(count) + " ";
        return testsupport::eventually(
            [&] { return statisticsLine().find(field) != std::string::npos; }, 5s);
    }

    testsupport::SimAndBridge rig;
    std::string file;
    ChildProcess* bridge = nullptr;
    int port = 0;
};

TEST(OperationsCommandLine, HelpIsTheWholeUsageOnStandardOutput) {
    const std::string help =
        "Usage: " + testsupport::bridgePath() +
        " -p <port> -m <memory_address> [options]\n"
        "  -p <port>                TCP port to listen on, 1 to 65535 (required)\n"
        "  -m <memory_address>      physical address of the mailbox, hexadecimal, page aligned "
        "(required)\n"
        "  -d <memory device>       the device to map (default /dev/mem)\n"
        "  -b <IPv4 address>        listen on this address only (default: every IPv4 interface)\n"
        "  -a <address>[/<prefix>]  serve only clients in this network; repeatable (default: "
        "everyone)\n"
        "  -c <count>               serve at most this many connections at once (default 1024)\n"
        "  -s <count>               serve at most this many from one address (default 64, at most "
        "half of -c)\n"
        "  -f <MiB>                 memory for large requests, all connections together (default "
        "32)\n"
        "  -u <user>                run as this user once the mailbox is mapped and the port "
        "bound\n"
        "  -t <milliseconds>        wait this long for a reply, then send an empty one (default "
        "500)\n"
        "  -l <milliseconds>        after a time-out, wait this long for its late reply (default "
        "2000)\n"
        "  -r <page|exact>          mailbox reads: whole pages (default), or only the words "
        "needed\n"
        "  -k <off|ipbus>           send only replies whose IPbus headers fit their request "
        "(default off)\n"
        "  -U <port>                also serve IPbus over UDP on this port, 1 to 65535 (default: "
        "off)\n"
        "  -v                       trace packets, mailbox words and timings on standard output\n"
        "  -h, --help               show this help and exit\n"
        "  --version                show the version and exit\n"
        "SIGINT or SIGTERM stops the bridge in order; SIGUSR1 writes a line of statistics.\n";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-h"}, {"--help"}, {"-p", "5000", "-h"}, {"-v", "--help"}}) {
        SCOPED_TRACE(args.back());
        std::vector<std::string> argv = {testsupport::bridgePath()};
        argv.insert(argv.end(), args.begin(), args.end());
        ChildProcess bridge(argv);
        EXPECT_EQ(bridge.waitExitCode(10s), 0);
        EXPECT_EQ(bridge.stdoutText(), help);
        EXPECT_EQ(bridge.stderrText(), "");
    }
}

TEST(OperationsCommandLine, VersionNamesTheProjectVersionAndTheCommit) {
    ChildProcess bridge({testsupport::bridgePath(), "--version"});
    EXPECT_EQ(bridge.waitExitCode(10s), 0);
    EXPECT_TRUE(std::regex_match(
        bridge.stdoutText(),
        std::regex("mailbox-bridge " MBX_PROJECT_VERSION "( \\([0-9a-zA-Z.-]+\\))?\n")))
        << bridge.stdoutText();
    EXPECT_EQ(bridge.stderrText(), "");
}

TEST_F(OperationsTest, OnlyClientsFromAllowedNetworksAreServed) {
    startBridge({"-a", "10.0.0.0/8", "-a", "127.0.0.1/32"});
    LoopbackConnection stranger("127.0.0.2", "127.0.0.1", port);
    ASSERT_TRUE(stranger.connected());
    EXPECT_TRUE(stranger.waitClosed(5s));
    const std::string refused =
        "Refused connection from 127.0.0.2:" + std::to_string(stranger.localPort()) +
        ": not in an allowed network\n";
    ASSERT_TRUE(bridge->waitForStderr(refused, 5s)) << bridge->stderrText();

    FrameClient member = connectServed({0xA11, 0xED});
    EXPECT_EQ(bridge->stderrText(), refused);
    // The line is handed to the output before the client is served, and written by the output's
    // own thread: on a loaded machine it may come after the reply.
    EXPECT_TRUE(bridge->waitForStdout(
        "Client connected: 127.0.0.1:" + std::to_string(localPortOf(member)) + "\n", 5s))
        << bridge->stdoutText();
    EXPECT_EQ(countOf(bridge->stdoutText(), "Client connected: "), 1);
    EXPECT_NE(statisticsLine().find(" accepted=1 refused=1 "), std::string::npos);
}

TEST_F(OperationsTest, ListensOnTheGivenAddressOnly) {
    startBridge({"-b", "127.0.0.1"});
    LoopbackConnection elsewhere("127.0.0.2", "127.0.0.2", port);
    EXPECT_FALSE(elsewhere.connected());
    EXPECT_EQ(elsewhere.connectError(), ECONNREFUSED);
    FrameClient client = connectServed({0xB1, 0xD});

    // Without -b the same address is served.
    TearDown();
    bridge = nullptr;
    startBridge();
    LoopbackConnection anywhere("127.0.0.2", "127.0.0.2", port);
    EXPECT_TRUE(anywhere.connected());
}

TEST_F(OperationsTest, ConnectionsBeyondTheLimitAreClosedAtOnceAndPlacesFreeUp) {
    // All from one address, which may take every place here.
    startBridge({"-c", "2", "-s", "2"});
    FrameClient first = connectServed({1});
    FrameClient second = connectServed({2});

    LoopbackConnection third("127.0.0.1", "127.0.0.1", port);
    ASSERT_TRUE(third.connected());
    EXPECT_TRUE(third.waitClosed(5s));
    const std::string refused =
        "Refused connection from 127.0.0.1:" + std::to_string(third.localPort()) +
        ": connection limit of 2 reached\n";
    ASSERT_TRUE(bridge->waitForStderr(refused, 5s)) << bridge->stderrText();
    expectEcho(first, {11});
    expectEcho(second, {12});

    // A client that leaves frees its place for the next one.
    first.close();
    ASSERT_TRUE(waitForOpenConnections(1)) << statisticsLine();
    FrameClient fourth = connectServed({4});
    expectEcho(second, {22});
    EXPECT_NE(statisticsLine().find("connections=2 accepted=3 refused=1 "), std::string::npos)
        << statisticsLine();
    EXPECT_EQ(countOf(bridge->stderrText(), "Refused connection from "), 1);
}

// One host (127.0.0.2) takes every place it may; the others are left for the rest.
TEST_F(OperationsTest, OneSourceAddressCannotTakeEveryPlace) {
    const struct {
        std::vector<std::string> options;
        int fromOneAddress;
    } cases[] = {
        {{"-c", "50"}, 25},  // half of -c, below the default
        {{}, 64},            // the default
        {{"-c", "50", "-s", "3"}, 3},
        {{"-c", "3"}, 1},  // half of 3, rounded down
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fromOneAddress);
        startBridge(c.options);
        std::vector<std::unique_ptr<LoopbackConnection>> held;
        for (int i = 0; i < c.fromOneAddress; ++i) {
            held.push_back(std::make_unique<LoopbackConnection>("127.0.0.2", "127.0.0.1", port));
            ASSERT_TRUE(held.back()->connected());
        }
        ASSERT_TRUE(waitForOpenConnections(c.fromOneAddress)) << statisticsLine();
        LoopbackConnection over("127.0.0.2", "127.0.0.1", port);
        ASSERT_TRUE(over.connected());
        EXPECT_TRUE(over.waitClosed(5s));
        const std::string refused =
            "Refused connection from 127.0.0.2:" + std::to_string(over.localPort()) +
            ": connection limit of " + std::to_string(c.fromOneAddress) +
            " per source address reached\n";
        EXPECT_TRUE(bridge->waitForStderr(refused, 5s)) << bridge->stderrText();
        // Every one held is still served.
        for (const auto& connection : held)
            EXPECT_FALSE(connection->waitClosed(0ms));
        // Another address is served, every time; each client has left before the next comes.
        for (int i = 0; i < 10; ++i) {
            connectServed({0x07E4, static_cast<std::uint32_t>(i)}).close();
            ASSERT_TRUE(waitForOpenConnections(c.fromOneAddress)) << statisticsLine();
        }
        TearDown();
    }
}

// Threads are limited (RLIMIT_NPROC for the user the bridge switches to): a client whose thread
// cannot start is refused with its own line, never announced and then dropped.
TEST_F(OperationsTest, AClientWhoseThreadCannotStartIsRefusedWithItsLine) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "switching users needs root";
    // Clients until the first is refused.
    constexpr int kClients = 40;
    ChildProcess limited(wrappedBridgeArgv({"prlimit", "--nproc=12", "--"}, "nobody"),
                         ChildProcess::Run::onHost);
    bridge = &limited;
    ASSERT_TRUE(limited.waitForStdout(serving(), 10s)) << limited.stderrText();
    std::vector<FrameClient> served;
    int refused = 0;
    for (int i = 0; i < kClients && refused == 0; ++i) {
        FrameClient client;
        ASSERT_TRUE(client.connect(port));
        const Words request = {0x7E4D, static_cast<std::uint32_t>(i)};
        ASSERT_TRUE(client.sendFrame(request));
        const auto reply = client.receiveFrame(5s);
        if (reply) {
            EXPECT_EQ(*reply, request);
            served.push_back(std::move(client));
            continue;
        }
        ++refused;
        const std::string line =
            "Refused connection from 127.0.0.1:" + std::to_string(localPortOf(client)) +
            ": could not start its thread: Resource temporarily unavailable\n";
        EXPECT_TRUE(limited.waitForStderr(line, 5s)) << limited.stderrText();
    }
    EXPECT_EQ(refused, 1) << "every thread started";
    // Written by the output's own thread, perhaps after the replies.
    testsupport::eventually(
        [&] {
            return countOf(limited.stdoutText(), "Client connected: ") >=
                   static_cast<int>(served.size());
        },
        5s);
    EXPECT_EQ(countOf(limited.stdoutText(), "Client connected: "), static_cast<int>(served.size()));
    EXPECT_EQ(countOf(limited.stderrText(), "Refused connection from "), refused);
    EXPECT_NE(statisticsLine().find("connections=" + std::to_string(served.size()) +
                                    " accepted=" + std::to_string(served.size()) +
                                    " refused=" + std::to_string(refused) + " "),
              std::string::npos)
        << statisticsLine();
    TearDown();
    bridge = nullptr;
}

// The UDP side's fields, which follow the TCP side's, of a bridge that serves no UDP.
const std::string kNoUdpTraffic =
    " udp_endpoints=0 udp_served=0 udp_status=0 udp_resent=0 udp_unanswered=0 udp_failed=0 "
    "udp_refused=0 udp_dropped_id=0 udp_dropped_not_kept=0 udp_dropped_resend_limit=0 "
    "udp_dropped_empty=0 udp_dropped_partial=0 udp_dropped_not_ipbus=0 udp_dropped_type=0 "
    "udp_dropped_length=0 udp_dropped_large=0 udp_transaction_us_p50=0 udp_transaction_us_p99=0 "
    "udp_transaction_us_max=0";

TEST_F(OperationsTest, StatisticsLineCountsWhatHappened) {
    startBridge();
    EXPECT_EQ(statisticsLine(),
              "Statistics: connections=0 accepted=0 refused=0 requests=0 words_in=0 words_out=0 "
              "timeouts=0 late_replies=0 refused_pages=0 closed=0 client_errors=0 "
              "dropped_readers=0 "
              "transaction_us_p50=0 transaction_us_p99=0 transaction_us_max=0 "
              "unwritten_timeouts=0 abandoned_requests=0 foreign_replies=0" +
                  kNoUdpTraffic);
    FrameClient client = connectServed({1, 2, 3});
    expectEcho(client, {4});
    expectEcho(client, {5, 6});
    FrameClient leaving = connectServed({7, 8});
    leaving.close();
    ASSERT_TRUE(bridge->waitForStderr("Error handling client on socket", 5s));
    ASSERT_TRUE(waitForOpenConnections(1));

    const std::string line = statisticsLine();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        line, m,
        std::regex("Statistics: connections=1 accepted=2 refused=0 requests=4 words_in=8 "
                   "words_out=8 timeouts=0 late_replies=0 refused_pages=0 closed=1 "
                   "client_errors=0 "
                   "dropped_readers=0 "
                   "transaction_us_p50=([0-9]+) transaction_us_p99=([0-9]+) "
                   "transaction_us_max=([0-9]+) "
                   "unwritten_timeouts=0 abandoned_requests=0 foreign_replies=0" +
                   kNoUdpTraffic)))
        << line;
    const long p50 = std::stol(m[1]), p99 = std::stol(m[2]), max = std::stol(m[3]);
    EXPECT_GT(p50, 0);
    EXPECT_LE(p50, p99);
    EXPECT_LE(p99, max);
    // Each statistics request is one line of its own, and the bridge goes on serving.
    const int lines = countOf(bridge->stdoutText(), "Statistics: ");
    statisticsLine();
    expectEcho(client, {9});
    EXPECT_EQ(countOf(bridge->stdoutText(), "Statistics: "), lines + 1);
    EXPECT_EQ(countOf(bridge->stdoutText(), "\nStatistics: "), lines + 1) << "whole lines";
}

// Every end of a connection writes its line, but only a close between frames, the way IPbus
// client software leaves, counts as closed; the rest are client errors.
TEST_F(OperationsTest, StatisticsTellAnOrdinaryCloseFromAnError) {
    startBridge();
    // Each client has its replies read before it closes: a close with unread data is a reset.
    const struct {
        const char* how;
        Words answered;
        std::string bytesBeforeClose;
        const char* counted;
    } cases[] = {
        {"close right after connecting", {}, "", "closed=1 client_errors=0 "},
        {"close between frames", {0xC1, 0xC2}, "", "closed=2 client_errors=0 "},
        {"close within a count", {0xC3}, std::string(2, '\0'), "closed=2 client_errors=1 "},
        {"close within a payload",
         {},
         testsupport::encodeFrame({0xC4, 0xC5}).substr(0, 6),
         "closed=2 client_errors=2 "},
        {"a frame of no bytes", {}, std::string(4, '\0'), "closed=2 client_errors=3 "},
    };
    std::size_t ends = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        FrameClient client;
        ASSERT_TRUE(client.connect(port));
        if (!c.answered.empty())
            expectEcho(client, c.answered);
        ASSERT_TRUE(client.sendBytes(c.bytesBeforeClose));
        client.close();
        ++ends;
        ASSERT_TRUE(testsupport::eventually(
            [&] {
                return testsupport::occurrences(bridge->stderrText(),
                                                "Error handling client on socket ") == ends;
            },
            5s));
        EXPECT_NE(statisticsLine().find(c.counted), std::string::npos) << statisticsLine();
    }
}

TEST_F(OperationsTest, VerboseShowsTheTraceOfBothServerAndWindow) {
    startBridge({"-v"});
    FrameClient client = connectServed({0xabc, 0x1f});
    // The counter line ends the trace of a transaction; it is written after the reply.
    ASSERT_TRUE(bridge->waitForStdout(" startedWith: ", 5s));
    const std::string out = bridge->stdoutText();
    for (const char* line :
         {"Number of Pages:   ", "Content of received packet is: \nBuffer 8 bytes:\n",
          "Returning packet with content: \nBuffer 12 bytes:\n00 00 00 08 \n",
          "W32:", "R32:", "Time:"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
}

TEST_F(OperationsTest, WithoutVerboseThereIsNoTrace) {
    startBridge();
    FrameClient client = connectServed({0xabc, 0x1f});
    const std::string out = bridge->stdoutText();
    EXPECT_EQ(out.find("R32:"), std::string::npos) << out;
    EXPECT_EQ(out.find("Content of received packet"), std::string::npos) << out;
}

TEST_F(OperationsTest, AcceptedConnectionsHaveKeepalive) {
    startBridge();
    FrameClient client = connectServed({0x4EE9});
    // The bridge's side of the connection: from its port to the client's.
    std::optional<std::pair<int, double>> timer;
    // Once the reply's acknowledgement is in, the keepalive timer is the one that runs.
    testsupport::eventually(
        [&] {
            timer = connectionTimer(port, localPortOf(client));
            return timer && timer->first == 2;
        },
        5s);
    ASSERT_TRUE(timer.has_value());
    EXPECT_EQ(timer->first, 2) << "keepalive timer";
    EXPECT_GT(timer->second, 50.0);
    EXPECT_LE(timer->second, 60.0);
}

TEST_F(OperationsTest, ABegunFrameThatIsNeverFinishedEndsItsConnectionAnIdleOneStays) {
    startBridge();
    FrameClient idle;
    ASSERT_TRUE(idle.connect(port));
    FrameClient stalled;
    ASSERT_TRUE(stalled.connect(port));
    const auto start = Clock::now();
    ASSERT_TRUE(stalled.sendBytes(testsupport::encodeFrame({1, 2}).substr(0, 6)));
    EXPECT_TRUE(stalled.waitClosed(10s));
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 1900ms);
    EXPECT_LE(took, 5s);
    ASSERT_TRUE(bridge->waitForStderr("Error handling client on socket", 5s));
    // The idle connection, silent for longer than the bound, is served.
    expectEcho(idle, {3, 4});
    EXPECT_EQ(countOf(bridge->stderrText(), "Error handling client on socket"), 1);
}

TEST_F(OperationsTest, RunsAsTheGivenUserWithNoWayBack) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "switching users needs root";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const std::string uid = std::to_string(nobody->pw_uid);
    const std::string gid = std::to_string(nobody->pw_gid);
    int groupCount = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(groupCount));
    ASSERT_GE(::getgrouplist("nobody", nobody->pw_gid, groups.data(), &groupCount), 0);
    groups.resize(static_cast<std::size_t>(groupCount));
    std::sort(groups.begin(), groups.end());
    std::string groupList;
    for (gid_t g : groups)
        groupList += (groupList.empty() ? "" : " ") + std::to_string(g);

    startBridge({"-u", "nobody"});
    FrameClient client = connectServed({0x0B0D, 0x1});
    // Every thread of the process, the ones started before the switch included. An emulator has
    // threads of its own that the bridge's switch does not reach: there, the main thread is the
    // bridge's.
    const std::string process = "/proc/" + std::to_string(bridge->pid());
    const bool emulated = !testsupport::emulatorWords().empty();
    std::vector<std::string> statusFiles = {process + "/status"};
    if (!emulated) {
        statusFiles.clear();
        for (const auto& task : std::filesystem::directory_iterator(process + "/task"))
            statusFiles.push_back(task.path().string() + "/status");
    }
    int threads = 0;
    for (const std::string& status : statusFiles) {
        SCOPED_TRACE(status);
        ++threads;
        EXPECT_EQ(statusField(status, "Uid"), uid + " " + uid + " " + uid + " " + uid);
        EXPECT_EQ(statusField(status, "Gid"), gid + " " + gid + " " + gid + " " + gid);
        EXPECT_EQ(statusField(status, "Groups"), groupList);
        // With no capability left, nothing can make the process root again.
        EXPECT_EQ(statusField(status, "CapPrm"), "0000000000000000");
        EXPECT_EQ(statusField(status, "CapEff"), "0000000000000000");
    }
    // The main thread, the client's, the output's and the statistics line's at least.
    EXPECT_GE(threads, emulated ? 1 : 4);
    expectEcho(client, {0x0B0D, 0x2});
    FrameClient later = connectServed({0x1A7E});
}

// No thread of the bridge may gain privileges, with -u or without: the flag is the thread's own
// and passes to the threads it starts, so it is set before the first of them (the output's, the
// statistics line's), not only at the switch.
TEST_F(OperationsTest, EveryThreadOfTheBridgeAllowsNoNewPrivileges) {
    if (!testsupport::emulatorWords().empty())
        GTEST_SKIP() << "an emulator's threads are not the bridge's";
    std::vector<std::vector<std::string>> runs = {{}};
    if (::geteuid() == 0)
        runs.push_back({"-u", "nobody"});
    for (const auto& options : runs) {
        SCOPED_TRACE(options.empty() ? "without -u" : "with -u nobody");
        startBridge(options);
        FrameClient client = connectServed({0x9E1F});
        const std::string tasks = "/proc/" + std::to_string(bridge->pid()) + "/task";
        int threads = 0;
        for (const auto& task : std::filesystem::directory_iterator(tasks)) {
            SCOPED_TRACE(task.path().string());
            ++threads;
            EXPECT_EQ(statusField(task.path().string() + "/status", "NoNewPrivs"), "1");
        }
        // The main thread, the client's, the output's and the statistics line's at least.
        EXPECT_GE(threads, 4);
        TearDown();
    }
}

// A host that connects and leaves in a loop: the ends of its connections have their lines up to
// a limit a second, and the rest are counted in one line once the second is over. Every end is
// told, one way or the other.
TEST_F(OperationsTest, TheEndsOfAFloodOfConnectionsFromOneHostAreCountedBeyondALimit) {
    constexpr int kConnections = 200;
    // The limit per source is lifted: a slow bridge (sanitized, on two processors) accepts
    // connections more slowly than they come and would refuse some of them, which then never
    // end in the bridge. Every connection here must reach an end to be counted.
    startBridge({"-s", std::to_string(kConnections)});
    for (int n = 0; n < kConnections; ++n) {
        const LoopbackConnection visit("127.0.0.5", "127.0.0.1", port);
        ASSERT_TRUE(visit.connected()) << n;
    }
    const std::regex counted(
        "Error handling ([0-9]+) more clients? from 127\\.0\\.0\\.5 within 1 s\n");
    int told = 0;
    int countLines = 0;
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            const std::string errors = bridge->stderrText();
            told = countOf(errors, "Error handling client on socket ");
            countLines = 0;
            for (std::sregex_iterator line(errors.begin(), errors.end(), counted), end; line != end;
                 ++line, ++countLines)
                told += std::stoi((*line)[1]);
            return told == kConnections;
        },
        10s))
        << told << " ends told:\n"
        << bridge->stderrText();
    EXPECT_GE(countLines, 1) << "every end had its line";
}

// The descriptors of the process that name path, as /proc shows their targets.
std::vector<std::string> descriptorsNaming(int pid, const std::string& path) {
    std::vector<std::string> found;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target == path)
            found.push_back(entry.path().filename().string());
    }
    return found;
}

// Once the window is mapped, the device is closed: with -u the mapping is all that is left of
// root's rights, and nothing the process runs can gain privileges again.
TEST_F(OperationsTest, OnceMappedTheDeviceIsClosedAndTheSwitchAllowsNoNewPrivileges) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "switching users needs root";
    startBridge({"-u", "nobody"});
    FrameClient client = connectServed({0xC105ED, 0x1});
    const std::string status = "/proc/" + std::to_string(bridge->pid()) + "/status";
    EXPECT_EQ(descriptorsNaming(bridge->pid(), file), std::vector<std::string>{});
    EXPECT_EQ(statusField(status, "NoNewPrivs"), "1");
    // Without -u the device is closed all the same.
    TearDown();
    startBridge();
    FrameClient again = connectServed({0xC105ED, 0x2});
    EXPECT_EQ(descriptorsNaming(bridge->pid(), file), std::vector<std::string>{});
}

}  // namespace

namespace {

TEST_F(OperationsTest, ASwitchThatCannotBeMadeStopsTheBridgeBeforeItServes) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "taking capabilities away needs root";
    // The bridge starts as root without the capabilities to change users: it may map the file
    // and bind the port, but not switch.
    ChildProcess bridgeAsNobody(
        wrappedBridgeArgv({"setpriv", "--bounding-set=-setuid,-setgid"}, "root"),
        ChildProcess::Run::onHost);
    EXPECT_EQ(bridgeAsNobody.waitExitCode(10s), 1);
    EXPECT_EQ(bridgeAsNobody.stdoutText(), serving());
    EXPECT_EQ(bridgeAsNobody.stderrText(),
              "Error: Failed to become user root: initgroups: Operation not permitted\n");
}

}  // namespace

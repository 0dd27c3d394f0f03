#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "SimAndBridge.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::FrameClient;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kAddress = 0x40000000;

// Whether the process has a handler of its own for signum now, as /proc shows it.
bool catches(int pid, int signum) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigCgt:", 0) == 0)
            return ((std::stoull(line.substr(7), nullptr, 16) >> (signum - 1)) & 1) != 0;
    }
    return false;
}

// Whether the child has exited, leaving it to be reaped.
bool hasExited(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

// The output's last line, with its newline.
std::string lastLine(const std::string& text) {
    const auto start = text.rfind('\n', text.size() >= 2 ? text.size() - 2 : 0);
    return start == std::string::npos ? text : text.substr(start + 1);
}

// Whether the bridge ended because another program had its port: a bridge started by hand is
// then started again on another one.
bool foundItsPortTaken(ChildProcess& bridge) {
    return bridge.waitExitCode(10s) == 1 &&
           bridge.stderrText() == "Error: Failed to bind socket: Address already in use\n";
}

// Signals a bridge just started: signum delay after its stop handler is in place, and after a
// request for statistics a stop once it serves. Returns whether it found its port taken instead.
bool signalAtStartUp(ChildProcess& bridge, int signum, std::chrono::microseconds delay) {
    const auto giveUp = Clock::now() + 10s;
    while (!catches(bridge.pid(), SIGINT) && Clock::now() < giveUp) {
    }
    std::this_thread::sleep_for(delay);
    bridge.sendSignal(signum);
    if (signum == SIGUSR1) {
        // A statistics line may come anywhere among the lines of start-up.
        const bool serves = bridge.waitForStdout("Memory window: ", 10s);
        if (!serves && foundItsPortTaken(bridge))
            return true;
        EXPECT_TRUE(serves) << bridge.stderrText();
        bridge.sendSignal(SIGINT);
    }
    return foundItsPortTaken(bridge);
}

// A bridge on a free port over a memory file whose status block is all zero (no firmware).
class LifecycleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        device = dir.file("mem");
        testsupport::makeSparseFile(device, kAddress + 0x80000);
        port = testsupport::freeTcpPort();
    }

    std::vector<std::string> bridgeArgs() const { return testsupport::bridgeArgv(device)(port); }

    std::string listening() const { return testsupport::bridgeListeningLine(port); }

    // What the bridge writes once it serves: the listening line, then the mapped window.
    std::string serving() const {
        return listening() + "Memory window: 524288 bytes at 0x40000000 of " + device + "\n";
    }

    // Starts the bridge on a test port (another one if that is taken) and waits until it listens.
    ChildProcess& startBridge(std::function<std::vector<std::string>(int)> argvFor = {},
                              ChildProcess::Run run = ChildProcess::Run::underEmulator) {
        if (!argvFor)
            argvFor = testsupport::bridgeArgv(device);
        started = testsupport::startListening(argvFor, testsupport::bridgeListeningLine, 10s, run);
        port = started.port;
        return *started.process;
    }

    // Writes the status block of firmware that takes requests at page 1 of 1024-word pages.
    void writeStatusBlock() const {
        const std::uint32_t status[4] = {2, 1024, 1, 0};
        const int fd = ::open(device.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, status, sizeof status, kAddress),
                  static_cast<ssize_t>(sizeof status));
        ::close(fd);
    }

    testsupport::TempDir dir;
    std::string device;
    int port = 0;
    testsupport::Listening started;
};

// SIGINT (Ctrl-C) and SIGTERM (systemd, kill) stop the bridge alike, with a client served or not.
struct StopSignal {
    const char* name;
    int signal;
    bool clientServed;  // a client was served and is still connected at the stop
};

void PrintTo(const StopSignal& stop, std::ostream* out) {
    *out << stop.name;
}

class StopSignalTest : public ::testing::TestWithParam<StopSignal> {};

TEST_P(StopSignalTest, StopsTheBridgeInOrder) {
    const StopSignal& stop = GetParam();
    testsupport::SimAndBridge rig;
    rig.startSimulator({"--mode", "echo"});
    rig.startBridge();
    ChildProcess& bridge = rig.bridge();
    std::string expected = testsupport::bridgeListeningLine(rig.port()) +
                           "Memory window: 524288 bytes at 0x40000000 of " + rig.device() + "\n";
    ASSERT_TRUE(bridge.waitForStdout(expected, 10s)) << rig.output();
    FrameClient client;
    if (stop.clientServed) {
        ASSERT_TRUE(client.connect(rig.port()));
        ASSERT_TRUE(client.sendFrame({0x7E}));
        EXPECT_EQ(client.receiveFrame(5s), (testsupport::Words{0x7E}));
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&local), &length);
        expected += "Client connected: 127.0.0.1:" + std::to_string(ntohs(local.sin_port)) + "\n";
    }
    bridge.sendSignal(stop.signal);
    EXPECT_EQ(bridge.waitExitCode(10s), 0);
    EXPECT_EQ(bridge.stdoutText(), expected + "Interrupt signal (" + std::to_string(stop.signal) +
                                       ") received.\nServer stopped.\n");
    EXPECT_EQ(bridge.stderrText(), "");
    if (stop.clientServed) {
        EXPECT_TRUE(client.waitClosed(5s));
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest,
                         ::testing::Values(StopSignal{"sigint", SIGINT, false},
                                           StopSignal{"sigint_client_served", SIGINT, true},
                                           StopSignal{"sigterm", SIGTERM, false},
                                           StopSignal{"sigterm_client_served", SIGTERM, true}),
                         [](const auto& tested) { return std::string(tested.param.name); });

TEST_F(LifecycleTest, InterruptStopsTheServerEvenWhenTheListeningSocketIsDescriptorZero) {
    const auto withoutStandardInput = [this](int onPort) {
        std::vector<std::string> argv = {"/bin/sh", "-c", "exec 0<&- \"$0\" \"$@\""};
        const auto emulator = testsupport::emulatorWords();
        argv.insert(argv.end(), emulator.begin(), emulator.end());
        const auto args = testsupport::bridgeArgv(device)(onPort);
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    };
    ChildProcess& bridge = startBridge(withoutStandardInput, ChildProcess::Run::onHost);
    ASSERT_TRUE(bridge.waitForStdout(serving(), 10s));
    bridge.sendSignal(SIGINT);
    EXPECT_EQ(bridge.waitExitCode(10s), 0);
    EXPECT_EQ(bridge.stdoutText(), serving() + "Interrupt signal (2) received.\nServer stopped.\n");
}

// The moments of start-up: right after the stop handler is in place (before the command line has
// been read), and on through the set-up of socket, window and threads to serving. A stop at any of
// them stops the bridge in order; a request for statistics never ends it.
TEST_F(LifecycleTest, ASignalAtAnyMomentOfStartUpStopsItOrIsIgnored) {
    if (!testsupport::emulatorWords().empty())
        GTEST_SKIP() << "an emulator's own handlers hide the moment the bridge's are in place";
    using std::chrono::microseconds;
    const microseconds delays[] = {0us,   10us,  30us,   60us,   100us,
                                   200us, 500us, 1000us, 3000us, 10000us};
    for (int round = 0; round < 2; ++round) {
        for (const int signum : {SIGUSR1, SIGINT}) {
            for (const microseconds delay : delays) {
                SCOPED_TRACE("signal " + std::to_string(signum) + " " +
                             std::to_string(delay.count()) + " us after the stop handler");
                // The bridge is started by hand, to catch the moment its handler is in place; a
                // port that another test took meanwhile is given up for another one.
                std::unique_ptr<ChildProcess> bridge;
                for (int start = 0; start < 10; ++start) {
                    bridge = std::make_unique<ChildProcess>(bridgeArgs());
                    if (!signalAtStartUp(*bridge, signum, delay))
                        break;
                    port = testsupport::freeTcpPort();
                }
                ASSERT_EQ(bridge->waitExitCode(10s), 0) << bridge->stdoutText() << "\n"
                                                        << bridge->stderrText();
                EXPECT_EQ(lastLine(bridge->stdoutText()), "Server stopped.\n");
                EXPECT_EQ(bridge->stderrText(), "");
            }
        }
    }
}

// A request for statistics that comes before the constructors of the bridge's libraries and its
// own have run, here from a library loaded ahead of them: the bridge ignores it and starts as
// always (SIGUSR1's default action would end it).
TEST_F(LifecycleTest, ARequestForStatisticsBeforeAnyConstructorDoesNotEndTheBridge) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's run-time must be the first library of the process";
#endif
    if (!testsupport::emulatorWords().empty())
        GTEST_SKIP() << "an emulator loads the bridge's libraries itself";
    if (std::string(MBX_EARLY_REQUEST_PATH).empty())
        GTEST_SKIP() << "the bridge is linked statically: no library runs before it";
    const std::string mark = dir.file("requested");
    const auto preloaded = [&](int onPort) {
        std::vector<std::string> argv = {"env", std::string("LD_PRELOAD=") + MBX_EARLY_REQUEST_PATH,
                                         "MBX_EARLY_REQUEST_MARK=" + mark};
        const auto args = testsupport::bridgeArgv(device)(onPort);
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    };
    ChildProcess& bridge = startBridge(preloaded, ChildProcess::Run::onHost);
    if (::access(mark.c_str(), F_OK) != 0)
        GTEST_SKIP() << "the bridge is linked statically: no library runs before it";
    ASSERT_TRUE(bridge.waitForStdout(serving(), 10s)) << bridge.stderrText();
    bridge.sendSignal(SIGINT);
    EXPECT_EQ(bridge.waitExitCode(10s), 0);
    EXPECT_EQ(bridge.stdoutText(), serving() + "Interrupt signal (2) received.\nServer stopped.\n");
}

// A storm of stops, from the first until the bridge has exited, while it winds down with
// connections open: one interrupt line per signal received before "Server stopped." is fine, none
// after it.
TEST_F(LifecycleTest, NoLineFollowsServerStoppedInAStormOfInterrupts) {
    constexpr int kRounds = 6;
    constexpr int kConnections = 50;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        ChildProcess& bridge = startBridge();
        ASSERT_TRUE(bridge.waitForStdout(serving(), 10s));
        std::vector<FrameClient> clients(kConnections);
        for (auto& client : clients)
            ASSERT_TRUE(client.connect(port));
        ASSERT_TRUE(testsupport::eventually(
            [&] {
                return testsupport::occurrences(bridge.stdoutText(), "Client connected") ==
                       static_cast<std::size_t>(kConnections);
            },
            10s));
        // On until the bridge has exited; it is reaped only then, so that no signal can reach
        // another process that takes its number. The storm ends with the bridge's exit: a
        // bridge that the storm holds up fails here instead of stopping once the storm is over.
        // The bound only guards the loop: the stop takes milliseconds, also when the machine is
        // four times slower.
        const pid_t pid = bridge.pid();
        const auto giveUp = Clock::now() + 30s;
        while (!hasExited(pid) && Clock::now() < giveUp)
            ::kill(pid, SIGINT);
        ASSERT_TRUE(hasExited(pid)) << "the bridge has not stopped in a storm of interrupts";
        ASSERT_EQ(bridge.waitExitCode(10s), 0) << bridge.stderrText();
        const std::string out = bridge.stdoutText();
        EXPECT_EQ(testsupport::occurrences(out, "Server stopped."), 1u);
        EXPECT_EQ(lastLine(out), "Server stopped.\n")
            << out.substr(out.size() > 300 ? out.size() - 300 : 0);
    }
}

TEST_F(LifecycleTest, HeldPortIsRefusedBeforeAnythingIsPrinted) {
    const testsupport::HeldPort held;
    ChildProcess bridge(testsupport::bridgeArgv(device)(held.port()));
    EXPECT_EQ(bridge.waitExitCode(10s), 1);
    EXPECT_EQ(bridge.stderrText(), "Error: Failed to bind socket: Address already in use\n");
    EXPECT_EQ(bridge.stdoutText(), "");
}

TEST_F(LifecycleTest, DeviceFailuresAreReportedAfterTheListeningLine) {
    const std::string shortFile = dir.file("short");
    testsupport::makeSparseFile(shortFile, 4096);
    const struct {
        std::string device;
        std::string address;
        std::string error;
    } cases[] = {
        {dir.file("missing"), "40000000",
         "Error: Failed to open " + dir.file("missing") + ": No such file or directory\n"},
        {shortFile, "1000",
         "Error: Failed to map " + shortFile +
             ": the file holds 4096 bytes, too few for a window at 0x1000 of 524288 bytes\n"},
        {device, "1004", "Error: Failed to map " + device + ": Invalid argument\n"},
        {device, "fffffffffffff000",
         "Error: Failed to map " + device +
             ": the file holds 1074266112 bytes, too few for a window at 0xfffffffffffff000 of "
             "524288 bytes\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        ChildProcess& bridge = startBridge(testsupport::bridgeArgv(c.device, c.address));
        EXPECT_EQ(bridge.waitExitCode(10s), 1);
        EXPECT_EQ(bridge.stdoutText(), listening());
        EXPECT_EQ(bridge.stderrText(), c.error);
    }
}

TEST_F(LifecycleTest, EachClientIsReportedWithItsAddressAndPort) {
    ChildProcess& bridge = startBridge();
    std::vector<FrameClient> clients(2);
    std::string expected = serving();
    for (auto& client : clients) {
        ASSERT_TRUE(client.connect(port));
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&local), &length);
        expected += "Client connected: 127.0.0.1:" + std::to_string(ntohs(local.sin_port)) + "\n";
        ASSERT_TRUE(bridge.waitForStdout(expected, 10s)) << bridge.stdoutText();
    }
    bridge.sendSignal(SIGINT);
    EXPECT_EQ(bridge.waitExitCode(10s), 0);
    EXPECT_EQ(bridge.stdoutText(), expected + "Interrupt signal (2) received.\nServer stopped.\n");
    for (auto& client : clients)
        EXPECT_TRUE(client.waitClosed(5s));
}

TEST_F(LifecycleTest, MissingFirmwareEndsOnlyThatConnectionWithAClearError) {
    ChildProcess& bridge = startBridge();
    FrameClient idle, asking;
    ASSERT_TRUE(idle.connect(port));
    ASSERT_TRUE(asking.connect(port));
    ASSERT_TRUE(asking.sendFrame({1, 2}));
    EXPECT_TRUE(asking.waitClosed(10s));
    ASSERT_TRUE(bridge.waitForStderr("Error handling client on socket", 10s));
    EXPECT_TRUE(std::regex_match(
        bridge.stderrText(),
        std::regex(
            "Error: Request does not fit its mailbox page \\(page base 0, page size 0 words, "
            "request 2 words\\)\nError handling client on socket [0-9]+\n")))
        << bridge.stderrText();
    // The mailbox was not written: the status block is still all zero.
    std::uint32_t status[4] = {1, 1, 1, 1};
    int fd = ::open(device.c_str(), O_RDONLY);
    ::pread(fd, status, sizeof status, kAddress);
    ::close(fd);
    EXPECT_EQ((std::vector<std::uint32_t>(status, status + 4)), (std::vector<std::uint32_t>(4, 0)));

    FrameClient later;
    EXPECT_TRUE(later.connect(port));
    EXPECT_TRUE(bridge.waitForStdout("Client connected", 5s));
    EXPECT_TRUE(bridge.running());
    bridge.sendSignal(SIGINT);
    EXPECT_EQ(bridge.waitExitCode(10s), 0);
}

TEST_F(LifecycleTest, RestartOnTheSamePortRightAfterServingAClient) {
    startBridge();
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        std::unique_ptr<ChildProcess> again;
        if (run == 1) {
            again = std::make_unique<ChildProcess>(bridgeArgs());
            ASSERT_TRUE(again->waitForStdout(listening(), 10s)) << again->stderrText();
        }
        ChildProcess& bridge = run == 0 ? *started.process : *again;
        FrameClient client;
        ASSERT_TRUE(client.connect(port));
        ASSERT_TRUE(client.sendFrame({7}));
        // The bridge closes this connection itself, so its side waits out the closing time.
        EXPECT_TRUE(client.waitClosed(10s));
        bridge.sendSignal(SIGINT);
        EXPECT_EQ(bridge.waitExitCode(10s), 0);
    }
}

// A window whose memory goes away under the bridge (here a file cut short; on a board, an address
// with nothing behind it) ends the bridge with one line that says where, instead of a silent death
// by SIGBUS.
TEST_F(LifecycleTest, ABusErrorInTheWindowIsReportedWithDeviceAndPhysicalAddress) {
    writeStatusBlock();
    ChildProcess& bridge = startBridge();
    FrameClient client;
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(bridge.waitForStdout("Client connected: ", 10s));
    ASSERT_EQ(::truncate(device.c_str(), static_cast<off_t>(kAddress)), 0);
    ASSERT_TRUE(client.sendFrame({1, 2}));

    // The first access of the transaction reads the status word nextPageIndex (word 2).
    EXPECT_EQ(bridge.waitExitCode(10s), 1);
    EXPECT_EQ(bridge.stderrText(),
              "Error: Bus error on " + device + " at physical address 0x40000008\n");
    EXPECT_TRUE(client.waitClosed(5s));
}

}  // namespace

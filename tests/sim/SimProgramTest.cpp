// End-to-end tests of the mailbox-sim program on its own: command line, ready line, the file it
// prepares, serving through a bridge-like peer, and the summary on SIGINT and SIGTERM.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MailboxPeer.h"
#include "MemoryDir.h"
#include "TestSupport.h"

namespace {

using simtest::MailboxPeer;
using simtest::Words;
using std::chrono::milliseconds;
using testsupport::ChildProcess;
using testsupport::MemoryDir;

// Must stay equal to the hexadecimal "40000000" that simArgs passes: the tests hand this value to
// MailboxPeer to find the mailbox that the simulator has set up in the file.
constexpr std::uint64_t kAddress = 0x40000000;
constexpr milliseconds kStartTimeout(10000);
constexpr milliseconds kExitTimeout(10000);

// Extra options follow the required ones, so they can add to them or override them.
std::vector<std::string> simArgs(const std::string& file, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {testsupport::simPath(), "--file", file, "--address",
                                     "40000000"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// Counts line breaks, so a last line without one is not included. A result of 1 therefore also
// requires that a one-line message ends its line.
std::size_t lineCount(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(SimProgram, HelpListsTheOptionsAndExitsZero) {
    ChildProcess sim({testsupport::simPath(), "--help"});
    ASSERT_EQ(sim.waitExitCode(kExitTimeout), 0);
    const std::string out = sim.stdoutText();
    for (const char* option :
         {"--file", "--device", "--address", "--mode", "--pages", "--words-per-page",
          "--counter-start", "--use-page-zero", "--delay-us", "--bad-page", "--bad-reply-header",
          "--poll-sleep-us", "--busy-poll", "--settle-us", "--max-memory"}) {
        EXPECT_NE(out.find(option), std::string::npos) << option;
    }
    // Help that was asked for is normal output and belongs on standard output alone.
    EXPECT_TRUE(sim.stderrText().empty());
}

struct BadStart {
    std::string name;
    std::vector<std::string> args;  // after the program name; "FILE" is replaced by a fresh path
    std::string message;
};

// Test lists show a case by its name, not by its bytes.
void PrintTo(const BadStart& c, std::ostream* out) {
    *out << c.name;
}

class BadStartTest : public ::testing::TestWithParam<BadStart> {};

TEST_P(BadStartTest, FailsWithOneLineAndStatusOne) {
    MemoryDir dir;
    std::vector<std::string> argv = {testsupport::simPath()};
    // The path is filled in here because each run has its own directory, which does not exist yet
    // when the table is built. Nothing creates the file, so MissingDevice can use the same
    // placeholder for a path that is not there.
    for (const auto& a : GetParam().args)
        argv.push_back(a == "FILE" ? dir.file("mbx") : a);
    ChildProcess sim(argv);
    ASSERT_EQ(sim.waitExitCode(kExitTimeout), 1);
    const std::string err = sim.stderrText();
    // The message must begin with the program's name, as rfind with position 0 finds nothing
    // further on.
    EXPECT_EQ(err.rfind("mailbox-sim: ", 0), 0u) << err;
    EXPECT_EQ(lineCount(err), 1u) << err;
    EXPECT_NE(err.find(GetParam().message), std::string::npos) << err;
    // Whoever starts the simulator waits for the word "ready", so a failed start must not print
    // it.
    EXPECT_EQ(sim.stdoutText().find("ready"), std::string::npos);
}

// TooFewPages leaves page 1 as the only one for requests, since page 0 is not used by default.
// PagesPastTheWindow asks for 64 * 4096 = 262,144 words, twice the window. /dev/null serves two
// cases: as a file it is refused for not being regular, and as a device it is a character device
// that opens but cannot be mapped.
INSTANTIATE_TEST_SUITE_P(
    Table, BadStartTest,
    ::testing::Values(
        BadStart{"NoArguments", {}, "--file"},
        BadStart{"UnknownOption", {"--file", "FILE", "--address", "0", "--fast"}, "--fast"},
        BadStart{"UnalignedAddress", {"--file", "FILE", "--address", "123"}, "page size"},
        BadStart{"TooFewPages", {"--file", "FILE", "--address", "0", "--pages", "2"}, "pages"},
        BadStart{"PagesPastTheWindow",
                 {"--file", "FILE", "--address", "0", "--pages", "64"},
                 "exceed the window"},
        BadStart{"OddPageSize",
                 {"--file", "FILE", "--address", "0", "--words-per-page", "4095"},
                 "even"},
        BadStart{"MissingDirectory",
                 {"--file", "/nonexistent/dir/mbx", "--address", "0"},
                 "cannot open"},
        BadStart{
            "NotARegularFile", {"--file", "/dev/null", "--address", "0"}, "not a regular file"},
        BadStart{"MissingDevice", {"--device", "FILE", "--address", "0"}, "cannot open"},
        BadStart{"DeviceThatCannotBeMapped",
                 {"--device", "/dev/null", "--address", "0"},
                 "cannot map /dev/null"}),
    [](const auto& p) { return p.param.name; });

TEST(SimProgram, ADeviceIsNeverCreatedAndARegularFileIsNoDevice) {
    MemoryDir dir;
    const std::string missing = dir.file("missing");
    // The path does not exist, and the stat below proves that the failed start has not left a file
    // behind, as it could if a device were opened the way --file is.
    ChildProcess absent({testsupport::simPath(), "--device", missing, "--address", "0"});
    ASSERT_EQ(absent.waitExitCode(kExitTimeout), 1);
    struct stat info {};
    EXPECT_NE(::stat(missing.c_str(), &info), 0) << "created " << missing;

    const std::string file = dir.file("mbx");
    { std::ofstream(file).close(); }
    ChildProcess regular({testsupport::simPath(), "--device", file, "--address", "0"});
    ASSERT_EQ(regular.waitExitCode(kExitTimeout), 1);
    EXPECT_NE(regular.stderrText().find(file + " is not a character device"), std::string::npos)
        << regular.stderrText();
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // A size of zero shows that the refusal came before any attempt to extend the file to cover
    // the mailbox.
    EXPECT_EQ(info.st_size, 0) << "a device is never sized";
}

TEST(SimProgram, PreparesASparseFileAndTheStatusBlockBeforeItIsReady) {
    MemoryDir dir;
    const std::string file = dir.file("mbx");
    ChildProcess sim(simArgs(file, {"--pages", "4", "--words-per-page", "8192", "--counter-start",
                                    "ffffffff", "--mode", "echo"}));
    // The file and status block are examined only after the ready line, which promises that both
    // are complete.
    ASSERT_TRUE(sim.waitForStdout("mailbox-sim: ready", kStartTimeout)) << sim.stderrText();
    EXPECT_NE(
        sim.stdoutText().find("file=" + file +
                              " address=0x40000000 pages=4 "
                              "words-per-page=8192 first-page=1 counter=0xffffffff mode=echo"),
        std::string::npos)
        << sim.stdoutText();
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The address is also the offset in the file, so the file reaches from zero to the end of the
    // window. The window is 0x80000 bytes, or 131,072 words of 4 bytes, and is covered in full
    // although 4 pages of 8192 words use only a quarter of it.
    EXPECT_EQ(static_cast<std::uint64_t>(info.st_size), kAddress + 0x80000);
    // st_blocks counts units of 512 bytes. The file's length is more than 1 GiB, but only the
    // parts written may take up room, and the whole window is just 512 KiB, well below the 4 MiB
    // allowed.
    EXPECT_LT(static_cast<std::uint64_t>(info.st_blocks) * 512, 4u << 20) << "must stay sparse";
    MailboxPeer peer(file, kAddress);
    EXPECT_EQ(peer.words(0, 4), (Words{4, 8192, 1, 0xffffffff}));
}

TEST(SimProgram, KeepsALargerFileAsItIs) {
    MemoryDir dir;
    const std::string file = dir.file("mbx");
    // Twice the window's 0x80000 bytes, so a simulator that set the file to its own size would cut
    // it short and fail the comparison at the end.
    const std::uint64_t size = kAddress + 0x100000;
    { std::ofstream(file).close(); }
    ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(size)), 0);
    ChildProcess sim(simArgs(file));
    ASSERT_TRUE(sim.waitForStdout("mailbox-sim: ready", kStartTimeout)) << sim.stderrText();
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(info.st_size), size);
}

class StopSignalTest : public ::testing::TestWithParam<int> {};

TEST_P(StopSignalTest, ServesThenStopsWithASummary) {
    MemoryDir dir;
    ChildProcess sim(simArgs(dir.file("mbx"), {"--mode", "echo"}));
    ASSERT_TRUE(sim.waitForStdout("mailbox-sim: ready", kStartTimeout)) << sim.stderrText();
    MailboxPeer peer(dir.file("mbx"), kAddress);
    for (std::uint32_t n = 1; n <= 3; ++n) {
        // Length and value change with each request, so the reply to an earlier one cannot be
        // taken for the current one.
        const Words request(n, 0xA5A5A5A5 + n);
        const std::optional<Words> reply = peer.transact(request);
        // Stops the test before the empty optional would be dereferenced.
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, request);
    }
    // Sent after the third reply has been read, so the summary's counts are settled: three
    // requests, three replies.
    sim.sendSignal(GetParam());
    ASSERT_EQ(sim.waitExitCode(kExitTimeout), 0) << sim.stderrText();
    const std::string name = GetParam() == SIGINT ? "SIGINT" : "SIGTERM";
    // The line break at the end is part of the match, which makes "rejected=0" the last field of
    // the line.
    EXPECT_NE(sim.stdoutText().find("mailbox-sim: stopped by " + name +
                                    " requests=3 replies=3 timeouts-injected=0 rejected=0\n"),
              std::string::npos)
        << sim.stdoutText();
    EXPECT_TRUE(sim.stderrText().empty()) << sim.stderrText();
}

// The suffix gives tests named Sigint and Sigterm instead of numbered ones.
INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& p) { return p.param == SIGINT ? "Sigint" : "Sigterm"; });

// Processor time of a process, user and system, from /proc.
double processorSeconds(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    // Read as a whole, because the command name may contain spaces or parentheses that would upset
    // reading field by field. The process must still exist, so callers take the figure before they
    // stop it.
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name, which ends at the last ')': state is field 3, utime 14.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    // Counting starts at 3 because the text before the state field has been cut off. Field 14 is
    // user time and field 15 system time, after which the loop ends.
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14)
            user = std::stoull(field);
        if (number == 15)
            system = std::stoull(field);
    }
    // Both times are in clock ticks: at 100 ticks a second, 30 user and 20 system ticks make 0.5
    // seconds.
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Seconds that the threads of a process have been runnable, on a processor or waiting for one,
// from /proc: a thread that never sleeps is runnable all the time, however busy the machine.
double runnableSeconds(int pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    double seconds = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(tasks, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        std::ifstream schedstat(it->path() / "schedstat");
        unsigned long long running = 0, waiting = 0;
        if (schedstat >> running >> waiting)
            seconds += static_cast<double>(running + waiting) / 1e9;
    }
    return seconds;
}

// Once no request has come for a while the simulator sleeps between polls; with --busy-poll it
// keeps its processor. The figures go to the log; the bound only catches a simulator that spins
// while idle, far above the 2 % it takes. Both simulators are watched over the same two seconds.
// On a busy machine a simulator that never sleeps gets only its share of a processor, but it is
// runnable (on a processor or waiting for one) all the time: that is what tells it from one that
// sleeps.
TEST(SimProgram, AnIdleSimulatorSleepsUnlessAskedToPollBusily) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        double mostShare;      // of a processor
        double leastRunnable;  // share of the time
    };
    const Case cases[] = {
        {"idle", {"--mode", "echo"}, 0.25, 0.0},
        {"busy-poll", {"--mode", "echo", "--busy-poll"}, 1.5, 0.9},
    };
    std::vector<std::unique_ptr<MemoryDir>> dirs;
    std::vector<std::unique_ptr<ChildProcess>> sims;
    for (const Case& c : cases) {
        dirs.push_back(std::make_unique<MemoryDir>());
        sims.push_back(
            std::make_unique<ChildProcess>(simArgs(dirs.back()->file("mbx"), c.options)));
    }
    // Start-up (page fills, faulting in) is not idleness: it is over once the ready line is out.
    // The naps of the first 50 ms without a request come after it, a few percent of the two
    // seconds watched at most.
    for (auto& sim : sims)
        ASSERT_TRUE(sim->waitForStdout("mailbox-sim: ready", kStartTimeout)) << sim->stderrText();
    std::vector<double> before;
    std::vector<double> runnableBefore;
    for (auto& sim : sims) {
        before.push_back(processorSeconds(sim->pid()));
        runnableBefore.push_back(runnableSeconds(sim->pid()));
    }
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(milliseconds(2000));
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (std::size_t i = 0; i < sims.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const double share = (processorSeconds(sims[i]->pid()) - before[i]) / elapsed;
        const double runnable = (runnableSeconds(sims[i]->pid()) - runnableBefore[i]) / elapsed;
        std::printf("[ FIGURE   ] simulator_processor_share_%s: %.1f %%\n", c.name, 100 * share);
        std::printf("[ FIGURE   ] simulator_runnable_share_%s: %.1f %%\n", c.name, 100 * runnable);
        // Under an emulator or a sanitizer the share means little.
        if (testsupport::emulatorWords().empty()) {
            EXPECT_LE(share, c.mostShare);
            EXPECT_GE(runnable, c.leastRunnable);
        }
        sims[i]->sendSignal(SIGTERM);
        EXPECT_EQ(sims[i]->waitExitCode(kExitTimeout), 0);
    }
}

TEST(SimProgram, SilentModeCountsTheTimeoutsItInjects) {
    MemoryDir dir;
    ChildProcess sim(simArgs(dir.file("mbx"), {"--mode", "silent", "--poll-sleep-us", "50"}));
    ASSERT_TRUE(sim.waitForStdout("mailbox-sim: ready", kStartTimeout)) << sim.stderrText();
    MailboxPeer peer(dir.file("mbx"), kAddress);
    for (int i = 0; i < 2; ++i) {
        // Read before the request goes in, so that the refilled page can be told apart from its
        // state now.
        const std::uint32_t oldSentinel = peer.word(peer.pageBase());
        // A silent simulator gives no reply, so the peer must run into its limit of 50 ms.
        EXPECT_FALSE(peer.transact({1, 2, 3}, milliseconds(50)));
        // Taken and filled afresh, as a bridge's time-out would find it: the header slot holds
        // a new sentinel, like the rest of the page.
        ASSERT_TRUE(testsupport::eventually(
            [&] {
                // Looked up at each attempt, because the page in use may change while the test
                // waits.
                const std::uint32_t base = peer.pageBase();
                const std::uint32_t header = peer.word(base);
                // A header that merely differs from the old sentinel could still be the request's
                // own. Equality with the next word rules that out, as the request's words 1, 2 and
                // 3 all differ.
                return header != oldSentinel && header == peer.word(base + 1);
            },
            milliseconds(5000)));
    }
    sim.sendSignal(SIGTERM);
    ASSERT_EQ(sim.waitExitCode(kExitTimeout), 0);
    // Each unanswered request counts both as a request and as an injected time-out, and none as a
    // reply.
    EXPECT_NE(sim.stdoutText().find("requests=2 replies=0 timeouts-injected=2"), std::string::npos)
        << sim.stdoutText();
}

}  // namespace

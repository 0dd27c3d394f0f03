#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;

// Expected for an option left out and for a value that reads as zero alike. "-p 0x50" belongs here
// too: the port is read as decimal, so reading stops at the x and leaves 0.
const std::string kBoth = "Error: Both port and memory address must be specified and non-zero.\n";

// The text contains the path the program was started with, so it is built from the same
// bridgePath() that goes into the child's argument list.
std::string usage() {
    return "Usage: " + testsupport::bridgePath() + " -p <port> -m <memory_address>\n";
}

struct RefusedCase {
    std::vector<std::string> args;
    // The complete standard error output, final newline included, since it is compared for
    // equality.
    std::string stderrText;
};

// args after a port, an address and a device that are all fine: the mistake is args' alone.
std::vector<std::string> withAValidRest(const std::vector<std::string>& args) {
    // The arguments under test go last so that a lone option such as "-b" really lacks its value;
    // placed first, it would take "-p" as its value.
    std::vector<std::string> all = {"-p", "5000", "-m", "1000", "-d", "/nonexistent"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

TEST(CommandLine, MistakesGiveOneLineOnStandardErrorAndStatusOne) {
    const RefusedCase cases[] = {
        {{}, kBoth},
        {{"-p", "5000"}, kBoth},
        {{"-m", "40000000"}, kBoth},
        {{"-m", "0", "-p", "5000"}, kBoth},
        {{"-p", "0x50", "-m", "1000"}, kBoth},
        {{"-p", "0", "-m", "1000"}, kBoth},
        {{"-p", "5000", "-m"}, usage()},
        {{"-p"}, usage()},
        {{"-x", "1"}, usage()},
        {{"-p5000"}, usage()},
        {{"--p", "5000"}, usage()},
        {{"-P", "5000"}, usage()},
        {{"-p", "5000", "-m", "40000000", "extra"}, usage()},
        {{"-p", "5000", "-m", "40000000", "-d"}, usage()},
        {{"-p", "abc", "-m", "1000"},
         "Error: Invalid value for -p: \"abc\" is not a decimal port number\n"},
        {{"-p", "", "-m", "1000"},
         "Error: Invalid value for -p: \"\" is not a decimal port number\n"},
        {{"-p", "99999999999", "-m", "1000"},
         "Error: Invalid value for -p: \"99999999999\" is not a port number in the range 1 to "
         "65535\n"},
        {{"-p", "70000", "-m", "1000"},
         "Error: Invalid value for -p: \"70000\" is not a port number in the range 1 to 65535\n"},
        {{"-p", "-1", "-m", "1000"},
         "Error: Invalid value for -p: \"-1\" is not a port number in the range 1 to 65535\n"},
        {{"-m", "xyz", "-p", "5000"},
         "Error: Invalid value for -m: \"xyz\" is not a hexadecimal memory address\n"},
        {{"-m", "1FFFFFFFFFFFFFFFF", "-p", "5000"},
         "Error: Invalid value for -m: \"1FFFFFFFFFFFFFFFF\" is not a 64-bit hexadecimal memory "
         "address\n"},
        {{"-m", "0x1FFFFFFFFFFFFFFFF", "-p", "5000"},
         "Error: Invalid value for -m: \"0x1FFFFFFFFFFFFFFFF\" is not a 64-bit hexadecimal memory "
         "address\n"},
        // The options of a lab network.
        {withAValidRest({"-b", "localhost"}),
         "Error: Invalid value for -b: \"localhost\" is not a dotted IPv4 address\n"},
        {withAValidRest({"-b", "10.0.0"}),
         "Error: Invalid value for -b: \"10.0.0\" is not a dotted IPv4 address\n"},
        {withAValidRest({"-b", "::1"}),
         "Error: Invalid value for -b: \"::1\" is not a dotted IPv4 address\n"},
        {withAValidRest({"-b", ""}),
         "Error: Invalid value for -b: \"\" is not a dotted IPv4 address\n"},
        {withAValidRest({"-a", "lab"}),
         "Error: Invalid value for -a: \"lab\" is not a dotted IPv4 address with an optional "
         "/<prefix>\n"},
        {withAValidRest({"-a", "10.0.0.0/8", "-a", "300.0.0.0/8"}),
         "Error: Invalid value for -a: \"300.0.0.0/8\" is not a dotted IPv4 address with an "
         "optional /<prefix>\n"},
        {withAValidRest({"-a", "10.0.0.0/33"}),
         "Error: Invalid value for -a: \"10.0.0.0/33\" is not a network with a prefix length in "
         "the range 0 to 32\n"},
        {withAValidRest({"-a", "10.0.0.0/-1"}),
         "Error: Invalid value for -a: \"10.0.0.0/-1\" is not a network with a prefix length in "
         "the range 0 to 32\n"},
        {withAValidRest({"-a", "10.0.0.0/"}),
         "Error: Invalid value for -a: \"10.0.0.0/\" is not a network with a prefix length in the "
         "range 0 to 32\n"},
        {withAValidRest({"-c", "0"}),
         "Error: Invalid value for -c: \"0\" is not a connection count in the range 1 to 65536\n"},
        {withAValidRest({"-c", "70000"}),
         "Error: Invalid value for -c: \"70000\" is not a connection count in the range 1 to "
         "65536\n"},
        {withAValidRest({"-c", "99999999999999999999"}),
         "Error: Invalid value for -c: \"99999999999999999999\" is not a connection count in the "
         "range 1 to 65536\n"},
        {withAValidRest({"-c", "abc"}),
         "Error: Invalid value for -c: \"abc\" is not a decimal connection count\n"},
        {withAValidRest({"-c", "10x"}),
         "Error: Invalid value for -c: \"10x\" is not a decimal connection count\n"},
        {withAValidRest({"-c", "-5"}),
         "Error: Invalid value for -c: \"-5\" is not a decimal connection count\n"},
        {withAValidRest({"-c", ""}),
         "Error: Invalid value for -c: \"\" is not a decimal connection count\n"},
        {withAValidRest({"-s", "0"}),
         "Error: Invalid value for -s: \"0\" is not a connection count in the range 1 to 65536\n"},
        {withAValidRest({"-s", "65537"}),
         "Error: Invalid value for -s: \"65537\" is not a connection count in the range 1 to "
         "65536\n"},
        {withAValidRest({"-s", "8 "}),
         "Error: Invalid value for -s: \"8 \" is not a decimal connection count\n"},
        {withAValidRest({"-s", "-1"}),
         "Error: Invalid value for -s: \"-1\" is not a decimal connection count\n"},
        {withAValidRest({"-f", "0"}),
         "Error: Invalid value for -f: \"0\" is not a size in MiB in the range 1 to 65536\n"},
        {withAValidRest({"-f", "100000"}),
         "Error: Invalid value for -f: \"100000\" is not a size in MiB in the range 1 to 65536\n"},
        {withAValidRest({"-f", "64M"}),
         "Error: Invalid value for -f: \"64M\" is not a decimal size in MiB\n"},
        {withAValidRest({"-u", "no-such-user-of-mailbox-bridge"}),
         "Error: Invalid value for -u: \"no-such-user-of-mailbox-bridge\" is not a user of this "
         "system\n"},
        // The reply waits and the mailbox's access mode.
        {withAValidRest({"-t", "0"}),
         "Error: Invalid value for -t: \"0\" is not a reply wait in the range 1 to 60000 "
         "milliseconds\n"},
        {withAValidRest({"-t", "60001"}),
         "Error: Invalid value for -t: \"60001\" is not a reply wait in the range 1 to 60000 "
         "milliseconds\n"},
        {withAValidRest({"-t", "0.5"}),
         "Error: Invalid value for -t: \"0.5\" is not a decimal number of milliseconds\n"},
        {withAValidRest({"-t", "500ms"}),
         "Error: Invalid value for -t: \"500ms\" is not a decimal number of milliseconds\n"},
        {withAValidRest({"-l", "99999999999"}),
         "Error: Invalid value for -l: \"99999999999\" is not a late-reply wait in the range 0 "
         "to 60000 milliseconds\n"},
        {withAValidRest({"-l", "-1"}),
         "Error: Invalid value for -l: \"-1\" is not a decimal number of milliseconds\n"},
        {withAValidRest({"-l", ""}),
         "Error: Invalid value for -l: \"\" is not a decimal number of milliseconds\n"},
        {withAValidRest({"-r", "pages"}),
         "Error: Invalid value for -r: \"pages\" is not page or exact\n"},
        {withAValidRest({"-r", "EXACT"}),
         "Error: Invalid value for -r: \"EXACT\" is not page or exact\n"},
        {withAValidRest({"-r", ""}), "Error: Invalid value for -r: \"\" is not page or exact\n"},
        {withAValidRest({"-k", "on"}), "Error: Invalid value for -k: \"on\" is not off or ipbus\n"},
        {withAValidRest({"-k", "IPbus"}),
         "Error: Invalid value for -k: \"IPbus\" is not off or ipbus\n"},
        {withAValidRest({"-k", ""}), "Error: Invalid value for -k: \"\" is not off or ipbus\n"},
        // The UDP port: digits only, unlike -p.
        {withAValidRest({"-U", "abc"}),
         "Error: Invalid value for -U: \"abc\" is not a decimal port number\n"},
        {withAValidRest({"-U", ""}),
         "Error: Invalid value for -U: \"\" is not a decimal port number\n"},
        {withAValidRest({"-U", "50001x"}),
         "Error: Invalid value for -U: \"50001x\" is not a decimal port number\n"},
        {withAValidRest({"-U", "-1"}),
         "Error: Invalid value for -U: \"-1\" is not a decimal port number\n"},
        {withAValidRest({"-U", "0x50"}),
         "Error: Invalid value for -U: \"0x50\" is not a decimal port number\n"},
        {withAValidRest({"-U", "0"}),
         "Error: Invalid value for -U: \"0\" is not a port number in the range 1 to 65535\n"},
        {withAValidRest({"-U", "65536"}),
         "Error: Invalid value for -U: \"65536\" is not a port number in the range 1 to "
         "65535\n"},
        {withAValidRest({"-U", "99999999999"}),
         "Error: Invalid value for -U: \"99999999999\" is not a port number in the range 1 to "
         "65535\n"},
        {withAValidRest({"-U"}), usage()},
        {withAValidRest({"-u", "50001"}),
         "Error: Invalid value for -u: \"50001\" is not a user of this system\n"},
        {withAValidRest({"-v", "1"}), usage()},
        {withAValidRest({"-b"}), usage()},
        {withAValidRest({"-u"}), usage()},
        {withAValidRest({"-s"}), usage()},
        {withAValidRest({"-f"}), usage()},
        {withAValidRest({"-t"}), usage()},
        {withAValidRest({"-r"}), usage()},
        {withAValidRest({"-k"}), usage()},
        {withAValidRest({"--verbose"}), usage()},
        {withAValidRest({"-c", "65537"}),
         "Error: Invalid value for -c: \"65537\" is not a connection count in the range 1 to "
         "65536\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {testsupport::bridgePath()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string shown;
        for (const auto& a : c.args)
            shown += "'" + a + "' ";
        SCOPED_TRACE(shown);
        ChildProcess bridge(argv);
        EXPECT_EQ(bridge.waitExitCode(10s), 1);
        EXPECT_EQ(bridge.stderrText(), c.stderrText);
        // Nothing bound, nothing mapped: the listening line comes right after the bind.
        EXPECT_EQ(bridge.stdoutText(), "");
    }
}

// An address is used only when the whole value is the number: anything after the digits (an
// underscore as firmware tools print it, a blank, a typo) would map other memory.
TEST(CommandLine, AnAddressThatIsNotWhollyHexadecimalIsRefused) {
    // Many of these begin with something that a plain strtoull call would accept: it would read
    // "0xA000_0000" as 0xA000 and "4000 0000" as 0x4000, and would pass over a leading blank or
    // sign. Others have no digit where one is due: "0x" has only the prefix, "" has nothing, and
    // "0xx1000" has a second x.
    const std::string texts[] = {"0xA000_0000", "40000000zz", "4000 0000", "1000zz",
                                 " 40000000",   "-1000",      "+1000",     "0x",
                                 "0x 1000",     "",           "40000000h", "0xx1000"};
    testsupport::TempDir dir;
    // A free, valid port leaves the address as the only mistake on the command line.
    const std::string port = std::to_string(testsupport::freeTcpPort());
    for (const auto& text : texts) {
        SCOPED_TRACE("'" + text + "'");
        // A bridge that took the text would fail on the device at once, not map memory.
        ChildProcess bridge(
            {testsupport::bridgePath(), "-p", port, "-m", text, "-d", dir.file("missing")});
        EXPECT_EQ(bridge.waitExitCode(10s), 1);
        // The device file does not exist, so an error that names -m also shows that the address is
        // checked before the device is opened.
        EXPECT_EQ(bridge.stderrText(), "Error: Invalid value for -m: \"" + text +
                                           "\" is not a hexadecimal memory address\n");
        EXPECT_EQ(bridge.stdoutText(), "");
    }
}

TEST(CommandLine, OptionsComeInPairsInAnyOrderAndTheLastValueWins) {
    testsupport::TempDir dir;
    const std::string device = dir.file("mem");
    testsupport::makeSparseFile(device, 0x40000000 + 0x80000);

    // "PORT" in an argument stands for the port that the bridge is started on.
    const std::vector<std::vector<std::string>> accepted = {
        {"-p", "PORT", "-m", "40000000", "-d", device},
        {"-m", "40000000", "-d", device, "-p", "PORT"},
        {"-p", "1", "-p", "PORT", "-m", "1000", "-d", device},
        {"-p", "PORTabc", "-m", "1000", "-d", device},
        {"-p", "PORT", "-m", "0X40000000", "-d", device},
        {"-p", " PORT", "-m", "0x40000000", "-d", "/nonexistent", "-d", device},
        // The documented bounds of the connection limit.
        {"-p", "PORT", "-m", "40000000", "-d", device, "-c", "65536"},
        {"-p", "PORT", "-m", "40000000", "-d", device, "-c", "1"},
        // The reply check's two values.
        {"-p", "PORT", "-m", "40000000", "-d", device, "-k", "ipbus"},
        {"-p", "PORT", "-m", "40000000", "-d", device, "-k", "ipbus", "-k", "off"},
    };
    for (const auto& args : accepted) {
        const auto argvFor = [&args](int port) {
            std::vector<std::string> argv = {testsupport::bridgePath()};
            for (std::string arg : args) {
                const auto at = arg.find("PORT");
                if (at != std::string::npos)
                    arg.replace(at, 4, std::to_string(port));
                argv.push_back(arg);
            }
            return argv;
        };
        SCOPED_TRACE(args[0] + " " + args[1] + " " + args[2] + " " + args[3]);
        testsupport::Listening started =
            testsupport::startListening(argvFor, testsupport::bridgeListeningLine, 10s);
        ChildProcess& bridge = *started.process;
        const int port = started.port;
        testsupport::FrameClient client;
        ASSERT_TRUE(client.connect(port));
        ASSERT_TRUE(bridge.waitForStdout("Client connected: ", 10s));
        bridge.sendSignal(SIGINT);
        EXPECT_EQ(bridge.waitExitCode(10s), 0);
        EXPECT_EQ(bridge.stderrText(), "");
    }
}

// With no late-reply wait, a reply that comes after its time-out is taken by the next
// transaction, unless the reply check holds it back: the bridge says so before it listens.
TEST(CommandLine, NoLateReplyWaitWithoutTheReplyCheckIsPointedOutAtStart) {
    const std::string warning =
        "Late replies can reach other clients: -l 0 drops none, and no reply check (-k ipbus) "
        "holds them back\n";
    const struct {
        std::vector<std::string> options;
        bool warned;
    } cases[] = {
        {{}, false},
        {{"-l", "0"}, true},
        {{"-l", "0", "-k", "off"}, true},
        {{"-l", "0", "-k", "ipbus"}, false},
        {{"-l", "1"}, false},
    };
    testsupport::TempDir dir;
    const std::string device = dir.file("mem");
    testsupport::makeSparseFile(device, 0x40000000 + 0x80000);
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& option : c.options)
            shown += option + " ";
        SCOPED_TRACE(shown);
        const auto argvFor = [&](int port) {
            std::vector<std::string> argv = testsupport::bridgeArgv(device)(port);
            argv.insert(argv.end(), c.options.begin(), c.options.end());
            return argv;
        };
        testsupport::Listening started =
            testsupport::startListening(argvFor, testsupport::bridgeListeningLine, 10s);
        ChildProcess& bridge = *started.process;
        const std::string out = bridge.stdoutText();
        EXPECT_EQ(out.rfind(warning + testsupport::bridgeListeningLine(started.port), 0),
                  c.warned ? 0u : std::string::npos)
            << out;
        if (!c.warned) {
            EXPECT_EQ(out.find(warning), std::string::npos) << out;
        }
        bridge.sendSignal(SIGINT);
        EXPECT_EQ(bridge.waitExitCode(10s), 0);
        EXPECT_EQ(bridge.stderrText(), "");
    }
}

}  // namespace

// mailbox-bench through the real path: mailbox-bridge in front of mailbox-sim on a file. Every
// reply must verify, in echo and in IPbus mode, with many clients and 16 requests in flight; in
// the wrong mode the tool names the right one. Speed is printed by the tool, never asserted here.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "SimAndBridge.h"
#include "TestSupport.h"

namespace {

using testsupport::ChildProcess;
using testsupport::kBenchReplyGuardMs;
using testsupport::milliseconds;

nlohmann::json runBench(std::vector<std::string> args) {
    args.insert(args.begin(), testsupport::benchPath());
    args.push_back("--json");
    ChildProcess bench(args);
    const auto code = bench.waitExitCode(milliseconds(90000));
    EXPECT_EQ(code, 0) << bench.stderrText();
    if (code != 0)
        return {};
    return nlohmann::json::parse(bench.stdoutText());
}

struct StackCase {
    const char* name;
    const char* mode;
    std::vector<std::string> args;
    double requests;                       // measured bridge requests expected
    const char* simMode = nullptr;         // when it differs from the bench's
    std::vector<std::string> bridge = {};  // options of the bridge
};

void PrintTo(const StackCase& c, std::ostream* os) {
    *os << c.name;
}

class BenchThroughBridge : public ::testing::TestWithParam<StackCase> {};

TEST_P(BenchThroughBridge, EveryReplyVerifies) {
    const StackCase& c = GetParam();
    testsupport::SimAndBridge stack;
    stack.startSimulator({"--mode", c.simMode != nullptr ? c.simMode : c.mode});
    stack.startBridge(milliseconds(10000), ChildProcess::Stdout::toFile, c.bridge);
    std::vector<std::string> args{"--port",       std::to_string(stack.port()),
                                  "--mode",       c.mode,
                                  "--warmup",     "20",
                                  "--timeout-ms", kBenchReplyGuardMs};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const nlohmann::json json = runBench(args);
    if (!json.contains("bridge"))
        return;
    EXPECT_TRUE(json.at("verified").get<bool>());
    EXPECT_EQ(json.at("bridge").at("requests").get<double>(), c.requests);
    EXPECT_GT(json.at("bridge").at("latency_us").at("p50").get<double>(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Stack, BenchThroughBridge,
    ::testing::Values(
        StackCase{"EchoSmall", "echo", {"--words", "2", "--requests", "300", "--baseline"}, 300},
        StackCase{"EchoLarge", "echo", {"--words", "2000", "--requests", "200"}, 200},
        StackCase{"EchoRange", "echo", {"--words", "1-2000", "--requests", "300"}, 300},
        StackCase{"EchoEightClientsSixteenInFlight",
                  "echo",
                  {"--words", "350", "--requests", "200", "--clients", "8", "--inflight", "16"},
                  1600},
        StackCase{"Ipbus", "ipbus", {"--requests", "300"}, 300},
        StackCase{"IpbusPipelined",
                  "ipbus",
                  {"--requests", "200", "--clients", "4", "--inflight", "16"},
                  800},
        StackCase{"BlockReadOfAPage",
                  "block-read",
                  {"--words", "4091", "--requests", "300", "--baseline"},
                  300,
                  "ipbus"},
        StackCase{"BlockWriteOfAPage",
                  "block-write",
                  {"--words", "4091", "--requests", "300", "--inflight", "16"},
                  300,
                  "ipbus"},
        // Reading only the words a transaction needs changes no reply.
        StackCase{"IpbusExactReads", "ipbus", {"--requests", "300"}, 300, nullptr, {"-r", "exact"}},
        StackCase{"EchoRangeExactReads",
                  "echo",
                  {"--words", "1-4000", "--requests", "300"},
                  300,
                  nullptr,
                  {"-r", "exact"}}),
    [](const auto& test) { return std::string(test.param.name); });

// Asked for the wrong mode, the tool fails on the first reply and says which mode the target
// seems to speak.
struct WrongModeCase {
    const char* name;
    const char* simMode;
    const char* benchMode;
    const char* message;  // the end of the error line
};

void PrintTo(const WrongModeCase& c, std::ostream* os) {
    *os << c.name;
}

class BenchInTheWrongMode : public ::testing::TestWithParam<WrongModeCase> {};

TEST_P(BenchInTheWrongMode, NamesTheModeTheTargetSeemsToSpeak) {
    const WrongModeCase& c = GetParam();
    testsupport::SimAndBridge stack;
    stack.startSimulator({"--mode", c.simMode});
    stack.startBridge();
    const std::string port = std::to_string(stack.port());
    ChildProcess bench({testsupport::benchPath(), "--port", port, "--mode", c.benchMode,
                        "--requests", "5", "--timeout-ms", kBenchReplyGuardMs});
    EXPECT_EQ(bench.waitExitCode(milliseconds(30000)), 1);
    const std::string err = bench.stderrText();
    EXPECT_EQ(err.rfind("mailbox-bench: client 1, request 1 to bridge 127.0.0.1:" + port + ": ", 0),
              0u)
        << err;
    EXPECT_NE(err.find(std::string(c.message) + "\n"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(bench.stdoutText(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Stack, BenchInTheWrongMode,
    ::testing::Values(
        WrongModeCase{"EchoAgainstIpbus", "ipbus", "echo",
                      "reply has 0 words, expected 350 (the target seems to speak --mode ipbus)"},
        WrongModeCase{"IpbusAgainstEcho", "echo", "ipbus",
                      "(the target seems to speak --mode echo)"}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace

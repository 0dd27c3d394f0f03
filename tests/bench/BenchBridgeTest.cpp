// mailbox-bench through the real path: mailbox-bridge in front of mailbox-sim on a file. Every
// reply must verify, in echo and in IPbus mode, with many clients and 16 requests in flight.
// Speed is printed by the tool, never asserted here.
#include <gtest/gtest.h>

#include "JsonReader.h"
#include "SimAndBridge.h"
#include "TestSupport.h"

namespace {

using testsupport::ChildProcess;
using testsupport::milliseconds;

benchtest::JsonValue runBench(std::vector<std::string> args) {
    args.insert(args.begin(), testsupport::benchPath());
    args.push_back("--json");
    ChildProcess bench(args);
    const auto code = bench.waitExitCode(milliseconds(90000));
    EXPECT_EQ(code, 0) << bench.stderrText();
    if (code != 0)
        return {};
    return benchtest::parseJson(bench.stdoutText());
}

struct StackCase {
    const char* name;
    const char* mode;
    std::vector<std::string> args;
    double requests;  // measured bridge requests expected
};

void PrintTo(const StackCase& c, std::ostream* os) {
    *os << c.name;
}

class BenchThroughBridge : public ::testing::TestWithParam<StackCase> {};

TEST_P(BenchThroughBridge, EveryReplyVerifies) {
    const StackCase& c = GetParam();
    testsupport::SimAndBridge stack;
    stack.startSimulator({"--mode", c.mode});
    stack.startBridge();
    std::vector<std::string> args{
        "--port", std::to_string(stack.port()), "--mode", c.mode, "--warmup", "20"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const benchtest::JsonValue json = runBench(args);
    if (!json.has("bridge"))
        return;
    EXPECT_TRUE(json["verified"].boolean);
    EXPECT_EQ(json["bridge"]["requests"].number, c.requests);
    EXPECT_GT(json["bridge"]["latency_us"]["p50"].number, 0);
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
                  800}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace

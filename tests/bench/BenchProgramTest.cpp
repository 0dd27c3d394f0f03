// The mailbox-bench program as a user runs it: help, option mistakes (exit 2), a verified run
// against a stand-in bridge with the baseline (exit 0, parseable --json), and every failure a
// run can meet (exit 1 with one line naming the client and the request).
#include <gtest/gtest.h>
#include <signal.h>
#include <nlohmann/json.hpp>

#include <regex>

#include "FaultyEchoServer.h"
#include "TestSupport.h"

namespace {

using benchtest::Fault;
using benchtest::FaultyEchoServer;
using testsupport::ChildProcess;
using testsupport::kBenchReplyGuardMs;
using testsupport::milliseconds;

// Bounds the wait for one bench process; a program that has not ended by then shows up as exit
// code -1.
const milliseconds kRunLimit(60000);

// The list is taken by value, so the program path can go in front without touching the caller's:
// {"--help"} becomes {path, "--help"}.
std::vector<std::string> benchArgs(std::vector<std::string> args) {
    args.insert(args.begin(), testsupport::benchPath());
    return args;
}

// args with the reply wait of a run whose every reply comes.
std::vector<std::string> guarded(std::vector<std::string> args) {
    // A caller that comes through here must not give --timeout-ms itself, or the option would
    // appear twice.
    args.insert(args.end(), {"--timeout-ms", kBenchReplyGuardMs});
    return args;
}

// A mailbox-bench --serve child on a free port, standing in for the bridge.
class StandInBridge {
  public:
    StandInBridge()
        : started_(testsupport::startListening(
              [](int port) {
                  return benchArgs({"--serve", "--port", std::to_string(port)});
              },
              [](int port) { return "listening on 127.0.0.1:" + std::to_string(port) + "\n"; },
              milliseconds(10000))) {}
    std::string port() const { return std::to_string(started_.port); }
    // Lets a test signal the child and wait for it; the reference must not be used after this
    // object is gone.
    ChildProcess& process() { return *started_.process; }

  private:
    testsupport::Listening started_;
};

// What remains of a run once its process is gone. An exitCode of -1 means that no exit code came
// within kRunLimit.
struct Finished {
    int exitCode;
    std::string out;
    std::string err;
};

Finished runBench(const std::vector<std::string>& args) {
    ChildProcess bench(benchArgs(args));
    // The wait comes before both texts are read, so that they are taken after the program has
    // ended. The -1 for a missing exit code matches none of the codes 0, 1 and 2 that the tests
    // expect.
    const auto code = bench.waitExitCode(kRunLimit);
    return {code.value_or(-1), bench.stdoutText(), bench.stderrText()};
}

// Counts line ends, not lines: "a\nb" gives 1 and a message without its final newline gives 0, so
// an expected 1 also demands that newline.
std::size_t lineCount(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Checks only how the figures relate, never how fast they are, so the speed of the machine does
// not matter. With min above 0, the chain of comparisons makes every later figure positive too;
// equal neighbours are allowed, since few samples can share a value.
void expectOrderedLatencies(const nlohmann::json& target) {
    const nlohmann::json& l = target.at("latency_us");
    EXPECT_GT(l.at("min").get<double>(), 0);
    EXPECT_LE(l.at("min").get<double>(), l.at("p50").get<double>());
    EXPECT_LE(l.at("p50").get<double>(), l.at("p90").get<double>());
    EXPECT_LE(l.at("p90").get<double>(), l.at("p99").get<double>());
    EXPECT_LE(l.at("p99").get<double>(), l.at("max").get<double>());
    EXPECT_GT(target.at("requests_per_second").get<double>(), 0);
    EXPECT_GT(target.at("mb_per_second").get<double>(), 0);
}

TEST(BenchProgram, HelpPrintsUsageAndExitsZero) {
    const Finished f = runBench({"--help"});
    EXPECT_EQ(f.exitCode, 0);
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // "starts with" test.
    EXPECT_EQ(f.out.rfind("Usage: mailbox-bench", 0), 0u) << f.out;
    EXPECT_NE(f.out.find("--baseline"), std::string::npos);
    EXPECT_EQ(f.err, "");
}

// The parameter is the argument list without the program path, which runBench() adds.
class BenchBadOptions : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(BenchBadOptions, ExitTwoWithOneLineAndAHint) {
    const Finished f = runBench(GetParam());
    EXPECT_EQ(f.exitCode, 2);
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(lineCount(f.err), 1u) << f.err;
    EXPECT_EQ(f.err.rfind("mailbox-bench: ", 0), 0u) << f.err;
    EXPECT_NE(f.err.find("--help"), std::string::npos) << f.err;
}

// Each set holds one mistake: no arguments, a port that is no number, a word count of 0, an
// unknown option, --requests together with --duration, UDP without --udp-port, and --relay with
// only --port.
INSTANTIATE_TEST_SUITE_P(
    Program, BenchBadOptions,
    ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"--port", "x"},
                      std::vector<std::string>{"--port", "1", "--words", "0"},
                      std::vector<std::string>{"--port", "1", "--frobnicate"},
                      std::vector<std::string>{"--port", "1", "--requests", "1", "--duration", "1"},
                      std::vector<std::string>{"--transport", "udp", "--mode", "ipbus"},
                      std::vector<std::string>{"--relay", "--port", "1"}));

TEST(BenchProgram, BaselineRunPrintsParseableJson) {
    StandInBridge bridge;
    const Finished f = runBench(guarded({"--port", bridge.port(), "--words", "2-50", "--requests",
                                         "300", "--clients", "2", "--inflight", "4", "--baseline",
                                         "--json", "--round-requests", "50", "--warmup", "10"}));
    // Has to stop the test here, because parse() throws on output that is not JSON and the bench's
    // own message would be lost.
    ASSERT_EQ(f.exitCode, 0) << f.err;
    const nlohmann::json json = nlohmann::json::parse(f.out);
    EXPECT_EQ(json.at("mode").get<std::string>(), "echo");
    EXPECT_EQ(json.at("clients").get<double>(), 2);
    EXPECT_EQ(json.at("inflight").get<double>(), 4);
    EXPECT_TRUE(json.at("verified").get<bool>());
    // --requests counts per client: 2 clients with 300 each make 600 for either target, and the
    // warm-up of 10 is not in it.
    EXPECT_EQ(json.at("bridge").at("requests").get<double>(), 600);
    EXPECT_EQ(json.at("baseline").at("requests").get<double>(), 600);
    // Sizes vary from 2 to 50 words, so equal counts alone would not show equal traffic; equal
    // byte totals would hardly come about by chance.
    EXPECT_EQ(json.at("bridge").at("bytes").get<double>(),
              json.at("baseline").at("bytes").get<double>())
        << "both targets must get the same requests";
    expectOrderedLatencies(json.at("bridge"));
    expectOrderedLatencies(json.at("baseline"));
    EXPECT_GT(json.at("ratio").at("p50").get<double>(), 0);
    EXPECT_GT(json.at("ratio").at("p99").get<double>(), 0);
    EXPECT_GT(json.at("ratio").at("requests_per_second").get<double>(), 0);
}

TEST(BenchProgram, TableShowsBothTargetsTheRatiosAndTheVerification) {
    StandInBridge bridge;
    const Finished f = runBench(guarded({"--port", bridge.port(), "--words", "350", "--requests",
                                         "200", "--baseline", "--warmup", "5"}));
    ASSERT_EQ(f.exitCode, 0) << f.err;
    // The newline before and the space after tie the name to the start of a table row, so the
    // "bridge/baseline" of the ratio line cannot satisfy the check.
    EXPECT_NE(f.out.find("\nbridge "), std::string::npos) << f.out;
    EXPECT_NE(f.out.find("\nbaseline "), std::string::npos) << f.out;
    EXPECT_NE(f.out.find("p50 us"), std::string::npos) << f.out;
    EXPECT_NE(f.out.find("ratio bridge/baseline: p50 "), std::string::npos) << f.out;
    // 200 requests to the bridge and 200 to the baseline make 400; the 5 of the warm-up are not
    // counted.
    EXPECT_NE(f.out.find("all 400 measured replies verified"), std::string::npos) << f.out;
}

TEST(BenchProgram, WithoutBaselineThereIsNoRatio) {
    StandInBridge bridge;
    const Finished f = runBench(guarded({"--port", bridge.port(), "--words", "1", "--requests",
                                         "50", "--json", "--inflight", "16"}));
    ASSERT_EQ(f.exitCode, 0) << f.err;
    const nlohmann::json json = nlohmann::json::parse(f.out);
    // No --clients is given, so a total of 50 also shows that one client is the default.
    EXPECT_EQ(json.at("bridge").at("requests").get<double>(), 50);
    // The keys must be absent altogether, not present with null or 0.
    EXPECT_FALSE(json.contains("baseline"));
    EXPECT_FALSE(json.contains("ratio"));
}

TEST(BenchProgram, DurationRunEndsByItselfWithProgressLines) {
    StandInBridge bridge;
    const Finished f = runBench(guarded(
        {"--port", bridge.port(), "--words", "10", "--duration", "3.2", "--baseline", "--json"}));
    ASSERT_EQ(f.exitCode, 0) << f.err;
    const nlohmann::json json = nlohmann::json::parse(f.out);
    EXPECT_GT(json.at("bridge").at("requests").get<double>(), 0);
    // The duration covers both targets together, so their seconds are added before the comparison;
    // 3.0 instead of 3.2 leaves some slack.
    EXPECT_GE(json.at("bridge").at("seconds").get<double>() +
                  json.at("baseline").at("seconds").get<double>(),
              3.0);
    // The first progress line comes after the first pair of rounds that ends past 2 s: "2 s" when
    // a pair takes less than a second, a later second on a machine too loaded for that.
    std::smatch progress;
    // Must stop the test on a mismatch, since std::stoi below would throw on an empty capture.
    ASSERT_TRUE(
        std::regex_search(f.err, progress, std::regex("mailbox-bench: ([0-9]+) s, bridge ")))
        << f.err;
    EXPECT_GE(std::stoi(progress[1]), 2) << f.err;
}

TEST(BenchProgram, RefusedConnectionExitsOneNamingTheClient) {
    // Nothing is started on this port, so the connection attempt is refused.
    const std::string port = std::to_string(testsupport::freeTcpPort());
    const Finished f = runBench({"--port", port, "--requests", "5"});
    EXPECT_EQ(f.exitCode, 1);
    // Compares the whole text, so a second line would fail too. No request is named, because the
    // run ends before the first one is sent.
    EXPECT_EQ(f.err, "mailbox-bench: client 1: Could not connect to 127.0.0.1:" + port +
                         ": Connection refused\n");
    EXPECT_EQ(f.out, "");
}

// One fault and the words that must follow the common prefix of the error line. The extra options
// go after the shared ones.
struct FailureCase {
    const char* name;
    Fault fault;
    std::vector<std::string> extra;
    const char* message;
    // The reply wait: a silence is noticed after it, and every reply before the fault comes
    // within it, also on a machine four times slower.
    const char* timeoutMs = kBenchReplyGuardMs;
};

// GoogleTest finds this function through the parameter's namespace and prints the name in place of
// the raw bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class BenchFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(BenchFailures, ExitOneWithOneLineNamingClientAndRequest) {
    const FailureCase& c = GetParam();
    // Request 25 is the bad one on each connection. The warm-up of 0 below keeps the server's
    // count and the bench's request number the same.
    FaultyEchoServer server(c.fault, 25);
    std::vector<std::string> args{"--port",       std::to_string(server.port()),
                                  "--words",      "8",
                                  "--warmup",     "0",
                                  "--requests",   "100",
                                  "--timeout-ms", c.timeoutMs};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Finished f = runBench(args);
    EXPECT_EQ(f.exitCode, 1);
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(lineCount(f.err), 1u) << f.err;
    // Pipelined runs must name request 25 as well, not the newest one sent: with 24 answered and
    // 16 in flight, requests up to 40 may already be out.
    const std::string prefix =
        "mailbox-bench: client 1, request 25 to bridge 127.0.0.1:" + std::to_string(server.port()) +
        ": ";
    EXPECT_EQ(f.err.rfind(prefix, 0), 0u) << f.err;
    EXPECT_NE(f.err.find(c.message), std::string::npos) << f.err;
}

// The messages depend on the 8 words per request and on each case's time-out: a change of "2000"
// needs the same change in the "no reply within" text. The names become test names, so they must
// be unique and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Program, BenchFailures,
    ::testing::Values(
        FailureCase{"CorruptedWord", Fault::FlipWord, {}, "reply word 4 is"},
        FailureCase{
            "CorruptedWordPipelined", Fault::FlipWord, {"--inflight", "16"}, "reply word 4 is"},
        FailureCase{"ShortReply", Fault::ShortReply, {}, "reply has 7 words, expected 8"},
        FailureCase{"Silence", Fault::Silent, {}, "no reply within 2000 ms", "2000"},
        FailureCase{"SilencePipelined",
                    Fault::Silent,
                    {"--inflight", "16"},
                    "no reply within 2000 ms",
                    "2000"}),
    [](const auto& test) { return std::string(test.param.name); });

// An echo hands the request back, and IPbus 2.0 requests carry info code 15 in their transaction
// headers where a successful reply has 0. The very first reply therefore has to end the run.
TEST(BenchProgram, IpbusModeRejectsAnEchoAsAReply) {
    StandInBridge bridge;
    const Finished f =
        runBench(guarded({"--port", bridge.port(), "--mode", "ipbus", "--requests", "5"}));
    EXPECT_EQ(f.exitCode, 1);
    EXPECT_NE(f.err.find("client 1, request 1 to bridge"), std::string::npos) << f.err;
    EXPECT_NE(f.err.find("failed with info code 15"), std::string::npos) << f.err;
}

TEST(BenchProgram, IpbusModeBaselineIsCheckedAsAnEcho) {
    // The baseline only echoes; in IPbus mode its replies must still pass, while the bridge's
    // (here another echo) must not.
    StandInBridge bridge;
    const Finished f = runBench(guarded({"--port", bridge.port(), "--mode", "ipbus", "--requests",
                                         "5", "--baseline", "--warmup", "0"}));
    EXPECT_EQ(f.exitCode, 1);
    EXPECT_EQ(f.err.find("to baseline"), std::string::npos) << f.err;
    EXPECT_NE(f.err.find("to bridge"), std::string::npos) << f.err;
}

// The parameter is the signal number to send.
class ServeStops : public ::testing::TestWithParam<int> {};

TEST_P(ServeStops, OnSignalWithStatusZero) {
    StandInBridge bridge;
    testsupport::FrameClient client;
    ASSERT_TRUE(client.connect(std::stoi(bridge.port())));
    // One frame answered in full shows that the server is past its start and serving. The client
    // stays connected, so the stop must not depend on it leaving first.
    ASSERT_TRUE(client.sendFrame({1, 2, 3}));
    const auto reply = client.receiveFrame(milliseconds(5000));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, (testsupport::Words{1, 2, 3}));
    bridge.process().sendSignal(GetParam());
    // An empty result, which stands for no exit in time, does not equal 0 and so fails here as
    // well.
    EXPECT_EQ(bridge.process().waitExitCode(milliseconds(10000)), 0);
}

INSTANTIATE_TEST_SUITE_P(Program, ServeStops, ::testing::Values(SIGINT, SIGTERM));

}  // namespace

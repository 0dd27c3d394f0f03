// mailbox-bench over UDP through the real path: mailbox-bridge with -U in front of mailbox-sim on
// a file. Every reply verifies, an echo's word for word, with the simulator's count of requests
// showing that each ran exactly once; through the bench's own relay, losing, duplicating and
// reordering 5 % of the datagrams each way, every transaction still gets its one correct reply;
// a bridge restarted mid-session costs the request in flight, and the bench, asking for the
// status, goes on; TCP and UDP through the same bridge in one run.
#include <gtest/gtest.h>
#include <signal.h>
#include <nlohmann/json.hpp>

#include <regex>

#include "BenchProcess.h"
#include "SimAndBridge.h"
#include "TestSupport.h"

namespace {

using benchtest::Finished;
using testsupport::ChildProcess;
using testsupport::milliseconds;

const milliseconds kRunLimit(90000);

Finished runBench(const std::vector<std::string>& args) {
    return benchtest::runBench(args, kRunLimit);
}

// The requests the simulator took, from the summary it prints when it stops.
long servedBy(testsupport::SimAndBridge& stack) {
    const std::string summary = stack.stopSimulator();
    std::smatch m;
    if (!std::regex_search(summary, m, std::regex(R"( requests=(\d+) )")))
        return -1;
    return std::stol(m[1]);
}

struct UdpCase {
    const char* name;
    const char* simMode;
    std::vector<std::string> args;
    double requests;  // measured over UDP, all clients
    double sessions;  // one per client
    long served;      // by the simulator, warm-up included, both transports
};

void PrintTo(const UdpCase& c, std::ostream* os) {
    *os << c.name;
}

class BenchUdpThroughBridge : public ::testing::TestWithParam<UdpCase> {};

// A reply on a loaded machine may come late and be chased, even sent for twice: the bridge drops
// the second request by its ID, so the simulator's count stays exact.
TEST_P(BenchUdpThroughBridge, EveryReplyVerifiesAndEachRequestRanOnce) {
    const UdpCase& c = GetParam();
    testsupport::SimAndBridge stack;
    stack.startSimulator({"--mode", c.simMode});
    stack.startBridgeWithUdp();
    // A loaded machine may hold the bridge up for longer than ControlHub's 20 ms, and five
    // attempts 21 ms apart would give requests up that are only late: 200 ms leaves a machine
    // four times slower room.
    std::vector<std::string> args{"--port",        std::to_string(stack.port()),
                                  "--udp-port",    std::to_string(stack.udpPort()),
                                  "--udp-wait-ms", "200",
                                  "--warmup",      "20",
                                  "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Finished f = runBench(args);
    ASSERT_EQ(f.exitCode, 0) << f.err << stack.output();
    const nlohmann::json json = nlohmann::json::parse(f.out);
    EXPECT_TRUE(json.at("verified").get<bool>());
    EXPECT_EQ(json.at("udp").at("requests").get<double>(), c.requests);
    EXPECT_EQ(json.at("udp").at("recoveries").at("given_up").get<double>(), 0);
    EXPECT_EQ(json.at("udp").at("recoveries").at("sessions").get<double>(), c.sessions);
    EXPECT_EQ(servedBy(stack), c.served);
}

INSTANTIATE_TEST_SUITE_P(
    Stack, BenchUdpThroughBridge,
    ::testing::Values(UdpCase{"EchoWordForWord",
                              "echo",
                              {"--transport", "udp", "--mode", "echo", "--words", "1-2000",
                               "--requests", "300"},
                              300,
                              1,
                              320},
                      UdpCase{"EchoBigEndianSixteenInFlight",
                              "echo",
                              {"--transport", "udp", "--mode", "echo", "--words", "350",
                               "--byte-order", "big", "--inflight", "16", "--requests", "300"},
                              300,
                              1,
                              320},
                      // Each client is an endpoint of its own, with its own sequence from ID 1.
                      UdpCase{"IpbusFourClientsEachItsOwnSequence",
                              "ipbus",
                              {"--transport", "udp", "--mode", "ipbus", "--clients", "4",
                               "--inflight", "16", "--requests", "200"},
                              800,
                              4,
                              880},
                      UdpCase{"BlockReadsOfAPage",
                              "ipbus",
                              {"--transport", "udp", "--mode", "block-read", "--words", "4091",
                               "--inflight", "16", "--requests", "200"},
                              200,
                              1,
                              220},
                      UdpCase{"TcpAndUdpInAlternatingRounds",
                              "ipbus",
                              {"--transport", "both", "--mode", "ipbus", "--words", "3",
                               "--requests", "300", "--round-requests", "50"},
                              300,
                              1,
                              640}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(BenchUdpBridge, BothTransportsReportTheirRowsAndTheRatios) {
    testsupport::SimAndBridge stack;
    stack.startSimulator({"--mode", "ipbus"});
    stack.startBridgeWithUdp();
    const std::vector<std::string> args = {"--transport",      "both",
                                           "--port",           std::to_string(stack.port()),
                                           "--udp-port",       std::to_string(stack.udpPort()),
                                           "--mode",           "ipbus",
                                           "--words",          "3",
                                           "--requests",       "200",
                                           "--round-requests", "50",
                                           "--warmup",         "10"};
    std::vector<std::string> json = args;
    json.push_back("--json");
    const Finished j = runBench(json);
    ASSERT_EQ(j.exitCode, 0) << j.err;
    const nlohmann::json report = nlohmann::json::parse(j.out);
    EXPECT_EQ(report.at("transport"), "both");
    EXPECT_EQ(report.at("bridge").at("requests").get<double>(), 200);
    EXPECT_EQ(report.at("udp").at("requests").get<double>(), 200);
    EXPECT_EQ(report.at("bridge").at("bytes").get<double>() - 200 * 2 * 4,
              report.at("udp").at("bytes").get<double>())
        << "the same packets, without the frames' count words";
    EXPECT_GT(report.at("ratio_udp_tcp").at("p50").get<double>(), 0);
    EXPECT_GT(report.at("ratio_udp_tcp").at("requests_per_second").get<double>(), 0);
    EXPECT_FALSE(report.contains("ratio")) << "no baseline";

    const Finished t = runBench(args);
    ASSERT_EQ(t.exitCode, 0) << t.err;
    EXPECT_NE(t.out.find("ipbus mode over TCP and UDP"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("\nbridge "), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("\nudp "), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("\nratio udp/tcp: p50 "), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("all 400 measured replies verified"), std::string::npos) << t.out;
}

struct LossCase {
    const char* name;
    const char* simMode;
    std::vector<std::string> args;
};

void PrintTo(const LossCase& c, std::ostream* os) {
    *os << c.name;
}

class BenchThroughLossyRelay : public ::testing::TestWithParam<LossCase> {};

// 5 % of the datagrams dropped each way, as many duplicated and as many reordered, from a fixed
// seed. ControlHub's recovery repairs that: every request gets its correct reply, none is given
// up, and none runs twice, though many are sent twice and some replies come twice. A reply
// counts as late after 100 ms, not 20: on a loaded machine a held-up bridge during a recovery
// would otherwise use up the attempts.
TEST_P(BenchThroughLossyRelay, EveryTransactionGetsItsOneCorrectReply) {
    const LossCase& c = GetParam();
    testsupport::SimAndBridge stack;
    stack.startSimulator({"--mode", c.simMode});
    stack.startBridgeWithUdp();
    testsupport::Listening relay = benchtest::startRelay(
        stack.udpPort(), {"--drop", "5", "--duplicate", "5", "--reorder", "5", "--seed", "11"});
    std::vector<std::string> args{"--transport",   "udp", "--udp-port", std::to_string(relay.port),
                                  "--udp-wait-ms", "100", "--requests", "300",
                                  "--inflight",    "4",   "--warmup",   "0",
                                  "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Finished f = runBench(args);
    ASSERT_EQ(f.exitCode, 0) << f.err << f.out;
    const nlohmann::json json = nlohmann::json::parse(f.out);
    EXPECT_EQ(json.at("udp").at("requests").get<double>(), 300);
    const nlohmann::json& recoveries = json.at("udp").at("recoveries");
    EXPECT_EQ(recoveries.at("given_up").get<double>(), 0);
    EXPECT_GT(recoveries.at("resent_requests").get<double>(), 0) << recoveries;
    EXPECT_GT(recoveries.at("resend_packets").get<double>(), 0) << recoveries;
    EXPECT_EQ(servedBy(stack), 300) << "each request ran once";

    relay.process->sendSignal(SIGINT);
    ASSERT_EQ(relay.process->waitExitCode(milliseconds(10000)), 0);
    const std::string line = relay.process->stdoutText();
    const std::regex counts(
        R"(toward the target: \d+ datagrams, [1-9]\d* dropped, [1-9]\d* duplicated, [1-9]\d* )"
        R"(reordered; toward the clients: \d+ datagrams, [1-9]\d* dropped, [1-9]\d* duplicated, )"
        R"([1-9]\d* reordered; 1 client endpoints)");
    EXPECT_TRUE(std::regex_search(line, counts)) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Stack, BenchThroughLossyRelay,
    ::testing::Values(LossCase{"EchoWordForWord", "echo", {"--mode", "echo", "--words", "1-350"}},
                      LossCase{"Ipbus", "ipbus", {"--mode", "ipbus"}}),
    [](const auto& test) { return std::string(test.param.name); });

// The bridge is stopped once the bench has been at it for 2 s, and started again on the same
// ports: its endpoints' state is gone, the one request in flight finds no kept reply and is given
// up after the last attempt, and a new session, asking for the status, starts again at ID 1.
TEST(BenchUdpBridge, ABridgeRestartedMidSessionAndTheBenchGoesOn) {
    testsupport::SimAndBridge stack;
    stack.startSimulator({"--mode", "ipbus"});
    stack.startBridgeWithUdp();
    // The time-out leaves a loaded machine room to start a bridge, and the wait for a late reply
    // room to run the first one, so that only the request that meets the restart is given up.
    ChildProcess bench({testsupport::benchPath(), "--transport", "udp", "--udp-port",
                        std::to_string(stack.udpPort()), "--mode", "ipbus", "--duration", "4",
                        "--warmup", "0", "--timeout-ms", "30000", "--udp-wait-ms", "100",
                        "--json"});
    ASSERT_TRUE(bench.waitForStderr("mailbox-bench: 2 s, udp ", milliseconds(30000)))
        << bench.stderrText();
    ASSERT_EQ(stack.stopBridge(milliseconds(10000)), 0) << stack.output();
    std::vector<std::string> argv = testsupport::bridgeArgv(
        stack.device(), testsupport::SimAndBridge::kAddressHex)(stack.port());
    argv.insert(argv.end(), {"-U", std::to_string(stack.udpPort())});
    ChildProcess again(argv);
    ASSERT_TRUE(again.waitForStdout(
        "Server is listening on UDP port " + std::to_string(stack.udpPort()), milliseconds(10000)))
        << again.stdoutText() << again.stderrText();

    ASSERT_EQ(bench.waitExitCode(kRunLimit), 1) << bench.stderrText();
    EXPECT_NE(bench.stderrText().find(
                  "mailbox-bench: 1 request to udp 127.0.0.1:" + std::to_string(stack.udpPort()) +
                  " given up after the last attempt\n"),
              std::string::npos)
        << bench.stderrText();
    const nlohmann::json json = nlohmann::json::parse(bench.stdoutText());
    EXPECT_EQ(json.at("udp").at("recoveries").at("given_up").get<double>(), 1);
    EXPECT_EQ(json.at("udp").at("recoveries").at("sessions").get<double>(), 2);
    // The new bridge served the new session, which asked for its status first.
    again.sendSignal(SIGUSR1);
    ASSERT_TRUE(again.waitForStdout("Statistics: ", milliseconds(10000))) << again.stdoutText();
    std::smatch m;
    const std::string statistics = again.stdoutText();
    ASSERT_TRUE(
        std::regex_search(statistics, m, std::regex(R"( udp_served=(\d+) udp_status=(\d+))")))
        << statistics;
    EXPECT_GT(std::stol(m[1]), 0) << statistics;
    EXPECT_GE(std::stol(m[2]), 1) << statistics;
}

}  // namespace

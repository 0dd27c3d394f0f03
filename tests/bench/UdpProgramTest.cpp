// mailbox-bench over UDP as a user runs it, against a faulty UDP target of the test's own: every
// reply verified and the recoveries reported; a target that restarts mid-run costs one request,
// which fails the run but not the report; through the program's own relay, which drops,
// duplicates and reorders a share each way, every request still gets its verified reply, and
// the relay's counts at SIGINT match what reached the target.
#include <gtest/gtest.h>
#include <signal.h>
#include <nlohmann/json.hpp>

#include <regex>

#include "BenchProcess.h"
#include "FaultyUdpTarget.h"
#include "TestSupport.h"

namespace {

using benchtest::FaultyUdpTarget;
using benchtest::Finished;
using testsupport::ChildProcess;
using testsupport::milliseconds;

const milliseconds kRunLimit(60000);

Finished runBench(const std::vector<std::string>& args) {
    return benchtest::runBench(args, kRunLimit);
}

// A reply counts as late after 200 ms, not ControlHub's 20: the target's thread, on a loaded
// machine, may be held up longer than five attempts 21 ms apart, and a request only late would
// be given up.
std::vector<std::string> udpArgs(int port, std::vector<std::string> more) {
    std::vector<std::string> args{"--transport", "udp",   "--udp-port",    std::to_string(port),
                                  "--mode",      "ipbus", "--udp-wait-ms", "200"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

const nlohmann::json& recoveriesOf(const nlohmann::json& json) {
    return json.at("udp").at("recoveries");
}

TEST(BenchOverUdp, EveryReplyVerifiedWithTheRecoveriesInTheJson) {
    FaultyUdpTarget target;
    const Finished f = runBench(udpArgs(
        target.port(), {"--requests", "300", "--inflight", "16", "--warmup", "20", "--json"}));
    ASSERT_EQ(f.exitCode, 0) << f.err;
    const nlohmann::json json = nlohmann::json::parse(f.out);
    EXPECT_EQ(json.at("transport"), "udp");
    EXPECT_EQ(json.at("udp_port"), target.port());
    EXPECT_EQ(json.at("byte_order"), "little");
    EXPECT_FALSE(json.contains("bridge")) << "no TCP target was measured";
    EXPECT_EQ(json.at("udp").at("requests").get<double>(), 300);
    EXPECT_EQ(json.at("udp").at("endpoint"), "127.0.0.1:" + std::to_string(target.port()));
    EXPECT_EQ(json.at("udp").at("window").get<double>(), 16);
    EXPECT_EQ(recoveriesOf(json).at("sessions").get<double>(), 1);
    EXPECT_EQ(recoveriesOf(json).at("given_up").get<double>(), 0);
    EXPECT_EQ(target.log().substr(0, 5), "S C1 ") << "a status packet first";
}

TEST(BenchOverUdp, TheTableShowsTheRowAndTheRecoveries) {
    FaultyUdpTarget target;
    target.loseRequest(10);
    target.loseReply(20);
    const Finished f = runBench(
        udpArgs(target.port(), {"--requests", "50", "--warmup", "0", "--byte-order", "big"}));
    ASSERT_EQ(f.exitCode, 0) << f.err;
    EXPECT_NE(f.out.find("ipbus mode over UDP (control packets big-endian), 3-350 words"),
              std::string::npos)
        << f.out;
    EXPECT_NE(f.out.find("\nudp       127.0.0.1:" + std::to_string(target.port())),
              std::string::npos)
        << f.out;
    // Spurious recoveries on a loaded machine may add to the counts, never take from them.
    const std::regex recoveries(
        R"(\nudp recoveries: 1 session, (\d+) status packets, (\d+) resend packets?, (\d+) )"
        R"(re-sent requests?, (\d+) stray repl(y|ies), 0 requests given up; up to 1 in flight\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(f.out, m, recoveries)) << f.out;
    EXPECT_GE(std::stoi(m[1]), 3);
    EXPECT_GE(std::stoi(m[2]), 1);
    EXPECT_GE(std::stoi(m[3]), 1);
    EXPECT_NE(f.out.find("all 50 measured replies verified"), std::string::npos) << f.out;
    EXPECT_EQ(f.err, "");
}

// After the restart the target drops what the client sends and keeps nothing to resend: the one
// request in flight is given up, and a new session goes on from ID 1.
TEST(BenchOverUdp, ATargetRestartedMidRunCostsOneRequestAndTheRunGoesOn) {
    FaultyUdpTarget target;
    target.restartAfter(150);
    const Finished f =
        runBench(udpArgs(target.port(), {"--requests", "300", "--warmup", "0", "--json"}));
    EXPECT_EQ(f.exitCode, 1);
    EXPECT_EQ(f.err, "mailbox-bench: 1 request to udp 127.0.0.1:" + std::to_string(target.port()) +
                         " given up after the last attempt\n");
    const nlohmann::json json = nlohmann::json::parse(f.out);
    EXPECT_EQ(json.at("udp").at("requests").get<double>(), 299);
    EXPECT_EQ(recoveriesOf(json).at("given_up").get<double>(), 1);
    EXPECT_EQ(recoveriesOf(json).at("sessions").get<double>(), 2);
    EXPECT_EQ(target.nextExpectedId(), 150) << "the new session took IDs 1 to 149";
}

struct WayCounts {
    std::uint64_t datagrams, dropped, duplicated, reordered;
};

WayCounts countsOf(const std::string& line, const std::string& way) {
    const std::regex counts(
        way + R"(: (\d+) datagrams, (\d+) dropped, (\d+) duplicated, (\d+) reordered)");
    std::smatch m;
    if (!std::regex_search(line, m, counts))
        return {0, 0, 0, 0};
    return {std::stoull(m[1]), std::stoull(m[2]), std::stoull(m[3]), std::stoull(m[4])};
}

// 5 % of the datagrams dropped each way, as many duplicated and as many reordered; with the
// seed, the same datagrams meet the same fates run after run.
TEST(BenchOverUdp, ThroughALossyRelayEveryRequestGetsItsVerifiedReply) {
    FaultyUdpTarget target;
    testsupport::Listening relay = benchtest::startRelay(
        target.port(), {"--drop", "5", "--duplicate", "5", "--reorder", "5", "--seed", "3"});
    const Finished f =
        runBench(udpArgs(relay.port, {"--requests", "300", "--inflight", "4", "--warmup", "0",
                                      "--json", "--udp-wait-ms", "100"}));
    ASSERT_EQ(f.exitCode, 0) << f.err << f.out;
    const nlohmann::json json = nlohmann::json::parse(f.out);
    EXPECT_EQ(json.at("udp").at("requests").get<double>(), 300);
    EXPECT_EQ(recoveriesOf(json).at("given_up").get<double>(), 0);
    EXPECT_GT(recoveriesOf(json).at("status_packets").get<double>(), 1);
    EXPECT_GT(recoveriesOf(json).at("stray_replies").get<double>(), 0) << "duplicated replies";

    relay.process->sendSignal(SIGINT);
    ASSERT_EQ(relay.process->waitExitCode(milliseconds(10000)), 0);
    const std::string out = relay.process->stdoutText();
    EXPECT_NE(out.find("; 1 client endpoints\n"), std::string::npos) << out;
    const WayCounts in = countsOf(out, "toward the target");
    const WayCounts back = countsOf(out, "toward the clients");
    for (const WayCounts& way : {in, back}) {
        EXPECT_GT(way.dropped, 0u) << out;
        EXPECT_GT(way.duplicated, 0u) << out;
        EXPECT_GT(way.reordered, 0u) << out;
    }
    // The relay has gone, so all it sent is in the target's socket, or read already.
    EXPECT_TRUE(target.waitForArrivals(in.datagrams - in.dropped + in.duplicated, kRunLimit));
    EXPECT_EQ(target.arrivals().size(), in.datagrams - in.dropped + in.duplicated) << out;
}

TEST(BenchOverUdp, TheRelayStopsOnSigtermWithItsCounts) {
    FaultyUdpTarget target;
    testsupport::Listening relay = benchtest::startRelay(target.port(), {});
    relay.process->sendSignal(SIGTERM);
    EXPECT_EQ(relay.process->waitExitCode(milliseconds(10000)), 0);
    EXPECT_NE(relay.process->stdoutText().find(
                  "mailbox-bench: relay stopped; toward the target: 0 datagrams, 0 dropped, 0 "
                  "duplicated, 0 reordered; toward the clients: 0 datagrams, 0 dropped, 0 "
                  "duplicated, 0 reordered; 0 client endpoints\n"),
              std::string::npos)
        << relay.process->stdoutText();
}

}  // namespace

// One client's conversation with one target: replies are matched to requests in order whether
// one or many are in flight, every measured reply is counted, and every way a target can fail
// (wrong words, wrong length, silence, hanging up) ends the run with a message that names the
// client, the request and the target.
#include <gtest/gtest.h>

#include "EchoWorkload.h"
#include "FaultyEchoServer.h"
#include "FrameEchoServer.h"
#include "IpbusWorkload.h"
#include "TargetSession.h"

namespace mbxbench {
namespace {

using benchtest::Fault;
using benchtest::FaultyEchoServer;
using std::chrono::milliseconds;

struct Fixture {
    explicit Fixture(WordRange words) : workload(words), pool(workload.makeRequests(11, 16)) {}

    std::unique_ptr<TargetSession> connect(int port, unsigned inflight,
                                           milliseconds timeout = milliseconds(2000)) {
        return std::make_unique<TargetSession>(
            "client 3", "bridge", BenchConnection("127.0.0.1", port, timeout), pool, nullptr,
            workload.maxReplyWords(), inflight, timeout);
    }

    EchoWorkload workload;
    std::vector<Request> pool;
    std::atomic<bool> abort{false};
};

class SessionInflight : public ::testing::TestWithParam<unsigned> {};

TEST_P(SessionInflight, CountsEveryMeasuredReplyAndNoWarmUp) {
    FrameEchoServer server("127.0.0.1", 0);
    Fixture f({1, 2000});
    auto session = f.connect(server.port(), GetParam());
    session->run(40, false, f.abort);
    session->run(100, true, f.abort);
    session->run(3, true, f.abort);
    EXPECT_EQ(session->latency().count(), 103u);
    EXPECT_EQ(session->totals().requests, 103u);
    std::uint64_t bytes = 0;
    for (std::uint64_t seq = 40; seq < 143; ++seq)
        bytes += f.pool[seq % f.pool.size()].frameBytes();
    EXPECT_EQ(session->totals().bytesSent, bytes);
    EXPECT_EQ(session->totals().bytesReceived, bytes);
    EXPECT_GT(session->latency().summarize().p50, 0);
}

INSTANTIATE_TEST_SUITE_P(Inflight, SessionInflight, ::testing::Values(1u, 2u, 16u, 64u));

// A target that holds every reply back for 5 ms can never show a shorter round trip, however
// fast the machine: this pins down when the clock starts and stops, in and out of pipelining,
// and the unit (nanoseconds in, microseconds out), without asserting anything about speed.
TEST_P(SessionInflight, RoundTripsIncludeTheTargetsDelay) {
    FaultyEchoServer server(Fault::None, 0, milliseconds(5));
    Fixture f({4, 4});
    auto session = f.connect(server.port(), GetParam());
    session->run(2, false, f.abort);
    session->run(12, true, f.abort);
    const LatencySummary summary = session->latency().summarize();
    ASSERT_EQ(summary.count, 12u);
    EXPECT_GE(summary.min, 5000.0);
}

TEST(TargetSession, AbortStopsARoundEarly) {
    FrameEchoServer server("127.0.0.1", 0);
    Fixture f({2, 2});
    auto session = f.connect(server.port(), 1);
    f.abort = true;
    session->run(1000, true, f.abort);
    EXPECT_EQ(session->totals().requests, 0u);
}

TEST(TargetSession, IpbusRepliesAreCheckedByTheWorkload) {
    // An echo of an IPbus packet keeps the request's info codes, so the IPbus check must fail
    // where the echo check would pass.
    FrameEchoServer server("127.0.0.1", 0);
    const IpbusWorkload ipbus({3, 3});
    const std::vector<Request> pool = ipbus.makeRequests(1, 4);
    std::atomic<bool> abort{false};
    TargetSession session("client 1", "bridge",
                          BenchConnection("127.0.0.1", server.port(), milliseconds(2000)), pool,
                          &ipbus, ipbus.maxReplyWords(), 1, milliseconds(2000));
    try {
        session.run(1, true, abort);
        FAIL() << "an echo passed as an IPbus reply";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("transaction 0 failed with info code 15"),
                  std::string::npos)
            << e.what();
    }
}

struct FaultCase {
    const char* name;
    Fault fault;
    unsigned inflight;
    const char* message;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class SessionFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(SessionFaults, EndTheRunNamingClientRequestAndTarget) {
    const FaultCase& c = GetParam();
    FaultyEchoServer server(c.fault, 7);
    Fixture f({20, 20});
    auto session = f.connect(server.port(), c.inflight, milliseconds(300));
    try {
        session->run(50, true, f.abort);
        FAIL() << "the fault went unnoticed";
    } catch (const std::runtime_error& e) {
        const std::string expected =
            "client 3, request 7 to bridge 127.0.0.1:" + std::to_string(server.port()) + ": " +
            c.message;
        EXPECT_EQ(std::string(e.what()).substr(0, expected.size()), expected) << e.what();
    }
    EXPECT_LT(session->totals().requests, 7u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SessionFaults,
    ::testing::Values(
        FaultCase{"FlipBlocking", Fault::FlipWord, 1, "reply word 10 is"},
        FaultCase{"FlipPipelined", Fault::FlipWord, 16, "reply word 10 is"},
        FaultCase{"ShortBlocking", Fault::ShortReply, 1, "reply has 19 words, expected 20"},
        FaultCase{"ShortPipelined", Fault::ShortReply, 4, "reply has 19 words, expected 20"},
        FaultCase{"LongBlocking", Fault::LongReply, 1, "reply announces 21 words, expected 20"},
        FaultCase{"LongPipelined", Fault::LongReply, 16, "reply announces 21 words"},
        FaultCase{"SilentBlocking", Fault::Silent, 1, "no reply within 300 ms"},
        FaultCase{"SilentPipelined", Fault::Silent, 16, "no reply within 300 ms"},
        FaultCase{"CloseBlocking", Fault::Close, 1, "127.0.0.1:"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(TargetSession, ClosedConnectionSaysSo) {
    FaultyEchoServer server(Fault::Close, 1);
    Fixture f({2, 2});
    auto session = f.connect(server.port(), 1);
    try {
        session->run(5, true, f.abort);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("closed the connection"), std::string::npos)
            << e.what();
    }
}

// With requests still going out when the target hangs up, either the send or the receive may
// notice first; both must end the run with the client named.
TEST(TargetSession, HangUpWhilePipeliningEndsTheRun) {
    FaultyEchoServer server(Fault::Close, 7);
    Fixture f({20, 20});
    auto session = f.connect(server.port(), 8);
    try {
        session->run(50, true, f.abort);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        EXPECT_EQ(what.rfind("client 3, request ", 0), 0u) << what;
        const bool named = what.find("closed the connection") != std::string::npos ||
                           what.find("Failed to send to") != std::string::npos ||
                           what.find("Failed to receive from") != std::string::npos;
        EXPECT_TRUE(named) << what;
    }
    EXPECT_LT(session->totals().requests, 7u);
}

TEST(TargetSession, RefusedConnectionIsReported) {
    FrameEchoServer server("127.0.0.1", 0);
    const int port = server.port();
    server.stop();
    try {
        BenchConnection connection("127.0.0.1", port, milliseconds(500));
        FAIL() << "connected to a stopped server";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Could not connect to 127.0.0.1:" + std::to_string(port) +
                                             ": Connection refused");
    }
}

}  // namespace
}  // namespace mbxbench

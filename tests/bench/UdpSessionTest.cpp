// One client's conversation with an IPbus target over UDP: a status packet first, packet IDs in
// order from the target's next expected one and wrapping past 0xffff, replies matched to their
// requests by ID, every loss repaired as ControlHub repairs it, and a target that restarts or
// stops answering dealt with in bounded time. The target logs every datagram that comes, so each
// test names the packets the client sent, in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "FaultyUdpTarget.h"
#include "IpbusWorkload.h"
#include "TestSupport.h"
#include "UdpSession.h"

namespace mbxbench {
namespace {

using benchtest::Corruption;
using benchtest::FaultyUdpTarget;
using std::chrono::milliseconds;

// Waits so long that a reply on time is never taken for a late one, even on a machine four times
// slower than usual: the log then holds only the recoveries that a test sets off.
const UdpRecovery kPatient{milliseconds(250), milliseconds(260), 5};
const milliseconds kTimeout(10000);

struct Fixture {
    explicit Fixture(FaultyUdpTarget::Settings settings = {}, WordRange words = {3, 3})
        : target(settings), workload(words), pool(workload.makeRequests(5, 16)) {}

    std::unique_ptr<UdpSession> connect(unsigned inflight, ByteOrder order = ByteOrder::kLittle,
                                        UdpRecovery recovery = kPatient,
                                        milliseconds timeout = kTimeout) {
        return connectTo(target.port(), inflight, order, recovery, timeout);
    }

    std::unique_ptr<UdpSession> connectTo(int port, unsigned inflight, ByteOrder order,
                                          UdpRecovery recovery, milliseconds timeout) {
        return std::make_unique<UdpSession>("client 3", "udp", DatagramSocket("127.0.0.1", port),
                                            pool, workload, order, inflight, timeout, recovery);
    }

    FaultyUdpTarget target;
    IpbusWorkload workload;
    std::vector<Request> pool;
    std::atomic<bool> abort{false};
};

FaultyUdpTarget::Settings startingAt(std::uint16_t firstId, std::uint32_t buffers = 16) {
    FaultyUdpTarget::Settings settings;
    settings.firstId = firstId;
    settings.buffers = buffers;
    return settings;
}

// "C<first> ... C<last>".
std::string controls(unsigned first, unsigned last) {
    std::string text;
    for (unsigned id = first; id <= last; ++id)
        text += (id == first ? "C" : " C") + std::to_string(id);
    return text;
}

void expectRecoveries(const SessionTotals& totals, const RecoveryCounts& expected) {
    const RecoveryCounts& r = totals.recoveries;
    EXPECT_EQ(r.sessions, expected.sessions);
    EXPECT_EQ(r.statusPackets, expected.statusPackets);
    EXPECT_EQ(r.resendPackets, expected.resendPackets);
    EXPECT_EQ(r.resentRequests, expected.resentRequests);
    EXPECT_EQ(r.strayReplies, expected.strayReplies);
    EXPECT_EQ(r.givenUp, expected.givenUp);
}

class UdpInflight : public ::testing::TestWithParam<unsigned> {};

TEST_P(UdpInflight, StatusFirstThenIdsInOrderFromTheTargetsNextAcrossRounds) {
    Fixture f(startingAt(7));
    auto session = f.connect(GetParam());
    session->run(5, false, f.abort);
    session->run(15, true, f.abort);
    EXPECT_EQ(f.target.log(), "S " + controls(7, 26));
    EXPECT_EQ(session->totals().requests, 15u);
    EXPECT_EQ(session->latency().count(), 15u);
    EXPECT_EQ(session->totals().window, std::min(GetParam(), 16u));
    expectRecoveries(session->totals(), {1, 1, 0, 0, 0, 0});
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    for (std::uint64_t seq = 5; seq < 20; ++seq) {
        sent += f.pool[seq % f.pool.size()].payloadWords() * 4;
        received += f.pool[seq % f.pool.size()].replyWords * 4;
    }
    EXPECT_EQ(session->totals().bytesSent, sent) << "datagrams, no count word";
    EXPECT_EQ(session->totals().bytesReceived, received);
}

TEST_P(UdpInflight, IdsWrapFrom0xffffTo1AndNeverTake0) {
    Fixture f(startingAt(0xfffd));
    auto session = f.connect(GetParam());
    session->run(6, true, f.abort);
    EXPECT_EQ(f.target.log(), "S C65533 C65534 C65535 C1 C2 C3");
    EXPECT_EQ(session->totals().requests, 6u);
}

INSTANTIATE_TEST_SUITE_P(Inflight, UdpInflight, ::testing::Values(1u, 4u, 16u, 64u));

// Each fault of the target and what the client sends because of it, datagram by datagram.
struct RecoveryCase {
    const char* name;
    unsigned inflight;
    std::uint32_t buffers;
    std::uint64_t requests;
    std::function<void(FaultyUdpTarget&)> fault;
    const char* log;
    RecoveryCounts counts;
};

void PrintTo(const RecoveryCase& c, std::ostream* os) {
    *os << c.name;
}

class UdpRecoveries : public ::testing::TestWithParam<RecoveryCase> {};

TEST_P(UdpRecoveries, SendWhatControlHubSends) {
    const RecoveryCase& c = GetParam();
    Fixture f(startingAt(1, c.buffers));
    c.fault(f.target);
    auto session = f.connect(c.inflight);
    session->run(c.requests, true, f.abort);
    EXPECT_EQ(f.target.log(), c.log);
    EXPECT_EQ(session->totals().requests + c.counts.givenUp, c.requests) << "all others verified";
    expectRecoveries(session->totals(), c.counts);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, UdpRecoveries,
    ::testing::Values(
        RecoveryCase{"LostRequest",
                     1,
                     16,
                     5,
                     [](FaultyUdpTarget& faulty) { faulty.loseRequest(3); },
                     "S C1 C2 C3- S C3 C4 C5",
                     {1, 2, 0, 1, 0, 0}},
        // The target drops the three after the lost one as out of sequence: all four go again.
        RecoveryCase{"LostRequestFourInFlight",
                     4,
                     16,
                     10,
                     [](FaultyUdpTarget& faulty) { faulty.loseRequest(3); },
                     "S C1 C2 C3- C4x C5x C6x S C3 C4 C5 C6 C7 C8 C9 C10",
                     {1, 2, 0, 4, 0, 0}},
        RecoveryCase{"LostRequestTwice",
                     1,
                     16,
                     5,
                     [](FaultyUdpTarget& faulty) { faulty.loseRequest(3, 2); },
                     "S C1 C2 C3- S C3- S C3 C4 C5",
                     {1, 3, 0, 2, 0, 0}},
        RecoveryCase{"LostReply",
                     1,
                     16,
                     5,
                     [](FaultyUdpTarget& faulty) { faulty.loseReply(3); },
                     "S C1 C2 C3 S R3 C4 C5",
                     {1, 2, 1, 0, 0, 0}},
        // Replies 4 and 5 come, and wait for 2 and 3: only those are asked for, oldest first.
        RecoveryCase{"LostRepliesFourInFlight",
                     4,
                     16,
                     10,
                     [](FaultyUdpTarget& faulty) {
                         faulty.loseReply(2);
                         faulty.loseReply(3);
                     },
                     "S C1 C2 C3 C4 C5 S R2 R3 C6 C7 C8 C9 C10",
                     {1, 2, 2, 0, 0, 0}},
        RecoveryCase{"LostResentReply",
                     1,
                     16,
                     4,
                     [](FaultyUdpTarget& faulty) { faulty.loseReply(3, 2); },
                     "S C1 C2 C3 S R3 S R3 C4",
                     {1, 3, 2, 0, 0, 0}},
        RecoveryCase{"DuplicateReplyIsStray",
                     1,
                     16,
                     3,
                     [](FaultyUdpTarget& faulty) { faulty.duplicateReply(2); },
                     "S C1 C2 C3",
                     {1, 1, 0, 0, 1, 0}},
        // Four in flight, as the target keeps four replies, though sixteen were asked for.
        RecoveryCase{"WindowOfTheTargetsBuffers",
                     16,
                     4,
                     8,
                     [](FaultyUdpTarget& faulty) { faulty.loseReply(1); },
                     "S C1 C2 C3 C4 S R1 C5 C6 C7 C8",
                     {1, 2, 1, 0, 0, 0}},
        RecoveryCase{"WindowOfTheClient",
                     2,
                     16,
                     4,
                     [](FaultyUdpTarget& faulty) { faulty.loseReply(1); },
                     "S C1 C2 S R1 C3 C4",
                     {1, 2, 1, 0, 0, 0}},
        // Back at 1, the target drops 4 and keeps no reply to resend: five attempts, then a new
        // session that adopts ID 1.
        RecoveryCase{"TargetRestart",
                     1,
                     16,
                     8,
                     [](FaultyUdpTarget& faulty) { faulty.restartAfter(3); },
                     "S C1 C2 C3 C4x S R4x S R4x S R4x S R4x S R4x S C1 C2 C3 C4",
                     {2, 7, 5, 0, 0, 1}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(UdpSession, ANewSessionComesFromANewPort) {
    Fixture f;
    f.target.restartAfter(2);
    auto session = f.connect(1);
    const std::uint16_t first = session->localPort();
    session->run(4, true, f.abort);
    const auto arrivals = f.target.arrivals();
    ASSERT_GE(arrivals.size(), 3u);
    EXPECT_EQ(arrivals.front().sourcePort, first);
    EXPECT_NE(session->localPort(), first);
    EXPECT_EQ(arrivals[arrivals.size() - 2].what, "S");
    EXPECT_EQ(arrivals[arrivals.size() - 2].sourcePort, session->localPort());
    EXPECT_EQ(arrivals.back().what, "C1");
}

// ControlHub's own figures: 20 ms to a reply, then five attempts 21 ms apart. A path that loses
// everything of one session makes them show. The times are the kernel's, taken as each datagram
// was sent; only lower bounds are asserted, since a loaded machine makes timers late, never early.
TEST(UdpSession, GivesUpAfterFiveAttemptsAboutTwentyOneMillisecondsApart) {
    Fixture f;
    f.target.deafenAt(3);
    auto session = f.connect(1, ByteOrder::kLittle, UdpRecovery{});
    session->run(4, true, f.abort);
    const std::string log = f.target.log();
    ASSERT_NE(log.find("C3- S- S- S- S- S- S C3"), std::string::npos) << log;
    EXPECT_EQ(session->totals().recoveries.givenUp, 1u);
    EXPECT_EQ(session->totals().recoveries.sessions, 2u);
    EXPECT_EQ(session->totals().requests, 3u);
    const auto arrivals = f.target.arrivals();
    const auto lost = std::find_if(arrivals.begin(), arrivals.end(),
                                   [](const auto& a) { return a.what == "C3-"; });
    ASSERT_GE(arrivals.end() - lost, 7);
    // An emulator hands the program no kernel time stamps of its own datagrams.
    if (!testsupport::emulatorWords().empty())
        GTEST_SKIP() << "no kernel time stamps under an emulator";
    EXPECT_GE(lost[1].at - lost[0].at, milliseconds(20)) << "the first attempt";
    for (int i = 2; i < 7; ++i)
        EXPECT_GE(lost[i].at - lost[i - 1].at, milliseconds(21)) << "after attempt " << i - 1;
}

class UdpByteOrders : public ::testing::TestWithParam<ByteOrder> {};

TEST_P(UdpByteOrders, ControlPacketsInTheChosenOrderStatusAndResendBigEndian) {
    Fixture f;
    f.target.loseReply(2);
    auto session = f.connect(1, GetParam());
    session->run(3, true, f.abort);
    EXPECT_EQ(f.target.log(), "S C1 C2 S R2 C3");
    EXPECT_EQ(session->totals().requests, 3u);
    for (const auto& a : f.target.arrivals()) {
        const bool control = a.what[0] == 'C';
        EXPECT_EQ(a.bigEndian, control ? GetParam() == ByteOrder::kBig : true) << a.what;
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, UdpByteOrders,
                         ::testing::Values(ByteOrder::kLittle, ByteOrder::kBig),
                         [](const auto& test) {
                             return test.param == ByteOrder::kBig ? "Big" : "Little";
                         });

struct WrongReplyCase {
    const char* name;
    Corruption corruption;
    unsigned inflight;
    const char* message;
};

void PrintTo(const WrongReplyCase& c, std::ostream* os) {
    *os << c.name;
}

class UdpWrongReplies : public ::testing::TestWithParam<WrongReplyCase> {};

TEST_P(UdpWrongReplies, EndTheRunNamingClientRequestAndTarget) {
    const WrongReplyCase& c = GetParam();
    Fixture f;
    f.target.corruptReply(2, c.corruption);
    auto session = f.connect(c.inflight);
    try {
        session->run(20, true, f.abort);
        FAIL() << "the wrong reply went unnoticed";
    } catch (const std::runtime_error& e) {
        const std::string expected =
            "client 3, request 2 to udp 127.0.0.1:" + std::to_string(f.target.port()) + ": " +
            c.message;
        EXPECT_EQ(std::string(e.what()).substr(0, expected.size()), expected) << e.what();
    }
    EXPECT_LT(session->totals().requests, 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, UdpWrongReplies,
    ::testing::Values(
        WrongReplyCase{"TransactionHeader", Corruption::kFlipHeader, 1,
                       "transaction 0 reply header is"},
        WrongReplyCase{"TransactionHeaderPipelined", Corruption::kFlipHeader, 16,
                       "transaction 0 reply header is"},
        WrongReplyCase{"Short", Corruption::kShortReply, 1, "reply has 2 words, expected 3"},
        WrongReplyCase{"OtherByteOrder", Corruption::kOtherByteOrder, 1,
                       "reply header 0xf0020020 reads as a control header only in the other "
                       "byte order"},
        WrongReplyCase{"NotIpbus", Corruption::kNotIpbus, 16,
                       "datagram header 0x12345678 is no IPbus 2.0 control or status reply"}),
    [](const auto& test) { return std::string(test.param.name); });

struct SilenceCase {
    const char* name;
    std::function<void(FaultyUdpTarget&)> fault;
    bool nothingListens;
    milliseconds wait;  // for a reply, before it is chased
    milliseconds timeout;
    std::uint64_t request;  // that the failure names
    const char* what;
};

void PrintTo(const SilenceCase& c, std::ostream* os) {
    *os << c.name;
}

class UdpSilence : public ::testing::TestWithParam<SilenceCase> {};

TEST_P(UdpSilence, EndsTheRunOnceNothingComesForTheTimeOut) {
    const SilenceCase& c = GetParam();
    Fixture f;
    c.fault(f.target);
    int port = f.target.port();
    if (c.nothingListens)
        port = FaultyUdpTarget().port();  // gone again at once
    const UdpRecovery recovery{c.wait, c.wait + milliseconds(10), 5};
    auto session = f.connectTo(port, 1, ByteOrder::kLittle, recovery, c.timeout);
    try {
        session->run(20, true, f.abort);
        FAIL() << "a silent target went unnoticed";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "client 3, request " + std::to_string(c.request) +
                                             " to udp 127.0.0.1:" + std::to_string(port) + ": " +
                                             c.what);
    }
}

// Every figure leaves five times the room that the event before it needs, so that the replies
// that do come are never the ones that are late.
INSTANTIATE_TEST_SUITE_P(
    Targets, UdpSilence,
    ::testing::Values(
        SilenceCase{"FromTheStart", [](FaultyUdpTarget& faulty) { faulty.silence(); }, false,
                    milliseconds(20), milliseconds(300), 1,
                    "no reply to the status packet within 300 ms"},
        // The host answers that nothing listens: as good as silence to a client that recovers.
        SilenceCase{"NothingListens", [](FaultyUdpTarget&) {}, true, milliseconds(20),
                    milliseconds(300), 1, "no reply to the status packet within 300 ms"},
        // Request 3 is given up after 100 + 5 x 110 ms; the session for request 4 gets no
        // status reply.
        SilenceCase{"AfterTwoReplies", [](FaultyUdpTarget& faulty) { faulty.silenceAfter(2); },
                    false, milliseconds(100), milliseconds(3000), 4,
                    "no reply to the status packet within 3000 ms"},
        // A time-out shorter than the recovery (1,000 + 5 x 1,010 ms) ends it first.
        SilenceCase{"BeforeTheRecoveryEnds",
                    [](FaultyUdpTarget& faulty) { faulty.silenceAfter(2); }, false,
                    milliseconds(1000), milliseconds(1500), 3, "no reply within 1500 ms"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(UdpSession, PacketsLargerThanTheTargetsMtuAreRefusedAtTheStatus) {
    FaultyUdpTarget::Settings small;
    small.mtuBytes = 64;
    Fixture f(small, {3, 40});
    auto session = f.connect(1);
    try {
        session->run(5, true, f.abort);
        FAIL() << "packets beyond the MTU were sent";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("bytes that the target takes (the MTU of its status "
                                             "reply)"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_EQ(f.target.log(), "S");
}

TEST(UdpSession, AStatusReplyThatExpectsIdZeroIsRefused) {
    Fixture f(startingAt(0));
    auto session = f.connect(1);
    try {
        session->run(5, true, f.abort);
        FAIL() << "ID 0 adopted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("status reply's next expected header is 0x200000f0"),
                  std::string::npos)
            << e.what();
    }
}

TEST(UdpSession, AbortStopsARoundEarly) {
    Fixture f;
    auto session = f.connect(4);
    f.abort = true;
    session->run(1000, true, f.abort);
    EXPECT_EQ(session->totals().requests, 0u);
    EXPECT_EQ(f.target.log(), "");
}

}  // namespace
}  // namespace mbxbench

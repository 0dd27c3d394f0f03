// The bridge as an IPbus 2.0 UDP target, end to end: mailbox-bridge with -U over a memory file
// served by mailbox-sim's IPbus target, and UDP clients on loopback.
//
// The bridge serves datagrams one at a time, in the order they come. So a datagram that must go
// unanswered is followed by a status request from the same client: the next datagram that
// client receives is the status reply, or the drop was a fault. No test waits for silence.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "IpbusHeaders.h"
#include "SimAndBridge.h"
#include "TestSupport.h"
#include "UdpClient.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ByteOrder;
using testsupport::ChildProcess;
using testsupport::UdpClient;
using testsupport::Words;

constexpr std::uint32_t kStatusHeader = 0x200000f1;
// The simulator's pages hold 4,096 words: replies of up to 4,091 words, requests of up to 4,094.
constexpr std::uint32_t kMtu = 16364;
constexpr std::uint32_t kLargestRequestWords = 4094;
// The largest payload of a datagram over IPv4, in whole words.
constexpr std::size_t kMostDatagramWords = 65507 / 4;

constexpr std::uint32_t header(std::uint32_t id) {
    return IpbusHeaders::packetHeader(id);
}

constexpr std::uint32_t kAdd = 5;
constexpr std::uint32_t kSuccess = 0;

// The reply to controlPacket(id, addTransaction(...)) whose register held before.
Words addReply(std::uint16_t id, std::uint32_t before) {
    return {header(id), IpbusHeaders::transactionHeader(0, 1, kAdd, kSuccess), before};
}

std::string orderName(ByteOrder order) {
    return order == ByteOrder::host ? "HostOrder" : "SwappedOrder";
}

// A control packet of writes whose request is exactly words words long: transactions of up to
// 255 registers from address on, register a holding value(a).
Words writePacketOfLength(std::uint16_t id, std::uint32_t address, std::size_t words,
                          std::uint32_t (*value)(std::uint32_t)) {
    Words packet = testsupport::controlPacket(id, {});
    while (packet.size() < words) {
        const std::size_t left = words - packet.size();
        const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(255, left - 2));
        Words data(count);
        for (std::uint32_t i = 0; i < count; ++i)
            data[i] = value(address + i);
        const Words write = testsupport::writeTransaction(address, data);
        packet.insert(packet.end(), write.begin(), write.end());
        address += count;
    }
    return packet;
}

std::uint32_t patternAt(std::uint32_t address) {
    return address * 2654435761u;
}

class UdpTest : public ::testing::Test {
  protected:
    void SetUp() override { rig.startSimulator({}); }

    void startBridge(const std::vector<std::string>& options = {}) {
        rig.startBridgeWithUdp(options);
        ASSERT_TRUE(rig.bridge().waitForStdout("Memory window: ", 10s)) << rig.output();
        udpPort = rig.udpPort();
    }

    void TearDown() override {
        if (!rig.hasBridge() || !rig.bridge().running())
            return;
        EXPECT_EQ(rig.stopBridge(10s), 0) << rig.output();
        const std::string out = rig.bridge().stdoutText();
        EXPECT_EQ(out.substr(out.size() - std::min<std::size_t>(out.size(), 16)),
                  "Server stopped.\n");
    }

    // A fresh statistics line's count in field name.
    std::uint64_t statistic(const std::string& name) {
        const auto count = testsupport::bridgeStatistic(rig.bridge(), name);
        EXPECT_TRUE(count.has_value()) << name << "\n" << rig.output();
        return count.value_or(0);
    }

    // The status of client's endpoint; the next datagram the client receives must be its reply.
    Words status(UdpClient& client, ByteOrder order = ByteOrder::swapped) {
        const auto reply = client.exchange(udpPort, testsupport::statusPacket(), 5s, order);
        EXPECT_TRUE(reply.has_value()) << "no status reply";
        if (!reply)
            return {};
        EXPECT_EQ(reply->size(), 16u);
        EXPECT_EQ(reply->front(), kStatusHeader) << "a reply came before the status reply";
        return *reply;
    }

    // The next expected control header, which the status tells: nothing else came first.
    std::uint32_t nextExpected(UdpClient& client) {
        const Words words = status(client);
        return words.size() > 3 ? words[3] : 0;
    }

    testsupport::SimAndBridge rig;
    int udpPort = 0;
};

class UdpOrderTest : public UdpTest, public ::testing::WithParamInterface<ByteOrder> {};

// Each packet adds 1 to a register and answers the value before: a packet that ran twice, or one
// that ran though it should not have, shows in the values.
TEST_P(UdpOrderTest, ControlPacketsRunInTheirIdOrderAndNothingRunsTwice) {
    startBridge();
    const ByteOrder order = GetParam();
    struct Step {
        std::uint16_t id;
        bool runs;
        std::uint16_t expectedAfter;
    };
    const Step steps[] = {
        {1, true, 2},  {2, true, 3}, {2, false, 3},  // a duplicate
        {1, false, 3},                               // an old one
        {4, false, 3},                               // one ahead of its turn
        {3, true, 4},  {0, true, 4},                 // ID 0 is served and moves nothing
        {4, true, 5},  {0, true, 5},
    };
    constexpr std::uint32_t kRegister = 0x2000;
    UdpClient client;
    std::uint32_t runs = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE("ID " + std::to_string(step.id));
        const Words packet =
            testsupport::controlPacket(step.id, testsupport::addTransaction(kRegister, 1));
        ASSERT_TRUE(client.send(udpPort, packet, order));
        if (step.runs) {
            const auto reply = client.receive(5s, order);
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(*reply, addReply(step.id, runs++));
        }
        EXPECT_EQ(nextExpected(client), header(step.expectedAfter));
    }
    const auto value = client.exchange(
        udpPort, testsupport::controlPacket(0, testsupport::readTransaction(kRegister)), 5s, order);
    EXPECT_EQ(value, testsupport::readReply(0, {runs}));
    EXPECT_EQ(statistic("udp_served"), runs + 1);
    EXPECT_EQ(statistic("udp_dropped_id"), 3u);
    EXPECT_EQ(statistic("requests"), 0u) << "UDP packets are not TCP requests";
}

INSTANTIATE_TEST_SUITE_P(Udp, UdpOrderTest, ::testing::Values(ByteOrder::host, ByteOrder::swapped),
                         [](const auto& order) { return orderName(order.param); });

// 65,535 packets, sixteen on the way at a time, as ControlHub keeps them.
TEST_F(UdpTest, PacketIdsWrapFrom0xffffTo1) {
    startBridge();
    UdpClient client;
    constexpr std::uint32_t kInFlight = 16;
    std::uint32_t sent = 0;
    const auto sendNext = [&] {
        ++sent;
        return client.send(udpPort, {header(sent)});
    };
    for (std::uint32_t i = 0; i < kInFlight; ++i)
        ASSERT_TRUE(sendNext());
    for (std::uint32_t answered = 1; answered <= 0xffff; ++answered) {
        const auto reply = client.receive(10s);
        ASSERT_TRUE(reply.has_value()) << "no reply to ID " << answered;
        ASSERT_EQ(*reply, Words{header(answered)});
        if (sent < 0xffff) {
            ASSERT_TRUE(sendNext());
        }
    }
    EXPECT_EQ(nextExpected(client), header(1));
    ASSERT_TRUE(client.send(udpPort, {header(0xffff)}));
    EXPECT_EQ(nextExpected(client), header(1)) << "0xffff again is a duplicate";
    EXPECT_EQ(client.exchange(udpPort, {header(1)}), Words{header(1)});
    EXPECT_EQ(nextExpected(client), header(2));
}

TEST_F(UdpTest, TheStatusReplyTellsEveryFieldOfItsEndpointInTheRequestsOrder) {
    startBridge();
    UdpClient client;
    const Words fresh = {kStatusHeader, kMtu, 16, header(1), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(status(client, ByteOrder::swapped), fresh);
    EXPECT_EQ(status(client, ByteOrder::host), fresh);

    const Words read = testsupport::readTransaction(0x10);
    ASSERT_TRUE(client.exchange(udpPort, testsupport::controlPacket(1, read)));
    ASSERT_TRUE(client.send(udpPort, testsupport::controlPacket(1, read)));  // dropped
    ASSERT_TRUE(client.exchange(udpPort, testsupport::controlPacket(0, read)));
    ASSERT_TRUE(client.exchange(udpPort, testsupport::resendPacket(1), 5s, ByteOrder::swapped));
    ASSERT_TRUE(client.send(udpPort, testsupport::resendPacket(9), ByteOrder::swapped));
    ASSERT_TRUE(client.exchange(udpPort, testsupport::controlPacket(2, read)));

    // The history newest first, from each word's lowest byte: ID 2 answered (0x10), the resend
    // of 9 dropped (0x22), that of 1 answered (0x12), ID 0 answered, ID 1 dropped (0x20), ID 1
    // answered. Then the last 4 control headers received, the last 4 sent, newest first.
    const Words expected = {
        kStatusHeader, kMtu,      16,        header(3), 0x10122210, 0x1020,    0,         0,
        header(2),     header(0), header(1), header(1), header(2),  header(0), header(1), 0};
    for (const ByteOrder order : {ByteOrder::swapped, ByteOrder::host, ByteOrder::swapped}) {
        SCOPED_TRACE(orderName(order));
        EXPECT_EQ(status(client, order), expected) << "a status request changes nothing";
    }
    UdpClient other;
    EXPECT_EQ(status(other), fresh) << "another endpoint has a state of its own";
    EXPECT_EQ(statistic("udp_status"), 6u);
}

TEST_F(UdpTest, AResendBringsBackAKeptReplyUnchangedAndNothingForOneNotKept) {
    startBridge();
    UdpClient client;
    constexpr std::uint32_t kPackets = 17;
    Words setUp;
    for (std::uint32_t id = 1; id <= kPackets; ++id) {
        const Words write = testsupport::writeTransaction(0x3000 + id, {0x1000 + id});
        setUp.insert(setUp.end(), write.begin(), write.end());
    }
    ASSERT_TRUE(client.exchange(udpPort, testsupport::controlPacket(0, setUp)));
    std::vector<std::string> replies(kPackets + 1);
    for (std::uint32_t id = 1; id <= kPackets; ++id) {
        const auto packet = testsupport::controlPacket(static_cast<std::uint16_t>(id),
                                                       testsupport::readTransaction(0x3000 + id));
        ASSERT_TRUE(client.send(udpPort, packet));
        const auto reply = client.receiveBytes(5s);
        ASSERT_TRUE(reply.has_value());
        ASSERT_EQ(testsupport::wordsOf(*reply),
                  testsupport::readReply(static_cast<std::uint16_t>(id), {0x1000 + id}));
        replies[id] = *reply;
    }
    // The last 16 are kept: 2 to 17. A resend usually comes big-endian; the reply comes back as
    // it went, in the order of its control packet.
    for (const int id : {17, 2, 9}) {
        SCOPED_TRACE("ID " + std::to_string(id));
        ASSERT_TRUE(client.send(udpPort, testsupport::resendPacket(static_cast<std::uint16_t>(id)),
                                ByteOrder::swapped));
        EXPECT_EQ(client.receiveBytes(5s), replies[static_cast<std::size_t>(id)]);
    }
    for (const int id : {1, 300, 0}) {
        SCOPED_TRACE("ID " + std::to_string(id));
        ASSERT_TRUE(client.send(udpPort, testsupport::resendPacket(static_cast<std::uint16_t>(id)),
                                ByteOrder::swapped));
        EXPECT_EQ(nextExpected(client), header(kPackets + 1)) << "nothing before the status";
    }
    UdpClient stranger;
    ASSERT_TRUE(stranger.send(udpPort, testsupport::resendPacket(17), ByteOrder::swapped));
    EXPECT_EQ(nextExpected(stranger), header(1)) << "a reply goes only to its own endpoint";
    EXPECT_EQ(statistic("udp_resent"), 3u);
    EXPECT_EQ(statistic("udp_dropped_not_kept"), 4u);
}

// A forged source address can ask for a kept reply with 4 bytes: it comes back a few times only.
TEST_F(UdpTest, AKeptReplyIsSentAgainAtMostFiveTimes) {
    startBridge();
    UdpClient client;
    const Words packet = testsupport::controlPacket(1, testsupport::readTransaction(0, 200));
    const auto reply = client.exchange(udpPort, packet);
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->size(), 202u);
    for (int time = 1; time <= 5; ++time) {
        ASSERT_TRUE(client.send(udpPort, testsupport::resendPacket(1), ByteOrder::swapped));
        EXPECT_EQ(client.receive(5s), reply) << time;
    }
    ASSERT_TRUE(client.send(udpPort, testsupport::resendPacket(1), ByteOrder::swapped));
    EXPECT_EQ(nextExpected(client), header(2));
    EXPECT_TRUE(rig.bridge().waitForStderr(
        "Dropped UDP packet from 127.0.0.1:" + std::to_string(client.localPort()) +
            ": reply already sent again 5 times\n",
        10s))
        << rig.output();
    EXPECT_EQ(statistic("udp_resent"), 5u);
    EXPECT_EQ(statistic("udp_dropped_resend_limit"), 1u);
}

// Two ControlHubs, or ControlHub and direct clients, each with a sequence of their own, and a
// TCP client beside them.
TEST_F(UdpTest, EachEndpointKeepsItsOwnSequence) {
    startBridge();
    UdpClient a, b, direct("127.0.0.2");
    testsupport::FrameClient tcp;
    ASSERT_TRUE(tcp.connect(rig.port()));
    const Words read = testsupport::readTransaction(0x40);
    struct Step {
        UdpClient* client;
        std::uint16_t id;
        bool runs;
    };
    const Step steps[] = {
        {&a, 1, true}, {&b, 1, true}, {&a, 2, true},  {&direct, 0, true}, {&b, 1, false},
        {&b, 2, true}, {&a, 3, true}, {&b, 5, false}, {&direct, 0, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE((step.client == &a   ? "a, ID "
                      : step.client == &b ? "b, ID "
                                          : "direct, ID ") +
                     std::to_string(step.id));
        ASSERT_TRUE(step.client->send(udpPort, testsupport::controlPacket(step.id, read)));
        if (step.runs)
            EXPECT_EQ(step.client->receive(5s), testsupport::readReply(step.id, {0}));
        else
            EXPECT_NE(nextExpected(*step.client), header(step.id));
        ASSERT_TRUE(tcp.sendFrame(testsupport::controlPacket(0, read)));
        EXPECT_EQ(tcp.receiveFrame(5s), testsupport::readReply(0, {0}));
    }
    EXPECT_EQ(nextExpected(a), header(4));
    EXPECT_EQ(nextExpected(b), header(3));
    EXPECT_EQ(nextExpected(direct), header(1));
    EXPECT_EQ(statistic("udp_endpoints"), 3u);
}

// After a restart the bridge expects ID 1 again: the client's next packet is dropped, and a
// client that then asks for the status (as ControlHub does after a failure) goes on from there.
TEST_F(UdpTest, AClientThatAsksForTheStatusGoesOnAfterARestartedBridge) {
    startBridge();
    UdpClient client;
    const Words read = testsupport::readTransaction(0x50);
    for (std::uint16_t id = 1; id <= 5; ++id)
        ASSERT_EQ(client.exchange(udpPort, testsupport::controlPacket(id, read)),
                  testsupport::readReply(id, {0}));
    ASSERT_EQ(rig.stopBridge(10s), 0) << rig.output();

    // The same UDP port, as the service restarts on its own.
    const std::string device = rig.device();
    const int samePort = udpPort;
    testsupport::Listening restarted = testsupport::startListening(
        [&](int port) {
            auto argv = testsupport::bridgeArgv(device)(port);
            argv.insert(argv.end(), {"-U", std::to_string(samePort)});
            return argv;
        },
        [&](int port) {
            return testsupport::bridgeListeningLine(port) + "Server is listening on UDP port " +
                   std::to_string(samePort) + "\n";
        },
        10s);
    ChildProcess& bridge = *restarted.process;
    ASSERT_TRUE(bridge.waitForStdout("Memory window: ", 10s));

    ASSERT_TRUE(client.send(udpPort, testsupport::controlPacket(6, read)));
    EXPECT_EQ(nextExpected(client), header(1));
    for (std::uint16_t id = 1; id <= 3; ++id)
        EXPECT_EQ(client.exchange(udpPort, testsupport::controlPacket(id, read)),
                  testsupport::readReply(id, {0}));
    bridge.sendSignal(SIGINT);
    EXPECT_EQ(bridge.waitExitCode(10s), 0);
}

// Each bad datagram comes from an address of its own, so that each has its line in full.
TEST_F(UdpTest, BadDatagramsAreDroppedWithTheirLineAndNeverReachTheMailbox) {
    startBridge();
    struct Case {
        const char* what;
        std::string bytes;
        const char* counter;
        const char* reason;
    };
    Words shortStatus = testsupport::statusPacket();
    shortStatus.pop_back();
    const Words tooLarge = writePacketOfLength(1, 0x4000, kLargestRequestWords + 1, patternAt);
    const Words largest(kMostDatagramWords, header(1));
    const Case cases[] = {
        {"empty", "", "udp_dropped_empty", "empty"},
        {"three bytes", std::string("\xf0\x00\x00", 3), "udp_dropped_partial",
         "not a whole number of 32-bit words"},
        {"a header and two bytes", testsupport::wireBytes({header(1)}) + "ab",
         "udp_dropped_partial", "not a whole number of 32-bit words"},
        {"no header", testsupport::wireBytes({0xdeadbeef, 0}), "udp_dropped_not_ipbus",
         "not an IPbus 2.0 packet"},
        {"version 1", testsupport::wireBytes({0x100000f0, 0x1000010f, 0}), "udp_dropped_not_ipbus",
         "not an IPbus 2.0 packet"},
        {"a byte-order nibble of 0xe", testsupport::wireBytes({0x200001e0}),
         "udp_dropped_not_ipbus", "not an IPbus 2.0 packet"},
        {"packet type 3", testsupport::wireBytes({0x200000f3}), "udp_dropped_type",
         "unknown packet type"},
        {"packet type 15, big-endian", testsupport::wireBytes({0x200001ff}, ByteOrder::swapped),
         "udp_dropped_type", "unknown packet type"},
        {"a status request of 15 words", testsupport::wireBytes(shortStatus, ByteOrder::swapped),
         "udp_dropped_length", "status packet not of 16 words"},
        {"a resend request of 2 words", testsupport::wireBytes({0x200001f2, 0}, ByteOrder::swapped),
         "udp_dropped_length", "resend packet not of 1 word"},
        {"one word more than the page takes", testsupport::wireBytes(tooLarge), "udp_dropped_large",
         "larger than the mailbox page takes"},
        {"the largest datagram", testsupport::wireBytes(largest), "udp_dropped_large",
         "larger than the mailbox page takes"},
    };
    int host = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string from = "127.0.1." + std::to_string(host++);
        UdpClient client(from);
        const std::uint64_t before = statistic(c.counter);
        ASSERT_TRUE(client.sendBytes(udpPort, c.bytes));
        EXPECT_EQ(nextExpected(client), header(1)) << "nothing came back, nothing moved";
        EXPECT_EQ(statistic(c.counter), before + 1);
        EXPECT_TRUE(rig.bridge().waitForStderr("Dropped UDP packet from " + from + ":" +
                                                   std::to_string(client.localPort()) + ": " +
                                                   c.reason + "\n",
                                               10s))
            << rig.bridge().stderrText();
    }
    UdpClient client;
    EXPECT_EQ(client.exchange(udpPort,
                              testsupport::controlPacket(0, testsupport::readTransaction(0x4000))),
              testsupport::readReply(0, {0}))
        << "the write of the packet too large never ran";
    EXPECT_EQ(statistic("udp_served"), 1u);
    ASSERT_EQ(rig.stopBridge(10s), 0);
    EXPECT_NE(rig.stopSimulator().find(" requests=1 "), std::string::npos)
        << "the mailbox saw the one good packet alone";
}

// The bookkeeping of the refusal lines: one line in full, then the count of the rest.
TEST_F(UdpTest, AFloodOfBadDatagramsGetsOneLineAndACountOfTheRest) {
    startBridge();
    UdpClient client;
    constexpr int kDatagrams = 100;
    for (int i = 0; i < kDatagrams; ++i)
        ASSERT_TRUE(client.sendBytes(udpPort, ""));
    const std::string full =
        "Dropped UDP packet from 127.0.0.1:" + std::to_string(client.localPort()) + ": empty\n";
    // Each window of a second gives one line in full and one summary of the others.
    const auto accounted = [&] {
        const std::string err = rig.bridge().stderrText();
        int lines = 0, more = 0;
        std::istringstream in(err);
        for (std::string line; std::getline(in, line);) {
            if (line + "\n" == full)
                ++lines;
            const std::string prefix = "Dropped ";
            const std::string suffix = " more UDP packets from 127.0.0.1 within 1 s: empty";
            if (line.size() > suffix.size() && line.rfind(prefix, 0) == 0 &&
                line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0)
                more += std::atoi(line.c_str() + prefix.size());
        }
        return std::make_pair(lines, more);
    };
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            const auto [lines, more] = accounted();
            return lines + more == kDatagrams;
        },
        10s))
        << rig.bridge().stderrText();
    // 100 datagrams sent at once fall into one window, or two if the bridge was set aside
    // between them for a second.
    EXPECT_GE(accounted().first, 1);
    EXPECT_LE(accounted().first, 2);
    EXPECT_EQ(statistic("udp_dropped_empty"), static_cast<std::uint64_t>(kDatagrams));
}

TEST_F(UdpTest, OnlyDatagramsFromAllowedNetworksAreServed) {
    startBridge({"-a", "127.0.0.2/32"});
    UdpClient outsider("127.0.0.1"), allowed("127.0.0.2");
    const Words read = testsupport::controlPacket(0, testsupport::readTransaction(0x60));
    ASSERT_TRUE(outsider.send(udpPort, read));
    ASSERT_TRUE(outsider.send(udpPort, testsupport::statusPacket(), ByteOrder::swapped));
    // Served after the outsider's datagrams, which came first.
    EXPECT_EQ(allowed.exchange(udpPort, read), testsupport::readReply(0, {0}));
    EXPECT_EQ(outsider.receiveBytes(0ms), std::nullopt);
    EXPECT_TRUE(rig.bridge().waitForStderr(
        "Dropped UDP packet from 127.0.0.1:" + std::to_string(outsider.localPort()) +
            ": not in an allowed network\n",
        10s));
    EXPECT_EQ(statistic("udp_refused"), 2u);
    EXPECT_EQ(statistic("udp_served"), 1u);
}

// UDP has no empty frame: a request whose reply does not come gets nothing, its ID is used up
// and nothing is kept, so that a client asking for it again fails it instead of running it twice.
TEST_F(UdpTest, ARequestWhoseReplyTimesOutGetsNoDatagramAndNoKeptReply) {
    rig.stopSimulator();
    rig.startSimulator({"--mode", "silent"});
    startBridge({"-t", "20", "-l", "0"});
    UdpClient client;
    ASSERT_TRUE(
        client.send(udpPort, testsupport::controlPacket(1, testsupport::readTransaction(0))));
    const Words after = status(client);
    ASSERT_EQ(after.size(), 16u);
    EXPECT_EQ(after[3], header(2));
    EXPECT_EQ(after[4], 0x30u) << "ran without a reply";
    ASSERT_TRUE(client.send(udpPort, testsupport::resendPacket(1), ByteOrder::swapped));
    EXPECT_EQ(nextExpected(client), header(2));
    EXPECT_EQ(statistic("timeouts"), 1u);
    EXPECT_EQ(statistic("udp_unanswered"), 1u);
    EXPECT_EQ(statistic("udp_dropped_not_kept"), 1u);
    EXPECT_TRUE(rig.bridge().waitForStdout("Time out: ", 10s));
}

// The largest request the page takes, and a reply as long as the MTU, in both orders.
TEST_F(UdpTest, PacketsAsLargeAsThePageTakesAreServedBothWays) {
    startBridge();
    constexpr std::uint32_t kBase = 0x100000;
    const Words write = writePacketOfLength(1, kBase, kLargestRequestWords, patternAt);
    UdpClient client;
    const auto written = client.exchange(udpPort, write);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->front(), header(1));
    EXPECT_EQ(written->size(), 17u) << "a header per write transaction";

    // Reads whose reply fills the MTU: 15 transactions of 255 words and one of 249.
    Words reads, values;
    for (std::uint32_t address = kBase, left = 15 * 255 + 249; left > 0;) {
        const std::uint32_t count = std::min<std::uint32_t>(255, left);
        const Words read = testsupport::readTransaction(address, count);
        reads.insert(reads.end(), read.begin(), read.end());
        address += count;
        left -= count;
    }
    for (const ByteOrder order : {ByteOrder::host, ByteOrder::swapped}) {
        SCOPED_TRACE(orderName(order));
        const auto reply = client.receiveBytes(0ms);
        ASSERT_EQ(reply, std::nullopt);
        const std::uint16_t id = order == ByteOrder::host ? 2 : 3;
        ASSERT_TRUE(client.send(udpPort, testsupport::controlPacket(id, reads), order));
        const auto bytes = client.receiveBytes(5s);
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(bytes->size(), kMtu);
        const auto words = testsupport::wordsOf(*bytes, order);
        ASSERT_TRUE(words.has_value());
        EXPECT_EQ(words->front(), header(id));
        // The data words of the first transaction, after the packet and transaction headers.
        for (std::uint32_t i = 0; i < 255; ++i)
            ASSERT_EQ((*words)[2 + i], patternAt(kBase + i)) << i;
    }
}

// Bound with -b: datagrams to another address of the machine find no socket.
TEST_F(UdpTest, TheSocketIsBoundToTheAddressOfMinusB) {
    startBridge({"-b", "127.0.0.2"});
    UdpClient client;
    const Words read = testsupport::controlPacket(0, testsupport::readTransaction(0));
    ASSERT_TRUE(client.send(udpPort, read, ByteOrder::host, "127.0.0.2"));
    EXPECT_EQ(client.receive(5s), testsupport::readReply(0, {0}));

    // A connected socket hears of the port unreachable at 127.0.0.1 at once.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(udpPort));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    const std::string bytes = testsupport::wireBytes(read);
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    pollfd event{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&event, 1, 5000), 1);
    char byte;
    EXPECT_EQ(::recv(fd, &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    ::close(fd);
}

// The threads of the bridge's own that are not the main thread block the stop signals, the UDP
// side's among them: a stop signal always reaches the thread that waits in accept.
TEST_F(UdpTest, NoThreadButTheMainOneTakesAStopSignal) {
    if (!testsupport::emulatorWords().empty())
        GTEST_SKIP() << "an emulator's threads carry masks of its own";
    startBridge();
    UdpClient client;
    status(client);  // the UDP side's thread is up
    const int pid = rig.bridge().pid();
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    ASSERT_NE(dir, nullptr);
    int others = 0;
    for (dirent* entry = ::readdir(dir); entry != nullptr; entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || name == std::to_string(pid))
            continue;
        std::ifstream file(tasks + "/" + name + "/status");
        std::string blocked;
        for (std::string line; std::getline(file, line);) {
            if (line.rfind("SigBlk:", 0) == 0)
                blocked = line.substr(7);
        }
        const unsigned long long mask = std::strtoull(blocked.c_str(), nullptr, 16);
        const unsigned long long stops = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
        EXPECT_EQ(mask & stops, stops) << "thread " << name << " takes a stop signal";
        ++others;
    }
    ::closedir(dir);
    // The accept log's, the statistics reporter's and the UDP side's, at least.
    EXPECT_GE(others, 3);
}

// The UDP side's thread touches the window as the client threads do: a bus error there ends the
// bridge with the line that says where, not a silent death by SIGBUS.
TEST_F(UdpTest, ABusErrorOfAUdpTransactionIsReportedWithDeviceAndPhysicalAddress) {
    startBridge();
    rig.stopSimulator();
    ASSERT_EQ(
        ::truncate(rig.device().c_str(), static_cast<off_t>(testsupport::SimAndBridge::kAddress)),
        0);
    UdpClient client;
    ASSERT_TRUE(
        client.send(udpPort, testsupport::controlPacket(0, testsupport::readTransaction(0))));
    // The first access reads the page size, in the status block's first granule.
    EXPECT_EQ(rig.bridge().waitExitCode(10s), 1);
    EXPECT_EQ(rig.bridge().stderrText(),
              "Error: Bus error on " + rig.device() + " at physical address 0x40000000\n");
}

TEST(UdpCommandLine, ATakenUdpPortEndsTheStartBeforeTheListeningLine) {
    testsupport::TempDir dir;
    const std::string device = dir.file("mem");
    testsupport::makeSparseFile(device, 0x40000000 + 0x80000);
    const testsupport::HeldPort held(testsupport::Transport::udp);
    ChildProcess bridge({testsupport::bridgePath(), "-p",
                         std::to_string(testsupport::freeTcpPort()), "-m", "40000000", "-d", device,
                         "-U", std::to_string(held.port())});
    EXPECT_EQ(bridge.waitExitCode(10s), 1);
    EXPECT_EQ(bridge.stderrText(), "Error: Failed to bind UDP socket: Address already in use\n");
    EXPECT_EQ(bridge.stdoutText(), "");
}

}  // namespace

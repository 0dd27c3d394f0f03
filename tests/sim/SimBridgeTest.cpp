// End-to-end tests of mailbox-sim with the real mailbox-bridge over loopback: frames of every
// size echoed word for word, and IPbus 2.0 control, status and byte-swapped packets answered as
// a board answers them. Every test starts its own simulator and bridge on a fresh file and port.
#include <signal.h>

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <ostream>
#include <string>
#include <vector>

#include "IpbusWords.h"
#include "MailboxPeer.h"
#include "MemoryDir.h"
#include "TestSupport.h"

namespace {

using std::chrono::milliseconds;
using testsupport::ChildProcess;
using testsupport::FrameClient;
using testsupport::Words;

constexpr milliseconds kStartTimeout(10000);
constexpr milliseconds kReplyTimeout(10000);

using ipbustest::packetHeader;
using ipbustest::swapped;
using ipbustest::tx;

Words randomWords(std::size_t n, std::uint32_t seed) {
    std::mt19937 engine(seed);
    Words words(n);
    for (auto& w : words)
        w = static_cast<std::uint32_t>(engine());
    return words;
}

// A simulator and a bridge sharing a fresh file; both are stopped (and killed if need be) on
// destruction.
class SimAndBridge {
  public:
    explicit SimAndBridge(std::vector<std::string> simOptions = {})
        : simOptions_(std::move(simOptions)) {}

    ::testing::AssertionResult start() {
        std::vector<std::string> simArgs = {testsupport::simPath(), "--file", file_, "--address",
                                            "40000000"};
        simArgs.insert(simArgs.end(), simOptions_.begin(), simOptions_.end());
        sim_ = std::make_unique<ChildProcess>(simArgs);
        if (!sim_->waitForStdout("mailbox-sim: ready", kStartTimeout)) {
            return ::testing::AssertionFailure()
                   << "mailbox-sim did not start: " << sim_->stderrText();
        }
        try {
            testsupport::Listening started = testsupport::startListening(
                testsupport::bridgeArgv(file_), testsupport::bridgeListeningLine, kStartTimeout);
            port_ = started.port;
            bridge_ = std::move(started.process);
        } catch (const std::runtime_error& error) {
            return ::testing::AssertionFailure()
                   << "mailbox-bridge did not start: " << error.what();
        }
        return ::testing::AssertionSuccess();
    }

    ::testing::AssertionResult connect(FrameClient& client) const {
        if (client.connect(port_))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "cannot connect to port " << port_;
    }

    // Stops the simulator and returns its standard output, summary included.
    std::string stopSim() {
        sim_->sendSignal(SIGTERM);
        sim_->waitExitCode(kStartTimeout);
        return sim_->stdoutText();
    }

    // What both programs said and how the mailbox looks, for failure messages: a time-out of
    // the bridge shows there.
    std::string bridgeOutput() const {
        std::string text = "simulator " + std::string(sim_ && sim_->running() ? "running" : "gone");
        if (sim_)
            text += ", its output:\n" + sim_->stdoutText() + sim_->stderrText();
        if (bridge_)
            text += "bridge output:\n" + bridge_->stdoutText() + bridge_->stderrText();
        try {
            const simtest::MailboxPeer peer(file_, 0x40000000);
            text += "status block:";
            for (std::uint32_t w : peer.words(0, 4))
                text += " " + std::to_string(w);
        } catch (const std::exception& e) {
            text += e.what();
        }
        return text;
    }

    ~SimAndBridge() {
        if (bridge_) {
            bridge_->sendSignal(SIGINT);
            bridge_->waitExitCode(kStartTimeout);
        }
        if (sim_)
            stopSim();
    }

  private:
    testsupport::MemoryDir dir_;
    std::string file_ = dir_.file("mbx");
    std::vector<std::string> simOptions_;
    int port_ = 0;
    std::unique_ptr<ChildProcess> sim_;
    std::unique_ptr<ChildProcess> bridge_;
};

std::optional<Words> roundTrip(FrameClient& client, const Words& request) {
    if (!client.sendFrame(request))
        return std::nullopt;
    return client.receiveFrame(kReplyTimeout);
}

TEST(SimWithBridge, EchoesFramesOfEverySizeWordForWord) {
    SimAndBridge rig({"--mode", "echo"});
    ASSERT_TRUE(rig.start());
    FrameClient client;
    ASSERT_TRUE(rig.connect(client));
    // Twice round, so that every page takes requests of several sizes.
    const std::vector<std::size_t> sizes = {1, 2, 3, 4, 5, 16, 255, 350, 1000, 2046, 2047, 2048};
    for (std::size_t round = 0; round < 2; ++round) {
        for (std::size_t n : sizes) {
            const Words request = randomWords(n, static_cast<std::uint32_t>(n + round));
            EXPECT_EQ(roundTrip(client, request), request) << n << " words\n" << rig.bridgeOutput();
        }
    }
}

struct Geometry {
    std::string name;
    std::vector<std::string> options;
    std::vector<std::size_t> sizes;
};

// Test lists show a case by its name, not by its bytes.
void PrintTo(const Geometry& c, std::ostream* out) {
    *out << c.name;
}

class GeometryTest : public ::testing::TestWithParam<Geometry> {};

TEST_P(GeometryTest, EchoesThroughTheBridge) {
    std::vector<std::string> options = {"--mode", "echo"};
    options.insert(options.end(), GetParam().options.begin(), GetParam().options.end());
    SimAndBridge rig(options);
    ASSERT_TRUE(rig.start());
    FrameClient client;
    ASSERT_TRUE(rig.connect(client));
    for (std::size_t round = 0; round < 3; ++round) {
        for (std::size_t n : GetParam().sizes) {
            const Words request = randomWords(n, static_cast<std::uint32_t>(n * 3 + round));
            EXPECT_EQ(roundTrip(client, request), request) << n << " words\n" << rig.bridgeOutput();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, GeometryTest,
    ::testing::Values(
        // Two pages in turn: the next page is filled while the counter waits.
        Geometry{"TwoPagesInTurn", {"--pages", "3"}, {1, 350, 2047}},
        Geometry{"LargePages", {"--pages", "16", "--words-per-page", "8192"}, {1, 2047}},
        Geometry{"SmallPages", {"--pages", "64", "--words-per-page", "1024"}, {1, 350, 1019}},
        Geometry{"CounterWraps", {"--counter-start", "fffffffe"}, {1, 7}}),
    [](const auto& p) { return p.param.name; });

// One register space across the steps, so each step sees what the ones before it did.
struct IpbusStep {
    std::string name;
    Words request;
    Words reply;
};

TEST(SimWithBridge, AnswersIpbusControlPacketsAsABoardDoes) {
    SimAndBridge rig;
    ASSERT_TRUE(rig.start());
    FrameClient client;
    ASSERT_TRUE(rig.connect(client));
    const Words read255 = [] {
        Words w = {packetHeader(0), tx(9, 255, 0, 0)};
        for (std::uint32_t i = 0; i < 255; ++i)
            w.push_back(i == 0 ? 0xAB : i == 1 ? 0x21 : i == 2 ? 0x33 : 0);
        return w;
    }();
    const std::vector<IpbusStep> steps = {
        {"Write",
         {packetHeader(0), tx(1, 3, 1), 0x100, 0x11, 0x22, 0x33},
         {packetHeader(0), tx(1, 3, 1, 0)}},
        {"Read",
         {packetHeader(0), tx(2, 3, 0), 0x100},
         {packetHeader(0), tx(2, 3, 0, 0), 0x11, 0x22, 0x33}},
        {"NonIncrementingWrite",
         {packetHeader(0), tx(3, 3, 3), 0x200, 7, 8, 9},
         {packetHeader(0), tx(3, 3, 3, 0)}},
        {"NonIncrementingRead",
         {packetHeader(0), tx(4, 2, 2), 0x200},
         {packetHeader(0), tx(4, 2, 2, 0), 9, 9}},
        {"ReadModifyWriteBits",
         {packetHeader(0), tx(5, 1, 4), 0x100, 0xFFFFFF00, 0xAB, tx(6, 1, 0), 0x100},
         {packetHeader(0), tx(5, 1, 4, 0), 0x11, tx(6, 1, 0, 0), 0xAB}},
        {"ReadModifyWriteSum",
         {packetHeader(0), tx(7, 1, 5), 0x101, 0xFFFFFFFF, tx(8, 1, 0), 0x101},
         {packetHeader(0), tx(7, 1, 5, 0), 0x22, tx(8, 1, 0, 0), 0x21}},
        {"LongRead", {packetHeader(0), tx(9, 255, 0), 0x100}, read255},
        {"ConfigurationRead",
         {packetHeader(0), tx(10, 2, 6), 0},
         {packetHeader(0), tx(10, 2, 6, 0), 0x4D425853, 0x00020000}},
        {"ReadBusError",
         {packetHeader(0), tx(11, 1, 0), 0x10000},
         {packetHeader(0), tx(11, 1, 0, 4)}},
        {"WriteBusErrorStopsThePacket",
         {packetHeader(0), tx(12, 2, 1), 0xFFFF, 1, 2, tx(13, 1, 1), 0x100, 0xDEAD},
         {packetHeader(0), tx(12, 2, 1, 5)}},
        {"NothingAfterTheErrorWasWritten",
         {packetHeader(0), tx(14, 1, 0), 0x100},
         {packetHeader(0), tx(14, 1, 0, 0), 0xAB}},
        {"BadTransactionHeader",
         {packetHeader(0), 0x3000010f, 0x100},
         {packetHeader(0), 0x30000101}},
        {"FirstPacketId", {packetHeader(1), tx(15, 0, 0), 0}, {packetHeader(1), tx(15, 0, 0, 0)}},
        {"RepeatedPacketIdIsDropped", {packetHeader(1), tx(16, 1, 1), 0x100, 0}, {}},
        {"NextPacketId",
         {packetHeader(2), tx(17, 1, 0), 0x100},
         {packetHeader(2), tx(17, 1, 0, 0), 0xAB}},
    };
    for (const IpbusStep& step : steps) {
        EXPECT_EQ(roundTrip(client, step.request), step.reply) << step.name << "\n"
                                                               << rig.bridgeOutput();
    }
}

TEST(SimWithBridge, ByteSwappedPacketsAreAnsweredByteSwapped) {
    SimAndBridge rig;
    ASSERT_TRUE(rig.start());
    FrameClient client;
    ASSERT_TRUE(rig.connect(client));
    const Words write = {packetHeader(0), tx(1, 2, 1), 0x40, 0x01020304, 0xA0B0C0D0};
    EXPECT_EQ(roundTrip(client, swapped(write)), swapped({packetHeader(0), tx(1, 2, 1, 0)}))
        << rig.bridgeOutput();
    // Read back in host order: the words were stored as the swapped packet meant them.
    EXPECT_EQ(roundTrip(client, {packetHeader(0), tx(2, 2, 0), 0x40}),
              (Words{packetHeader(0), tx(2, 2, 0, 0), 0x01020304, 0xA0B0C0D0}))
        << rig.bridgeOutput();
    EXPECT_EQ(roundTrip(client, swapped({packetHeader(0), tx(3, 1, 5), 0x40, 1})),
              swapped({packetHeader(0), tx(3, 1, 5, 0), 0x01020304}))
        << rig.bridgeOutput();
}

TEST(SimWithBridge, StatusPacketSentBigEndianIsAnsweredBigEndian) {
    SimAndBridge rig;
    ASSERT_TRUE(rig.start());
    FrameClient client;
    ASSERT_TRUE(rig.connect(client));
    ASSERT_EQ(roundTrip(client, {packetHeader(1), tx(1, 0, 0), 0}),
              (Words{packetHeader(1), tx(1, 0, 0, 0)}))
        << rig.bridgeOutput();
    Words status(16, 0);
    status[0] = 0x200000f1;
    const std::optional<Words> reply = roundTrip(client, swapped(status));
    ASSERT_TRUE(reply) << rig.bridgeOutput();
    ASSERT_EQ(reply->size(), 16u);
    const Words host = swapped(*reply);
    EXPECT_EQ(host[0], 0x200000f1u);
    EXPECT_EQ(host[1], 2047u * 4) << "MTU: the most reply words the bridge carries whole";
    EXPECT_EQ(host[2], 16u);
    EXPECT_EQ(host[3], packetHeader(2)) << "next expected control packet";
    EXPECT_EQ(host[4] & 0xFF, 0x10u) << "newest event: a control packet answered";
    EXPECT_EQ(host[8], packetHeader(1)) << "last received control packet";
    EXPECT_EQ(host[12], packetHeader(1)) << "last sent control packet";
}

TEST(SimWithBridge, PipelinedRequestsAreAnsweredInOrder) {
    SimAndBridge rig;
    ASSERT_TRUE(rig.start());
    FrameClient client;
    ASSERT_TRUE(rig.connect(client));
    constexpr std::uint32_t kInFlight = 16;
    for (std::uint32_t i = 0; i < kInFlight; ++i) {
        ASSERT_TRUE(client.sendFrame({packetHeader(0), tx(i, 1, 5), 0x80, 1}));
    }
    for (std::uint32_t i = 0; i < kInFlight; ++i) {
        EXPECT_EQ(client.receiveFrame(kReplyTimeout), (Words{packetHeader(0), tx(i, 1, 5, 0), i}))
            << "reply " << i << "\n"
            << rig.bridgeOutput();
    }
}

TEST(SimWithBridge, RegistersOutliveAConnection) {
    SimAndBridge rig;
    ASSERT_TRUE(rig.start());
    {
        FrameClient first;
        ASSERT_TRUE(rig.connect(first));
        ASSERT_EQ(roundTrip(first, {packetHeader(0), tx(1, 1, 1), 0x500, 0x600DF00D}),
                  (Words{packetHeader(0), tx(1, 1, 1, 0)}))
            << rig.bridgeOutput();
    }
    FrameClient second;
    ASSERT_TRUE(rig.connect(second));
    EXPECT_EQ(roundTrip(second, {packetHeader(0), tx(2, 1, 0), 0x500}),
              (Words{packetHeader(0), tx(2, 1, 0, 0), 0x600DF00D}))
        << rig.bridgeOutput();
}

TEST(SimWithBridge, SilentModeLeavesTheBridgeToItsTimeout) {
    SimAndBridge rig({"--mode", "silent"});
    ASSERT_TRUE(rig.start());
    FrameClient client;
    ASSERT_TRUE(rig.connect(client));
    EXPECT_TRUE(roundTrip(client, {1, 2, 3})) << "the bridge answers with what the page holds";
    EXPECT_NE(rig.stopSim().find("requests=1 replies=0 timeouts-injected=1"), std::string::npos);
}

TEST(SimWithBridge, BadReplyHeaderAnnouncesTheLongestReply) {
    SimAndBridge rig({"--mode", "echo", "--bad-reply-header"});
    ASSERT_TRUE(rig.start());
    FrameClient client;
    ASSERT_TRUE(rig.connect(client));
    const std::optional<Words> reply = roundTrip(client, {1, 2, 3});
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->size(), 131070u) << rig.bridgeOutput();
    EXPECT_EQ(Words(reply->begin(), reply->begin() + 3), (Words{1, 2, 3}));
}

}  // namespace

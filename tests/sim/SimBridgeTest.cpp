// End-to-end tests of mailbox-sim with the real mailbox-bridge over loopback: frames echoed word
// for word through every page geometry, and IPbus 2.0 control, status and byte-swapped packets
// answered as a board answers them. Every test starts its own simulator and bridge on a fresh file
// and port.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "IpbusWords.h"
#include "MailboxPeer.h"
#include "SimAndBridge.h"
#include "TestSupport.h"

namespace {

using std::chrono::milliseconds;
using testsupport::FrameClient;
using testsupport::randomWords;
using testsupport::Words;

constexpr milliseconds kStartTimeout(10000);
constexpr milliseconds kReplyTimeout(10000);

using ipbustest::packetHeader;
using ipbustest::swapped;
using ipbustest::tx;

// Starts the simulator with options and the bridge on its file; a start that fails ends the test
// with both programs' output.
void start(testsupport::SimAndBridge& rig, const std::vector<std::string>& simOptions = {}) {
    // The simulator goes first because the bridge works on the file and status block that the
    // simulator prepares before it reports ready.
    rig.startSimulator(simOptions, kStartTimeout);
    rig.startBridge(kStartTimeout);
}

::testing::AssertionResult connect(const testsupport::SimAndBridge& rig, FrameClient& client) {
    if (client.connect(rig.port()))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "cannot connect to port " << rig.port();
}

// What both programs said and how the mailbox looks, for failure messages: a time-out of the
// bridge shows there.
std::string rigOutput(const testsupport::SimAndBridge& rig) {
    std::string text = rig.output();
    // Opening or reading the mailbox can throw. This function is called while a failure message is
    // being put together, so the exception's text is appended and the programs' output gathered
    // above still reaches the log.
    try {
        const simtest::MailboxPeer peer(rig.device(), testsupport::SimAndBridge::kAddress);
        text += "status block:";
        // Right after a start these four words are the page count, the words per page, the first
        // page and the counter, printed in decimal: "8 4096 1 0" for the default options.
        for (std::uint32_t w : peer.words(0, 4))
            text += " " + std::to_string(w);
    } catch (const std::exception& e) {
        text += e.what();
    }
    return text;
}

// A failed send and a missing reply both give nullopt, which compares unequal to every Words
// value, the empty one included. Callers can therefore compare the result directly with the
// expected words, and a time-out fails that comparison.
std::optional<Words> roundTrip(FrameClient& client, const Words& request) {
    if (!client.sendFrame(request))
        return std::nullopt;
    return client.receiveFrame(kReplyTimeout);
}

struct Geometry {
    // The name becomes part of the test's name, the options are added after "--mode echo", and the
    // sizes are request lengths in words.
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
    testsupport::SimAndBridge rig;
    start(rig, options);
    FrameClient client;
    ASSERT_TRUE(connect(rig, client));
    // Three rounds make small geometries reuse their pages: with three pages and three sizes, nine
    // requests go through pages 1 and 2 alone.
    for (std::size_t round = 0; round < 3; ++round) {
        for (std::size_t n : GetParam().sizes) {
            // The seed differs for each size and round because round stays below 3: 7 words in
            // round 2 use seed 23, and in round 1 seed 22. An echo left in a page by an earlier
            // request thus does not pass for the current one.
            const Words request = randomWords(n, static_cast<std::uint32_t>(n * 3 + round));
            EXPECT_EQ(roundTrip(client, request), request) << n << " words\n" << rigOutput(rig);
        }
    }
}

// LargePages fills the mailbox window exactly, 16 * 8192 = 131,072 words. In SmallPages, 1019 is
// the longest reply that a page of 1024 words holds, five fewer than the page has. CounterWraps
// starts two steps below zero, and its six requests carry the counter past it.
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
    // An empty reply stands for a frame without words, which must still arrive; silence would give
    // nullopt and fail the step.
    Words reply;
};

TEST(SimWithBridge, AnswersIpbusControlPacketsAsABoardDoes) {
    testsupport::SimAndBridge rig;
    start(rig);
    FrameClient client;
    ASSERT_TRUE(connect(rig, client));
    // The expected values come from the steps before LongRead. Register 0x100 went from 0x11 to
    // (0x11 & 0xFFFFFF00) | 0xAB = 0xAB, 0x101 from 0x22 to 0x22 + 0xFFFFFFFF = 0x21 modulo 2^32,
    // and 0x102 still holds 0x33. The read ends at 0x1FE, short of the 9 stored at 0x200, so the
    // rest is zero.
    const Words read255 = [] {
        Words w = {packetHeader(0), tx(9, 255, 0, 0)};
        for (std::uint32_t i = 0; i < 255; ++i)
            w.push_back(i == 0 ? 0xAB : i == 1 ? 0x21 : i == 2 ? 0x33 : 0);
        return w;
    }();
    // The arguments of tx are transaction id, word count, type and, in replies, the info code,
    // where 0 is success. Both read-modify-write replies carry the value from before the change.
    // Packets with id 0 can repeat freely, while id 1 sets the expected id to 2, so the second
    // packet with id 1 is dropped. That packet would write 0 to 0x100, and the 0xAB read in the
    // last step shows that it was not carried out. Moving or removing a step changes what later
    // ones must expect.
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
         {packetHeader(0), tx(11, 2, 0), 0xFFFFFFFF},
         {packetHeader(0), tx(11, 2, 0, 4)}},
        {"WriteBusErrorStopsThePacket",
         {packetHeader(0), tx(12, 2, 1), 0xFFFFFFFF, 1, 2, tx(13, 1, 1), 0x100, 0xDEAD},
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
        // A mismatch does not end the loop, so one wrong step may bring down later ones that
        // depend on its registers; the first failure in the log is the one to look at.
        EXPECT_EQ(roundTrip(client, step.request), step.reply) << step.name << "\n"
                                                               << rigOutput(rig);
    }
}

TEST(SimWithBridge, ByteSwappedPacketsAreAnsweredByteSwapped) {
    testsupport::SimAndBridge rig;
    start(rig);
    FrameClient client;
    ASSERT_TRUE(connect(rig, client));
    // Both data words change when their bytes are reversed, 0x01020304 into 0x04030201, so a swap
    // left out on the way in shows in the host-order read below.
    const Words write = {packetHeader(0), tx(1, 2, 1), 0x40, 0x01020304, 0xA0B0C0D0};
    EXPECT_EQ(roundTrip(client, swapped(write)), swapped({packetHeader(0), tx(1, 2, 1, 0)}))
        << rigOutput(rig);
    // Read back in host order: the words were stored as the swapped packet meant them.
    EXPECT_EQ(roundTrip(client, {packetHeader(0), tx(2, 2, 0), 0x40}),
              (Words{packetHeader(0), tx(2, 2, 0, 0), 0x01020304, 0xA0B0C0D0}))
        << rigOutput(rig);
    // The sum proves that arithmetic also works on host-order values: the swapped 1 is added as 1,
    // and the reply holds the old register value, swapped again.
    EXPECT_EQ(roundTrip(client, swapped({packetHeader(0), tx(3, 1, 5), 0x40, 1})),
              swapped({packetHeader(0), tx(3, 1, 5, 0), 0x01020304}))
        << rigOutput(rig);
}

TEST(SimWithBridge, StatusPacketSentBigEndianIsAnsweredBigEndian) {
    testsupport::SimAndBridge rig;
    start(rig);
    FrameClient client;
    ASSERT_TRUE(connect(rig, client));
    // This control packet gives the status reply a history to report: it is the last one received
    // and sent, and it moves the expected id from 1 to 2. A read of zero words is enough, answered
    // by its header alone.
    ASSERT_EQ(roundTrip(client, {packetHeader(1), tx(1, 0, 0), 0}),
              (Words{packetHeader(1), tx(1, 0, 0, 0)}))
        << rigOutput(rig);
    // A status request is 16 words long, a header and 15 zeros, and the reply has the same length.
    // Swapping the host-order words yields the big-endian form.
    Words status(16, 0);
    status[0] = 0x200000f1;
    const std::optional<Words> reply = roundTrip(client, swapped(status));
    ASSERT_TRUE(reply) << rigOutput(rig);
    // Checked before any element is read, since the checks below index up to word 12.
    ASSERT_EQ(reply->size(), 16u);
    const Words host = swapped(*reply);
    EXPECT_EQ(host[0], 0x200000f1u);
    // The value is in bytes: 4091 words of 4 bytes are 16,364.
    EXPECT_EQ(host[1], 4091u * 4) << "MTU: the most reply words a page of 4,096 words holds";
    EXPECT_EQ(host[2], 16u);
    EXPECT_EQ(host[3], packetHeader(2)) << "next expected control packet";
    EXPECT_EQ(host[4] & 0xFF, 0x10u) << "newest event: a control packet answered";
    EXPECT_EQ(host[8], packetHeader(1)) << "last received control packet";
    EXPECT_EQ(host[12], packetHeader(1)) << "last sent control packet";
}

TEST(SimWithBridge, PipelinedRequestsAreAnsweredInOrder) {
    testsupport::SimAndBridge rig;
    start(rig);
    FrameClient client;
    ASSERT_TRUE(connect(rig, client));
    constexpr std::uint32_t kInFlight = 16;
    for (std::uint32_t i = 0; i < kInFlight; ++i) {
        // All requests are sent before any reply is read. Each adds 1 to register 0x80, which
        // starts at zero, and gets the old value back, so reply i must carry both id i and value
        // i. A request lost, repeated or carried out of order would shift the values that follow.
        ASSERT_TRUE(client.sendFrame({packetHeader(0), tx(i, 1, 5), 0x80, 1}));
    }
    for (std::uint32_t i = 0; i < kInFlight; ++i) {
        EXPECT_EQ(client.receiveFrame(kReplyTimeout), (Words{packetHeader(0), tx(i, 1, 5, 0), i}))
            << "reply " << i << "\n"
            << rigOutput(rig);
    }
}

TEST(SimWithBridge, RegistersOutliveAConnection) {
    testsupport::SimAndBridge rig;
    start(rig);
    {
        // The inner block destroys the first client before the second one connects, so the value
        // read later has to come from the simulator's registers and not from anything tied to the
        // connection.
        FrameClient first;
        ASSERT_TRUE(connect(rig, first));
        ASSERT_EQ(roundTrip(first, {packetHeader(0), tx(1, 1, 1), 0x500, 0x600DF00D}),
                  (Words{packetHeader(0), tx(1, 1, 1, 0)}))
            << rigOutput(rig);
    }
    FrameClient second;
    ASSERT_TRUE(connect(rig, second));
    EXPECT_EQ(roundTrip(second, {packetHeader(0), tx(2, 1, 0), 0x500}),
              (Words{packetHeader(0), tx(2, 1, 0, 0), 0x600DF00D}))
        << rigOutput(rig);
}

}  // namespace

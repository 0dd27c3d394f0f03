// End-to-end tests of what IPbus client software asks of mailbox-sim behind mailbox-bridge: an
// address table of the kind real firmware has (registers and memories far above 0xffff, memories
// of a quarter of a million words and more, a FIFO), block transfers packed to the payload sizes
// clients are configured with, requests and replies of every length a page holds, and the bound
// on the memory that writes may take.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "IpbusPackets.h"
#include "IpbusWords.h"
#include "SimAndBridge.h"
#include "TestSupport.h"

namespace {

using ipbustest::Contents;
using ipbustest::packetHeader;
using ipbustest::tx;
using std::chrono::milliseconds;
using testsupport::FrameClient;
using testsupport::randomWords;
using testsupport::Words;

constexpr milliseconds kStartTimeout(10000);
constexpr milliseconds kReplyTimeout(10000);
// The simulator's default page of 4,096 words holds replies of 4,091 words after the reply header
// (5 words of the page go to the request and reply headers), and the bridge takes requests of up
// to 4,094 words (one for the request header, and the zero word that must follow the request
// inside its page).
constexpr std::size_t kPageReplyWords = 4091;
constexpr std::size_t kPageRequestWords = 4094;
// Payload sizes of an IPbus client, in words: the usual default (1,400 bytes), 8,192 bytes, and
// the most a 4,096-word page takes both ways.
constexpr std::size_t kDefaultPayload = 350;
constexpr std::size_t kPayload8192 = 2048;

// The value written to a register in these tests, different for every address and salt.
std::uint32_t valueAt(std::uint32_t address, std::uint32_t salt) {
    return (address * 2654435761u) ^ salt;
}

class SimAddressSpaceTest : public ::testing::Test {
  protected:
    void start(const std::vector<std::string>& simOptions = {}) {
        rig_.startSimulator(simOptions, kStartTimeout);
        rig_.startBridge(kStartTimeout);
        ASSERT_TRUE(client_.connect(rig_.port())) << rig_.output();
    }

    std::optional<Words> roundTrip(const Words& request) {
        if (!client_.sendFrame(request))
            return std::nullopt;
        return client_.receiveFrame(kReplyTimeout);
    }

    // Sends every packet and checks that its reply answers every transaction with success;
    // appends the data words read to data.
    ::testing::AssertionResult transfer(const std::vector<Words>& packets, Words* data = nullptr) {
        for (std::size_t i = 0; i < packets.size(); ++i) {
            const std::optional<Words> reply = roundTrip(packets[i]);
            if (!reply) {
                return ::testing::AssertionFailure() << "no reply to packet " << i << "\n"
                                                     << rig_.output();
            }
            const std::optional<Words> words = ipbustest::replyData(*reply);
            const std::size_t expected = ipbustest::replyWordsFor(packets[i]);
            if (reply->size() != expected || !words) {
                return ::testing::AssertionFailure()
                       << "packet " << i << " of " << packets[i].size() << " words: reply of "
                       << reply->size() << " words, " << expected << " expected"
                       << (words ? "" : ", a transaction failed");
            }
            if (data != nullptr)
                data->insert(data->end(), words->begin(), words->end());
        }
        return ::testing::AssertionSuccess();
    }

    testsupport::SimAndBridge rig_;
    FrameClient client_;
};

// An address table of the kind that firmware has, laid out as IPbus client software's own test
// table lays out its nodes.
struct Node {
    std::string id;
    std::uint32_t address;
    std::uint32_t words;
};
const std::vector<Node> kRegisters = {{"REG", 0x000001, 1},
                                      {"REG_UPPER_A", 0x210002, 1},
                                      {"REG_UPPER_B", 0x310002, 1},
                                      {"TOP", 0xFFFFFFFF, 1}};
const Node kFifo = {"FIFO", 0x000100, 1};
const std::vector<Node> kMemories = {{"MEM", 0x100000, 0x40000},
                                     {"LARGE_MEM", 0x1000000, 0x100000},
                                     {"TOP_MEM", 0xFFFF0000, 0x10000}};

TEST_F(SimAddressSpaceTest, RegistersAnywhereTakeWritesReadsAndReadModifyWrites) {
    start();
    for (const Node& r : kRegisters) {
        SCOPED_TRACE(r.id);
        const std::vector<std::pair<Words, Words>> steps = {
            {{packetHeader(0), tx(1, 1, 1), r.address, 0x12345678},
             {packetHeader(0), tx(1, 1, 1, 0)}},
            {{packetHeader(0), tx(2, 1, 0), r.address},
             {packetHeader(0), tx(2, 1, 0, 0), 0x12345678}},
            {{packetHeader(0), tx(3, 1, 4), r.address, 0xFFFF0000, 0xAB},
             {packetHeader(0), tx(3, 1, 4, 0), 0x12345678}},
            {{packetHeader(0), tx(4, 1, 5), r.address, 0x10},
             {packetHeader(0), tx(4, 1, 5, 0), 0x123400AB}},
            {{packetHeader(0), tx(5, 1, 0), r.address},
             {packetHeader(0), tx(5, 1, 0, 0), 0x123400BB}},
        };
        for (const auto& [request, reply] : steps)
            EXPECT_EQ(roundTrip(request), reply) << rig_.output();
    }
}

TEST_F(SimAddressSpaceTest, AFifoPortKeepsTheLastWordWrittenAndRepeatsItOnRead) {
    start();
    const Words written = randomWords(1000, 21);
    ASSERT_TRUE(
        transfer(ipbustest::blockWritePackets(kFifo.address, written, kPayload8192, false)));
    Words read;
    ASSERT_TRUE(
        transfer(ipbustest::blockReadPackets(kFifo.address, 1000, kPayload8192, false), &read));
    EXPECT_EQ(read, Words(1000, written.back()));
}

struct BlockCase {
    std::string name;
    std::uint32_t address;
    std::uint32_t words;
    std::size_t payloadWords;
};

void PrintTo(const BlockCase& c, std::ostream* out) {
    *out << c.name;
}

class BlockTransferTest : public SimAddressSpaceTest,
                          public ::testing::WithParamInterface<BlockCase> {};

// Written and read back in packets of the client's payload size: every packet's reply must come
// back whole and carry the words written.
TEST_P(BlockTransferTest, BlocksComeBackAsWritten) {
    const BlockCase& c = GetParam();
    start();
    const Words written = randomWords(c.words, c.address ^ c.words);
    ASSERT_TRUE(transfer(ipbustest::blockWritePackets(c.address, written, c.payloadWords)));
    Words read;
    ASSERT_TRUE(transfer(ipbustest::blockReadPackets(c.address, c.words, c.payloadWords), &read));
    EXPECT_TRUE(read == written) << read.size() << " words read";
}

INSTANTIATE_TEST_SUITE_P(
    Table, BlockTransferTest,
    ::testing::Values(
        // Inside the first 64 Ki words, where the simulator has always had registers.
        BlockCase{"Read4000WordsWithPayload8192", 0x1234, 4000, kPayload8192},
        BlockCase{"MemWithDefaultPayload", kMemories[0].address, kMemories[0].words,
                  kDefaultPayload},
        BlockCase{"MemWithPayload8192", kMemories[0].address, kMemories[0].words, kPayload8192},
        BlockCase{"MemWithAPageOfPayload", kMemories[0].address, kMemories[0].words,
                  kPageReplyWords},
        BlockCase{"LargeMemWithPayload8192", kMemories[1].address, kMemories[1].words,
                  kPayload8192},
        BlockCase{"TopOfTheSpace", kMemories[2].address, kMemories[2].words, kPageReplyWords}),
    [](const auto& p) { return p.param.name; });

// Every reply length up to what a page holds, each checked word for word, and every request
// length the bridge takes into a page, each read back.
TEST_F(SimAddressSpaceTest, RequestsAndRepliesOfEveryLengthUpToThePage) {
    start();
    constexpr std::uint32_t kBase = 0x8000;
    const Contents before = [](std::uint32_t a) { return valueAt(a, 0); };
    Words memory(kPageReplyWords);
    for (std::uint32_t i = 0; i < memory.size(); ++i)
        memory[i] = before(kBase + i);
    ASSERT_TRUE(transfer(ipbustest::blockWritePackets(kBase, memory, kPageReplyWords)));

    for (std::size_t k = 1; k <= kPageReplyWords; ++k) {
        const Words request = ipbustest::readPacketWithReply(kBase, k);
        const std::optional<Words> reply = roundTrip(request);
        ASSERT_TRUE(reply) << k << "-word reply\n" << rig_.output();
        ASSERT_EQ(reply->size(), k) << "reply length";
        ASSERT_EQ(*reply, ipbustest::expectedReply(request, before)) << k << "-word reply";
    }
    for (std::size_t n = 3; n <= kPageRequestWords; ++n) {
        const auto salt = static_cast<std::uint32_t>(n);
        const Contents after = [salt](std::uint32_t a) { return valueAt(a, salt); };
        const Words request = ipbustest::writePacketOfLength(kBase, n, after);
        ASSERT_EQ(request.size(), n);
        const std::optional<Words> reply = roundTrip(request);
        ASSERT_TRUE(reply) << n << "-word request\n" << rig_.output();
        ASSERT_EQ(*reply, ipbustest::expectedReply(request, after)) << n << "-word request";
        const auto written = static_cast<std::uint32_t>(ipbustest::writtenWords(request));
        Words read;
        ASSERT_TRUE(transfer(ipbustest::blockReadPackets(kBase, written, kPageReplyWords), &read));
        for (std::uint32_t i = 0; i < written; ++i)
            ASSERT_EQ(read[i], after(kBase + i)) << n << "-word request, word " << i;
    }
}

TEST_F(SimAddressSpaceTest, WritesPastTheMemoryBoundGetABusErrorAndOneLine) {
    start({"--max-memory", "1"});
    // Each write needs a page of its own; the bound holds 252 of them besides their directory.
    constexpr std::uint32_t kPagesThatFit = (0x100000 - 0x4000) / 0x1000;
    constexpr std::uint32_t kPageWords = 1024;
    Words packet = {packetHeader(0)};
    for (std::uint32_t i = 0; i <= kPagesThatFit; ++i)
        packet.insert(packet.end(), {tx(i, 1, 1), i * kPageWords, i + 1});
    const std::optional<Words> reply = roundTrip(packet);
    ASSERT_TRUE(reply) << rig_.output();
    ASSERT_EQ(reply->size(), 2 + kPagesThatFit) << "the packet ends at the refused write";
    EXPECT_EQ(reply->back(), tx(kPagesThatFit, 1, 1, 5));

    // A client that goes on writing gets its bus errors, and the output one line in all.
    for (std::uint32_t i = 0; i < 20; ++i) {
        const std::uint32_t address = 0x80000000 + i * kPageWords;
        EXPECT_EQ(roundTrip({packetHeader(0), tx(i, 2, 1), address, 7, 8}),
                  (Words{packetHeader(0), tx(i, 2, 1, 5)}));
    }
    // What was stored stays readable and writable.
    const std::uint32_t last = (kPagesThatFit - 1) * kPageWords;
    EXPECT_EQ(
        roundTrip({packetHeader(0), tx(1, 1, 0), 0, tx(2, 1, 1), last + 1, 9, tx(3, 2, 0), last}),
        (Words{packetHeader(0), tx(1, 1, 0, 0), 1, tx(2, 1, 1, 0), tx(3, 2, 0, 0), kPagesThatFit,
               9}));
    const std::string errors = rig_.simulator().stderrText();
    EXPECT_EQ(testsupport::occurrences(errors, "\n"), 1u) << errors;
    EXPECT_EQ(errors.rfind("mailbox-sim: write of 1 word at 0x0003f000 refused with a bus error: "
                           "the registers written take all of --max-memory (1 MiB)",
                           0),
              0u)
        << errors;
}

}  // namespace

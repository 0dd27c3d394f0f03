// Unit tests of the IPbus 2.0 target: each transaction type, info codes, packet header echo,
// packet IDs, byte order, status and resend packets, and the limits that keep it safe on
// arbitrary input.
#include "IpbusTarget.h"
#include "IpbusWords.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using Words = std::vector<std::uint32_t>;

constexpr std::size_t kReplyLimit = 2047;

using ipbustest::packetHeader;
using ipbustest::swapped;
using ipbustest::tx;

Words concat(std::initializer_list<Words> parts) {
    Words out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Runs one packet and returns the reply. An empty result means that the target dropped the packet,
// which many tests below check.
Words process(IpbusTarget& target, const Words& packet) {
    Words reply{0xdeadbeef};  // process must replace, not append
    target.process(packet.data(), packet.size(), reply);
    return reply;
}

// Registers that every transaction case starts from.
// Registers that every transaction case starts from: at the bottom, in the middle and at the top
// of the address space.
const std::vector<std::pair<std::uint32_t, std::uint32_t>> kPresets = {
    {0x10, 0xA0},         {0x11, 0xA1},         {0x12, 0xA2},
    {0xFFFF, 0xF0F0F0F0}, {0x80000000, 0x8000}, {0xFFFFFFFF, 0x7095}};
// The last word of a storage page, so that a block from it crosses into the next page.
constexpr std::uint32_t kPageEnd = 0x40000000 + SparseMemory::kPageWords - 1;

// Sends the presets under packet ID 0, which leaves the target's expected ID where it is. Returns
// void because ASSERT_EQ leaves the function with a plain return.
void preset(IpbusTarget& target) {
    for (const auto& [address, value] : kPresets) {
        ASSERT_EQ(process(target, {packetHeader(0), tx(0, 1, 1), address, value}),
                  (Words{packetHeader(0), tx(0, 1, 1, 0)}));
    }
}

// One row of the table below. Both word lists leave out the packet header, which the test puts
// before them; an empty registersAfter means that only the reply is compared.
struct TransactionCase {
    std::string name;
    Words request;   // transactions after the packet header
    Words expected;  // reply transactions after the packet header
    std::vector<std::pair<std::uint32_t, std::uint32_t>> registersAfter;
};

// Test lists show a case by its name, not by its bytes.
void PrintTo(const TransactionCase& c, std::ostream* out) {
    *out << c.name;
}

class TransactionTest : public ::testing::TestWithParam<TransactionCase> {};

TEST_P(TransactionTest, AnswersAndActsAsIpbusSays) {
    const TransactionCase& c = GetParam();
    IpbusTarget target(kReplyLimit);
    preset(target);
    const Words reply = process(target, concat({{packetHeader(0)}, c.request}));
    EXPECT_EQ(reply, concat({{packetHeader(0)}, c.expected}));
    for (const auto& [address, value] : c.registersAfter) {
        EXPECT_EQ(target.registerValue(address), value) << "register " << address;
    }
}

// 2047 * 4 = 8188 bytes, which the target reports as the last of its four configuration words and
// as word 1 of a status reply.
const std::uint32_t kMtu = kReplyLimit * 4;

// A failed transaction is answered by its header alone, with info code 1 for a bad header, 4 for a
// bus error on read or 5 on write, and ends the packet. Type 4 stores (old & first operand) |
// second: 0xA1 & 0xFFFFFF0F is 0x01, and | 0x305 gives 0x305. Type 5 drops the carry: 0xF0F0F0F0 +
// 0x0F0F0F11 leaves 1. Both answer the old value. Incrementing accesses may end at 0xFFFFFFFF but
// not run on to 0, while types 2 and 3 stay on one address and so succeed there with several
// words.
INSTANTIATE_TEST_SUITE_P(
    Table, TransactionTest,
    ::testing::Values(
        TransactionCase{
            "ReadIncrements", {tx(1, 3, 0), 0x10}, {tx(1, 3, 0, 0), 0xA0, 0xA1, 0xA2}, {}},
        TransactionCase{"ReadOfNoWordsConsumesOnlyTheAddress",
                        {tx(2, 0, 0), 0x12345678, tx(3, 1, 0), 0x11},
                        {tx(2, 0, 0, 0), tx(3, 1, 0, 0), 0xA1},
                        {}},
        TransactionCase{
            "ReadOfLastRegister", {tx(1, 1, 0), 0xFFFF}, {tx(1, 1, 0, 0), 0xF0F0F0F0}, {}},
        TransactionCase{"ReadRunsOnPastTheFirst64Ki",
                        {tx(1, 2, 0), 0xFFFF},
                        {tx(1, 2, 0, 0), 0xF0F0F0F0, 0},
                        {}},
        TransactionCase{"ReadOfAWordNeverWrittenIsZero",
                        {tx(1, 3, 0), 0x7FFFFFFF, tx(2, 1, 0), 0x10000},
                        {tx(1, 3, 0, 0), 0, 0x8000, 0, tx(2, 1, 0, 0), 0},
                        {}},
        TransactionCase{"ReadEndingAtTheTopOfTheSpace",
                        {tx(1, 2, 0), 0xFFFFFFFE},
                        {tx(1, 2, 0, 0), 0, 0x7095},
                        {}},
        TransactionCase{
            "ReadAtTopAddressDoesNotWrap", {tx(1, 2, 0), 0xFFFFFFFF}, {tx(1, 2, 0, 4)}, {}},
        TransactionCase{"BlockAcrossAStoragePageBoundary",
                        {tx(1, 3, 1), kPageEnd - 1, 1, 2, 3, tx(2, 5, 0), kPageEnd - 2},
                        {tx(1, 3, 1, 0), tx(2, 5, 0, 0), 0, 1, 2, 3, 0},
                        {{kPageEnd, 2}, {kPageEnd + 1, 3}}},
        TransactionCase{"WriteThenReadBack",
                        {tx(1, 2, 1), 0x20, 0x11111111, 0x22222222, tx(2, 3, 0), 0x20},
                        {tx(1, 2, 1, 0), tx(2, 3, 0, 0), 0x11111111, 0x22222222, 0},
                        {{0x20, 0x11111111}, {0x21, 0x22222222}}},
        TransactionCase{"WriteOfNoWords", {tx(1, 0, 1), 0x30000}, {tx(1, 0, 1, 0)}, {}},
        TransactionCase{"WriteRunningPastTheSpaceWritesNothing",
                        {tx(1, 2, 1), 0xFFFFFFFF, 1, 2},
                        {tx(1, 2, 1, 5)},
                        {{0xFFFFFFFF, 0x7095}, {0, 0}}},
        TransactionCase{"WriteAtTheTopOfTheSpace",
                        {tx(1, 2, 1), 0xFFFFFFFE, 1, 2},
                        {tx(1, 2, 1, 0)},
                        {{0xFFFFFFFE, 1}, {0xFFFFFFFF, 2}}},
        TransactionCase{"NonIncrementingReadRepeatsOneRegister",
                        {tx(1, 3, 2), 0x11},
                        {tx(1, 3, 2, 0), 0xA1, 0xA1, 0xA1},
                        {}},
        TransactionCase{"NonIncrementingReadAtTheTopRepeatsIt",
                        {tx(1, 3, 2), 0xFFFFFFFF},
                        {tx(1, 3, 2, 0), 0x7095, 0x7095, 0x7095},
                        {}},
        TransactionCase{"NonIncrementingWriteLeavesTheLastWord",
                        {tx(1, 3, 3), 0x30, 1, 2, 3},
                        {tx(1, 3, 3, 0)},
                        {{0x30, 3}, {0x31, 0}, {0x32, 0}}},
        TransactionCase{"NonIncrementingWriteAtTheTopTouchesOnlyIt",
                        {tx(1, 2, 3), 0xFFFFFFFF, 1, 2},
                        {tx(1, 2, 3, 0)},
                        {{0xFFFFFFFF, 2}, {0, 0}}},
        TransactionCase{"ReadModifyWriteBitsReturnsTheOldValue",
                        {tx(1, 1, 4), 0x11, 0xFFFFFF0F, 0x00000305, tx(2, 1, 0), 0x11},
                        {tx(1, 1, 4, 0), 0xA1, tx(2, 1, 0, 0), 0x00000305},
                        {{0x11, 0x00000305}}},
        TransactionCase{"ReadModifyWriteSumWraps",
                        {tx(1, 1, 5), 0xFFFF, 0x0F0F0F11},
                        {tx(1, 1, 5, 0), 0xF0F0F0F0},
                        {{0xFFFF, 0x00000001}}},
        TransactionCase{"ReadModifyWriteInTheMiddleOfTheSpace",
                        {tx(1, 1, 5), 0x80000000, 1, tx(2, 1, 4), 0x80000001, 0, 0xBB},
                        {tx(1, 1, 5, 0), 0x8000, tx(2, 1, 4, 0), 0},
                        {{0x80000000, 0x8001}, {0x80000001, 0xBB}}},
        TransactionCase{"ReadModifyWriteAtTheTop",
                        {tx(1, 1, 4), 0xFFFFFFFF, 0xFF, 0x100},
                        {tx(1, 1, 4, 0), 0x7095},
                        {{0xFFFFFFFF, 0x195}}},
        TransactionCase{"ReadModifyWriteOfTwoWordsIsABadHeader",
                        {tx(1, 2, 4), 0x10, 0, 0},
                        {tx(1, 2, 4, 1)},
                        {{0x10, 0xA0}}},
        TransactionCase{"ConfigurationSpaceRead",
                        {tx(1, 4, 6), 0},
                        {tx(1, 4, 6, 0), 0x4D425853, 0x00020000, 0xFFFFFFFF, kMtu},
                        {}},
        TransactionCase{
            "ConfigurationReadPastItsEndIsABusError", {tx(1, 2, 6), 3}, {tx(1, 2, 6, 4)}, {}},
        TransactionCase{"VersionOtherThanTwoIsABadHeader", {0x1001010f, 0x10}, {0x10010101}, {}},
        TransactionCase{
            "InfoCodeOtherThanRequestIsABadHeader", {tx(1, 1, 0, 0), 0x10}, {tx(1, 1, 0, 1)}, {}},
        TransactionCase{"UnknownTypeIsABadHeader", {tx(1, 1, 7), 0x10}, {tx(1, 1, 7, 1)}, {}},
        TransactionCase{"MissingAddressIsABadHeader", {tx(1, 1, 0)}, {tx(1, 1, 0, 1)}, {}},
        TransactionCase{"WriteCutShortIsABadHeaderAndWritesNothing",
                        {tx(1, 4, 1), 0x10, 7, 7},
                        {tx(1, 4, 1, 1)},
                        {{0x10, 0xA0}}},
        TransactionCase{"ProcessingStopsAfterAnError",
                        {tx(1, 2, 0), 0xFFFFFFFF, tx(2, 1, 1), 0x10, 0x55, tx(3, 1, 0), 0x10},
                        {tx(1, 2, 0, 4)},
                        {{0x10, 0xA0}}},
        TransactionCase{"TransactionIdsAreKept",
                        {tx(0xABC, 1, 0), 0x10, tx(0xFFF, 0, 1), 0x10},
                        {tx(0xABC, 1, 0, 0), 0xA0, tx(0xFFF, 0, 1, 0)},
                        {}}),
    [](const auto& p) { return p.param.name; });

TEST(IpbusTarget, ReplyBeginsWithAnExactCopyOfThePacketHeader) {
    for (std::uint32_t header : {packetHeader(0), packetHeader(1), packetHeader(0) | 0x0F000000}) {
        IpbusTarget target(kReplyLimit);
        const Words reply = process(target, {header, tx(1, 0, 0), 0});
        ASSERT_FALSE(reply.empty());
        EXPECT_EQ(reply[0], header);
    }
}

TEST(IpbusTarget, PacketIdsFollowTheSequenceAndOthersAreDropped) {
    struct Step {
        std::uint32_t id;
        bool answered;
        std::uint16_t expectedAfter;
    };
    // A new target expects ID 1. ID 0 is answered at any point and leaves the expected ID alone.
    // An ID that repeats (the second 1) or jumps ahead (3 while 2 is expected) is dropped and
    // leaves it as well. Only the expected ID moves it on, by one.
    const std::vector<Step> steps = {{0, true, 1}, {1, true, 2}, {1, false, 2}, {3, false, 2},
                                     {2, true, 3}, {0, true, 3}, {3, true, 4}};
    IpbusTarget target(kReplyLimit);
    for (const Step& s : steps) {
        const Words reply = process(target, {packetHeader(s.id), tx(1, 1, 1), 0x40, s.id});
        EXPECT_EQ(!reply.empty(), s.answered) << "id " << s.id;
        EXPECT_EQ(target.nextExpectedId(), s.expectedAfter) << "id " << s.id;
    }
    EXPECT_EQ(target.registerValue(0x40), 3u) << "a dropped packet must not act";
}

TEST(IpbusTarget, PacketIdWrapsFromFfffToOne) {
    IpbusTarget target(kReplyLimit);
    // Sends each nonzero 16-bit ID once, in order, to reach the wrap. A packet of only a header is
    // enough to move the sequence on.
    for (std::uint32_t id = 1; id <= 0xFFFF; ++id)
        ASSERT_FALSE(process(target, {packetHeader(id)}).empty());
    // The ID after 0xFFFF is 1, not 0, as 0 stands outside the sequence: it is answered next
    // without using up the 1 that follows.
    EXPECT_EQ(target.nextExpectedId(), 1);
    EXPECT_TRUE(process(target, {packetHeader(0)}).size() == 1);
    EXPECT_FALSE(process(target, {packetHeader(1)}).empty());
}

TEST(IpbusTarget, ByteSwappedPacketsAreAnsweredByteSwapped) {
    const std::vector<Words> packets = {
        {packetHeader(0), tx(1, 2, 1), 0x10, 0x01020304, 0xA0B0C0D0, tx(2, 2, 0), 0x10},
        {packetHeader(0), tx(1, 1, 5), 0x10, 7, tx(2, 2, 0), 0xFFFFFFFF},
        {packetHeader(0), tx(1, 1, 9), 0},
        {IpbusTarget::kStatusHeader, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const Words& packet : packets) {
        // Two targets, because a packet changes the registers: run twice on one, the sum in the
        // second packet would answer 0 the first time and 7 the second.
        IpbusTarget native(kReplyLimit);
        IpbusTarget foreign(kReplyLimit);
        const Words expected = process(native, packet);
        // Two empty replies would compare equal below, so a packet that is dropped in both byte
        // orders has to fail here.
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(process(foreign, swapped(packet)), swapped(expected));
        // Comparing replies alone would miss a data word stored without being swapped, since it
        // would also be read back in the sender's order.
        EXPECT_EQ(foreign.registerValue(0x10), native.registerValue(0x10));
    }
}

TEST(IpbusTarget, StatusReplyReportsBuffersNextIdAndHistory) {
    IpbusTarget target(kReplyLimit, 5);
    process(target, {packetHeader(1), tx(1, 0, 0), 0});  // answered
    process(target, {packetHeader(7)});                  // dropped: 2 expected
    process(target, {packetHeader(0)});                  // answered, moves nothing
    process(target, {0x12345678});                       // no IPbus packet
    const Words status(16, 0);
    Words request = status;
    request[0] = IpbusTarget::kStatusHeader;
    const Words reply = process(target, request);
    // Word 4 holds one event a byte: 0x10 for ID 1 answered, 0x20 for ID 7 dropped, 0x10 for ID 0
    // answered, then the packet that was no IPbus. Words 8 to 11 list the control headers
    // received, newest first (0, 7, 1), and words 12 to 15 those answered (0, 1), with zeros in
    // the places left. 0x12345678 is in neither list. Word 3 carries ID 2, because only ID 1 moved
    // the sequence.
    const Words expected = {
        IpbusTarget::kStatusHeader,
        kMtu,
        5,
        packetHeader(2),
        // newest event in the lowest byte
        0x10201000u | IpbusTarget::kNotIpbus,
        0,
        0,
        0,
        packetHeader(0),
        packetHeader(7),
        packetHeader(1),
        0,
        packetHeader(0),
        packetHeader(1),
        0,
        0,
    };
    EXPECT_EQ(reply, expected);
    // The status request itself shows in the next status reply.
    EXPECT_EQ(process(target, request)[4] & 0xFF, IpbusTarget::kStatusAnswered);
}

TEST(IpbusTarget, StatusRequestSentBigEndianGetsABigEndianReply) {
    IpbusTarget target(kReplyLimit);
    Words request(16, 0);
    request[0] = __builtin_bswap32(IpbusTarget::kStatusHeader);
    const Words reply = process(target, request);
    ASSERT_EQ(reply.size(), 16u);
    EXPECT_EQ(reply[0], __builtin_bswap32(IpbusTarget::kStatusHeader));
    EXPECT_EQ(reply[3], __builtin_bswap32(packetHeader(1)));
}

TEST(IpbusTarget, ResendRepeatsAKeptReplyAndDropsUnknownIds) {
    IpbusTarget target(kReplyLimit);
    // The two sums answer the old values 0 and 1 and leave 2 in the register. Performing the first
    // packet again would answer 2 and leave 3, so the checks below can tell a kept reply from a
    // repeated action.
    const Words first = process(target, {packetHeader(1), tx(1, 1, 5), 0x10, 1});
    process(target, {packetHeader(2), tx(1, 1, 5), 0x10, 1});
    EXPECT_EQ(process(target, {packetHeader(1, 2)}), first) << "resend must not act again";
    EXPECT_EQ(target.registerValue(0x10), 2u);
    EXPECT_TRUE(process(target, {packetHeader(9, 2)}).empty());
    EXPECT_TRUE(process(target, {packetHeader(0, 2)}).empty());
}

TEST(IpbusTarget, PacketsThatAreNoIpbusGetNoReply) {
    // In turn: no word at all, a zero word, a word without 0xf in bits 4 to 7, a header with
    // version 1 in its top four bits, and one of packet type 3, past the types 0 to 2.
    const std::vector<Words> packets = {
        {}, {0}, {0x12345678, tx(1, 1, 0), 0}, {0x100000f0}, {0x200000f3}};
    for (const Words& packet : packets) {
        IpbusTarget target(kReplyLimit);
        EXPECT_TRUE(process(target, packet).empty()) << (packet.empty() ? 0 : packet[0]);
    }
}

TEST(IpbusTarget, ReplyLimitEndsThePacketBeforeATransactionThatWouldNotFit) {
    IpbusTarget target(IpbusTarget::kStatusWords);
    const Words reply = process(target, {packetHeader(0), tx(1, 10, 0), 0,  // 12 words
                                         tx(2, 1, 1), 0x40, 0x40,           // 13
                                         tx(3, 4, 0), 0,                    // would be 18
                                         tx(4, 1, 1), 0x41, 0x41});
    // The packet header, 11 words for the first read and 1 for the write make 13. The second read
    // would need 5 more and ends the packet. The write after it would fit with its single word,
    // yet it is not performed, so no transaction is skipped over.
    EXPECT_EQ(reply.size(), 13u);
    EXPECT_EQ(reply.back(), tx(2, 1, 1, 0));
    EXPECT_EQ(target.registerValue(0x40), 0x40u);
    EXPECT_EQ(target.registerValue(0x41), 0u);
}

// A bound that holds one directory and two pages: the third page a write needs is refused.
class MemoryBoundTest : public ::testing::Test {
  protected:
    // The directory counts towards the bound like the pages, so 2 * kPageBytes alone would not
    // hold two pages.
    static constexpr std::size_t kBound =
        SparseMemory::kDirectoryBytes + 2 * SparseMemory::kPageBytes;
    static constexpr std::uint32_t kPage = SparseMemory::kPageWords;

    MemoryBoundTest() : target_(kReplyLimit, IpbusTarget::kDefaultResponseBuffers, kBound) {
        target_.onRefusedWrite([this](std::uint32_t address, std::uint32_t words) {
            refused_.emplace_back(address, words);
        });
    }

    // The reply's transactions, the packet header left out.
    Words send(const Words& transactions) {
        // ID 0 lets a test send any number of packets without counting IDs. begin() + 1 needs a
        // reply that is not empty, which holds because a control packet with ID 0 gets at least
        // its header back, even when its first transaction fails.
        const Words reply = process(target_, concat({{packetHeader(0)}, transactions}));
        return Words(reply.begin() + 1, reply.end());
    }

    IpbusTarget target_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> refused_;
};

TEST_F(MemoryBoundTest, WritesPastTheBoundAreBusErrorsThatChangeNothing) {
    ASSERT_EQ(send({tx(1, 1, 1), 0, 0xA, tx(2, 1, 1), kPage, 0xB}),
              (Words{tx(1, 1, 1, 0), tx(2, 1, 1, 0)}));
    EXPECT_EQ(target_.memory().bytesUsed(), kBound);

    struct Refusal {
        const char* name;
        Words request;
    };
    // Each request needs a page that is not stored yet. The second one starts on the last word of
    // page 1, at 2 * kPage - 1, and runs into page 2.
    const std::vector<Refusal> refusals = {
        {"write", {tx(3, 1, 1), 2 * kPage, 0xC}},
        // All or nothing: the words that would land on a stored page are not written either.
        {"write from a stored page into a new one", {tx(3, 2, 1), 2 * kPage - 1, 0xC, 0xD}},
        {"non-incrementing write", {tx(3, 2, 3), 0x80000000, 0xC, 0xD}},
        {"read-modify-write bits", {tx(3, 1, 4), 0xFFFFFFFF, 0, 1}},
        {"read-modify-write sum", {tx(3, 1, 5), 0xFFFFFFFF, 1}},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        refused_.clear();
        // The added write of 0xE to address 0 would succeed by itself, since page 0 is stored.
        // Register 0 still holding 0xA shows that processing stopped at the refusal.
        const Words reply = send(concat({r.request, {tx(4, 1, 1), 0, 0xE}}));
        ASSERT_EQ(reply.size(), 1u) << "the packet ends at the refused transaction";
        EXPECT_EQ(reply[0], (r.request[0] & ~0xFu) | IpbusTarget::kWriteBusError);
        // The handler gets the address and the word count, which is in bits 8 to 15 of the header.
        // The count is 2 for the non-incrementing write, although both words go to one address,
        // and 1 for a read-modify-write.
        EXPECT_EQ(refused_, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                                {r.request[1], (r.request[0] >> 8) & 0xFF}}));
        EXPECT_EQ(target_.memory().bytesUsed(), kBound);
        EXPECT_EQ(target_.registerValue(0), 0xAu);
        // The second case would leave 0xC here if it wrote the part that fits.
        EXPECT_EQ(target_.registerValue(2 * kPage - 1), 0u);
    }
    // What is stored stays readable and writable, and reads anywhere still answer.
    EXPECT_EQ(send({tx(5, 2, 1), kPage - 1, 7, 8, tx(6, 1, 5), kPage, 1, tx(7, 2, 0), 0x70000000}),
              (Words{tx(5, 2, 1, 0), tx(6, 1, 5, 0), 8, tx(7, 2, 0, 0), 0, 0}));
    // The block write put 8 here and the sum added 1; the sum's reply above shows the 8 it found.
    EXPECT_EQ(target_.registerValue(kPage), 9u);
}

TEST_F(MemoryBoundTest, ReadsAndEmptyWritesTakeNoStorage) {
    for (std::uint32_t address : {0u, 0x12345678u, 0xFFFFFF00u}) {
        // Each reply holds four transaction headers and two blocks of 255 words, 514 in all. The
        // highest block still ends inside the address space: 0xFFFFFF00 + 254 is 0xFFFFFFFE.
        EXPECT_EQ(send({tx(1, 255, 0), address, tx(2, 255, 2), address, tx(3, 0, 1), address,
                        tx(4, 0, 3), address})
                      .size(),
                  4u + 2 * 255);
    }
    EXPECT_EQ(target_.memory().bytesUsed(), 0u);
}

TEST(IpbusTarget, RefusesAReplyLimitBelowTheStatusReply) {
    EXPECT_THROW(IpbusTarget(IpbusTarget::kStatusWords - 1), std::invalid_argument);
}

// Arbitrary input, biased towards well-formed headers so that every path is reached. Each packet
// lives in a vector of exactly its size, so a sanitizer build catches any read past the count.
TEST(IpbusTarget, ArbitraryPacketsNeverOverrunTheirInputOrTheReplyLimit) {
    std::mt19937 engine(12345);
    const auto next = [&engine] { return static_cast<std::uint32_t>(engine()); };
    // One target takes all rounds, so packets also meet the IDs and registers that earlier ones
    // left. The limit of 64 is low enough to matter: 19 reads of 7 words fit a 39-word packet and
    // would answer 1 + 19 * 8 = 153 words.
    IpbusTarget target(64);
    for (int round = 0; round < 20000; ++round) {
        Words packet(next() % 40);
        for (auto& w : packet) {
            // About half of the words stay random. The others become transaction headers of 0 to 7
            // words and types 0 to 7, and the last xor turns info 0xf into 0xe in about half of
            // those, which mixes bad headers among the good ones.
            w = next();
            if (next() % 2)
                w = tx(w & 0xFFF, (w >> 12) % 8, (w >> 16) % 8) ^ (next() % 2);
        }
        // Keeps the ID in bits 8 to 23 and the packet type in the low four bits, and sets the
        // version and the 0xf in bits 4 to 7 without which the target would drop the packet.
        if (!packet.empty())
            packet[0] = (packet[0] & 0xFFFF0F) | 0x200000f0;
        if (next() % 3 == 0)
            packet = swapped(packet);
        Words reply;
        target.process(packet.data(), packet.size(), reply);
        ASSERT_LE(reply.size(), 64u);
    }
}

}  // namespace

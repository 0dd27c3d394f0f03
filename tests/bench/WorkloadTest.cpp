// What the load generator sends and how it judges replies: request pools are reproducible and
// within bounds, IPbus packets are well-formed, and every kind of wrong reply is caught while a
// right one passes.
#include <gtest/gtest.h>

#include <set>

#include "BlockWorkload.h"
#include "EchoWorkload.h"
#include "Framing.h"
#include "IpbusWorkload.h"

namespace mbxbench {
namespace {

using Words = std::vector<std::uint32_t>;

Words payloadOf(const Request& r) {
    return Words(r.payload(), r.payload() + r.payloadWords());
}

// Passes a reply as the pointer and length that Workload::check takes. For an empty reply the
// pointer may be null, so only the length counts then.
std::string check(const Workload& w, const Request& r, const Words& reply) {
    return w.check(r, reply.data(), reply.size());
}

// Answers an IPbus request the way a healthy target does; read data is arbitrary.
Words ipbusAnswer(const Request& r) {
    const Words request = payloadOf(r);
    // The answer opens with the request's own packet header, unchanged.
    Words reply{request[0]};
    for (std::size_t i = 1; i < request.size();) {
        const std::uint32_t header = request[i];
        const std::uint32_t type = (header >> 4) & 0xf;
        const std::uint32_t words = (header >> 8) & 0xff;
        // Clears the info code, the low four bits, from the request's 0xf to 0 for success, and
        // keeps id, count and type: 0x2000010f becomes 0x20000100.
        reply.push_back(header & ~0xfu);
        // Only a read brings data back; a write is answered by its header alone.
        if (type == IpbusWorkload::kRead)
            reply.insert(reply.end(), words, 0xcafe0000u + words);
        // Every transaction has a header and an address, and a write also carries its data, so a
        // write of 2 words advances i by 4 and a read of any length by 2.
        i += 2 + (type == IpbusWorkload::kWrite ? words : 0);
    }
    return reply;
}

TEST(EchoWorkload, SameSeedSameRequestsOtherSeedOtherWords) {
    const EchoWorkload w({1, 100});
    const auto a = w.makeRequests(5, 20);
    const auto b = w.makeRequests(5, 20);
    const auto c = w.makeRequests(6, 20);
    // Stops the test here on a wrong count, before a[0] is read below.
    ASSERT_EQ(a.size(), 20u);
    for (std::size_t i = 0; i < a.size(); ++i)
        EXPECT_EQ(a[i].frame, b[i].frame);
    EXPECT_NE(a[0].frame, c[0].frame);
}

TEST(EchoWorkload, SizesStayInTheRangeAndCoverIt) {
    const EchoWorkload w({3, 6});
    std::set<std::size_t> sizes;
    for (const Request& r : w.makeRequests(1, 200)) {
        EXPECT_GE(r.payloadWords(), 3u);
        EXPECT_LE(r.payloadWords(), 6u);
        EXPECT_EQ(r.replyWords, r.payloadWords());
        sizes.insert(r.payloadWords());
    }
    // The sizes 3, 4, 5 and 6 must all turn up, so both ends of the range are inclusive.
    EXPECT_EQ(sizes.size(), 4u);
}

// Five words are 20 bytes. The prefix counts the payload alone, so the whole frame is 4 bytes
// longer. Looking at single bytes keeps the check independent of the host's byte order.
TEST(EchoWorkload, FrameStartsWithTheBigEndianByteCount) {
    const Request r = EchoWorkload({5, 5}).makeRequests(1, 1)[0];
    const auto* bytes = reinterpret_cast<const unsigned char*>(r.frame.data());
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[1], 0);
    EXPECT_EQ(bytes[2], 0);
    EXPECT_EQ(bytes[3], 20);
    EXPECT_EQ(r.frameBytes(), 24u);
}

TEST(EchoWorkload, ExactEchoPasses) {
    const EchoWorkload w({10, 10});
    const Request r = w.makeRequests(3, 1)[0];
    EXPECT_EQ(check(w, r, payloadOf(r)), "");
}

struct EchoFault {
    const char* name;
    // Changes the reply in place. A plain function pointer is enough because the lambdas below
    // capture nothing.
    void (*corrupt)(Words&);
    const char* message;
};

void PrintTo(const EchoFault& c, std::ostream* os) {
    *os << c.name;
}

class EchoFaults : public ::testing::TestWithParam<EchoFault> {};

TEST_P(EchoFaults, AreCaught) {
    const EchoWorkload w({10, 10});
    const Request r = w.makeRequests(3, 1)[0];
    // Starts from the exact echo, so the corruption is the only thing wrong with the reply.
    Words reply = payloadOf(r);
    GetParam().corrupt(reply);
    const std::string problem = check(w, r, reply);
    EXPECT_NE(problem.find(GetParam().message), std::string::npos) << problem;
}

// The reply has words 0 to 9, so first, last and middle positions are covered, and lengths one
// below and one above the right one. Swapped spoils words 2 and 3 and expects the lower index,
// since the first mismatch is the one to report.
INSTANTIATE_TEST_SUITE_P(
    Replies, EchoFaults,
    ::testing::Values(
        EchoFault{"FlippedBit", [](Words& w) { w[7] ^= 1u << 31; }, "reply word 7 is"},
        EchoFault{"FirstWord", [](Words& w) { w[0] += 1; }, "reply word 0 is"},
        EchoFault{"LastWord", [](Words& w) { w[9] = ~w[9]; }, "reply word 9 is"},
        EchoFault{"Short", [](Words& w) { w.pop_back(); }, "reply has 9 words, expected 10"},
        EchoFault{"Long", [](Words& w) { w.push_back(0); }, "reply has 11 words, expected 10"},
        EchoFault{"Empty", [](Words& w) { w.clear(); }, "reply has 0 words, expected 10"},
        EchoFault{"Swapped", [](Words& w) { std::swap(w[2], w[3]); }, "reply word 2 is"}),
    [](const auto& test) { return std::string(test.param.name); });

// From the top, a header holds the version 2 (4 bits), the id (12), the word count (8), the type
// (4) and the info code (4). In 0x2abcff1f that is id 0xabc, 255 words, type 1 for a write and
// info code 0xf.
TEST(IpbusWorkload, TransactionHeaderLayout) {
    EXPECT_EQ(IpbusWorkload::transactionHeader(0, 1, IpbusWorkload::kRead), 0x2000010fu);
    EXPECT_EQ(IpbusWorkload::transactionHeader(0xabc, 255, IpbusWorkload::kWrite), 0x2abcff1fu);
    // An id wider than 12 bits is cut, 0x1abc to 0xabc, so it cannot spill into the version.
    EXPECT_EQ(IpbusWorkload::transactionHeader(0x1abc, 0, IpbusWorkload::kRead), 0x2abc000fu);
}

TEST(IpbusWorkload, PacketsAreWellFormedAndWithinBounds) {
    const IpbusWorkload w({3, 350});
    std::set<std::uint32_t> typesSeen;
    bool blockRead = false;
    for (const Request& r : w.makeRequests(9, 300)) {
        const Words p = payloadOf(r);
        ASSERT_EQ(p[0], IpbusWorkload::kPacketHeader);
        EXPECT_LE(p.size(), 350u);
        EXPECT_LE(r.replyWords, 350u);
        EXPECT_GE(p.size(), 3u);
        for (std::size_t i = 1; i < p.size();) {
            const std::uint32_t header = p[i];
            const std::uint32_t type = (header >> 4) & 0xf;
            const std::uint32_t words = (header >> 8) & 0xff;
            ASSERT_EQ(header >> 28, 2u);
            ASSERT_EQ(header & 0xf, 0xfu);
            // The address must lie inside the packet before p[i + 1] is read, so this has to stop
            // the test.
            ASSERT_LT(i + 1, p.size());
            // The limit is exclusive: a block may end right at it, with its last word one below.
            EXPECT_LE(p[i + 1] + words, IpbusWorkload::kAddressLimit);
            typesSeen.insert(type);
            blockRead = blockRead || (type == IpbusWorkload::kRead && words > 1);
            i += 2 + (type == IpbusWorkload::kWrite ? words : 0);
        }
        // Builds the answer independently, so a wrong replyWords in the request shows up here.
        EXPECT_EQ(ipbusAnswer(r).size(), r.replyWords);
    }
    // Equality also rules out any third transaction type.
    EXPECT_EQ(typesSeen, (std::set<std::uint32_t>{IpbusWorkload::kRead, IpbusWorkload::kWrite}));
    // Without this, a generator that made only one-word reads would pass all the checks above.
    EXPECT_TRUE(blockRead);
}

TEST(IpbusWorkload, SmallestPacketIsOneSingleRead) {
    const Request r = IpbusWorkload({3, 3}).makeRequests(1, 1)[0];
    const Words p = payloadOf(r);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[1] & 0xf000ff0fu, 0x2000010fu);  // version 2, one word, read, info 0xf
    // Packet header, transaction header and one data word; a write would be answered with two
    // words.
    EXPECT_EQ(r.replyWords, 3u);
}

// Walks one packet by its own word counts and expects ids 0, 1, 2 and so on.
TEST(IpbusWorkload, TransactionIdsCountUp) {
    const Request r = IpbusWorkload({100, 100}).makeRequests(2, 1)[0];
    const Words p = payloadOf(r);
    std::uint32_t expected = 0;
    for (std::size_t i = 1; i < p.size(); ++expected) {
        EXPECT_EQ((p[i] >> 16) & 0xfff, expected);
        const std::uint32_t words = (p[i] >> 8) & 0xff;
        i += 2 + (((p[i] >> 4) & 0xf) == IpbusWorkload::kWrite ? words : 0);
    }
    // A packet with a single transaction would satisfy the loop with id 0 alone and prove no
    // counting.
    EXPECT_GT(expected, 1u);
}

// The read data in these answers is made up, so the check must accept any data and judge only
// headers and lengths.
TEST(IpbusWorkload, HealthyAnswersPass) {
    const IpbusWorkload w({3, 350});
    for (const Request& r : w.makeRequests(4, 100))
        EXPECT_EQ(check(w, r, ipbusAnswer(r)), "");
}

struct IpbusFault {
    const char* name;
    void (*corrupt)(Words&);
    const char* message;
};

void PrintTo(const IpbusFault& c, std::ostream* os) {
    *os << c.name;
}

class IpbusFaults : public ::testing::TestWithParam<IpbusFault> {};

// The packet is [header, read 1 @a, read 4 @b, write 2 @c] and its answer is
// [header, r1, d, r4, d, d, d, d, w2].
TEST_P(IpbusFaults, AreCaught) {
    const IpbusWorkload w({3, 350});
    // The ids here are 1, 2 and 3, but the messages number transactions by position from 0: the
    // read with id 2 is "transaction 1".
    Words packet{IpbusWorkload::kPacketHeader,
                 IpbusWorkload::transactionHeader(1, 1, IpbusWorkload::kRead),
                 0x10,
                 IpbusWorkload::transactionHeader(2, 4, IpbusWorkload::kRead),
                 0x20,
                 IpbusWorkload::transactionHeader(3, 2, IpbusWorkload::kWrite),
                 0x30,
                 7,
                 8};
    // The answer's 9 words are the packet header, 1 + 1 for the first read, 1 + 4 for the second
    // and 1 for the write.
    const Request r = makeRequest(packet, 9);
    Words reply = ipbusAnswer(r);
    ASSERT_EQ(reply.size(), 9u);
    // The untouched answer has to pass first, or a complaint after the corruption would prove
    // nothing.
    ASSERT_EQ(check(w, r, reply), "");
    GetParam().corrupt(reply);
    const std::string problem = check(w, r, reply);
    EXPECT_NE(problem.find(GetParam().message), std::string::npos) << problem;
}

// Transaction headers sit at w[1], w[3] and w[8], with info code 0 before the corruption.
// MissingReadWord shifts the reply by one, so the data word 0xcafe0004 lands where transaction 1's
// header belongs. Its low bits look like info code 4, yet the header mismatch must be what is
// reported.
INSTANTIATE_TEST_SUITE_P(
    Replies, IpbusFaults,
    ::testing::Values(
        IpbusFault{"PacketHeader", [](Words& w) { w[0] = 0x200001f0; }, "reply packet header"},
        IpbusFault{"BusErrorOnRead", [](Words& w) { w[3] |= 4; },
                   "transaction 1 failed with info code 4"},
        IpbusFault{"BadHeaderCode", [](Words& w) { w[1] |= 1; },
                   "transaction 0 failed with info code 1"},
        IpbusFault{"UnchangedInfoCode", [](Words& w) { w[8] |= 0xf; },
                   "transaction 2 failed with info code 15"},
        IpbusFault{"WrongId", [](Words& w) { w[3] ^= 1u << 16; }, "transaction 1 reply header"},
        IpbusFault{"WrongCount", [](Words& w) { w[1] += 1u << 8; }, "transaction 0 reply header"},
        IpbusFault{"MissingReadWord", [](Words& w) { w.erase(w.begin() + 2); },
                   "transaction 1 reply header"},
        IpbusFault{"StopsAfterError",
                   [](Words& w) {
                       // The reply ends right after the failed header, without the four data
                       // words. The info code has to be reported rather than the missing words,
                       // because it tells the cause.
                       w[3] |= 6;
                       w.resize(4);
                   },
                   "transaction 1 failed with info code 6"},
        IpbusFault{"Truncated", [](Words& w) { w.resize(8); }, "reply ends before transaction 2"},
        IpbusFault{"ExtraWord", [](Words& w) { w.push_back(0); }, "reply has 10 words, expected 9"},
        IpbusFault{"Empty", [](Words& w) { w.clear(); }, "reply is empty"}),
    [](const auto& test) { return std::string(test.param.name); });

// A wrong reply that is what a target of the other mode would send names that mode; any other
// wrong reply names none.
struct ModeHintCase {
    const char* name;
    BenchMode mode;
    // Builds the wrong reply from the request, since some cases send back altered parts of it.
    Words (*reply)(const Request&);
    const char* hint;  // "" for none
};

void PrintTo(const ModeHintCase& c, std::ostream* os) {
    *os << c.name;
}

class ModeHints : public ::testing::TestWithParam<ModeHintCase> {};

TEST_P(ModeHints, NameTheModeTheTargetSeemsToSpeak) {
    const ModeHintCase& c = GetParam();
    const auto workload = makeWorkload(c.mode, {10, 10});
    const Request r = workload->makeRequests(3, 1)[0];
    // Echo words are generated, so one could start with an IPbus packet header by chance. That
    // would blur the two modes, and the test stops here if it happens.
    ASSERT_EQ(IpbusWorkload::isPacketHeader(r.payload()[0]), c.mode == BenchMode::Ipbus);
    const std::string problem = check(*workload, r, c.reply(r));
    ASSERT_NE(problem, "");
    const std::string::size_type at = problem.find(" (the target seems to speak");
    if (*c.hint == '\0') {
        EXPECT_EQ(at, std::string::npos) << problem;
    } else {
        // Comparing from the hint to the end of the message also requires the hint to come last.
        // If there is no hint, at is npos and substr throws std::out_of_range, which fails the
        // test too.
        EXPECT_EQ(problem.substr(at), std::string(" (the target seems to speak ") + c.hint + ")")
            << problem;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ModeHints,
    ::testing::Values(
        // An IPbus target drops a packet without an IPbus header...
        ModeHintCase{"EchoGetsNothing", BenchMode::Echo, [](const Request&) { return Words{}; },
                     "--mode ipbus"},
        // ... and answers one with it, the header first.
        ModeHintCase{"EchoGetsAnIpbusPacket", BenchMode::Echo,
                     [](const Request&) {
                         // The length is wrong as well, but the packet header in front is what
                         // earns the hint: the four echoed words of EchoGetsAShortReply get none.
                         return Words{0x200000f0, 0x2000010f};
                     },
                     "--mode ipbus"},
        ModeHintCase{"EchoGetsAWrongWord", BenchMode::Echo,
                     [](const Request& r) {
                         Words reply = payloadOf(r);
                         // One flipped bit leaves a reply of the right length that still looks
                         // like an echo.
                         reply[5] ^= 1;
                         return reply;
                     },
                     ""},
        ModeHintCase{"EchoGetsAShortReply", BenchMode::Echo,
                     [](const Request& r) { return Words(r.payload(), r.payload() + 4); }, ""},
        ModeHintCase{"IpbusGetsItsRequestBack", BenchMode::Ipbus,
                     [](const Request& r) { return payloadOf(r); }, "--mode echo"},
        ModeHintCase{"IpbusGetsNothing", BenchMode::Ipbus, [](const Request&) { return Words{}; },
                     ""},
        ModeHintCase{"IpbusGetsAWrongHeader", BenchMode::Ipbus,
                     [](const Request& r) {
                         Words reply = ipbusAnswer(r);
                         // Info code 4 is a failure reported by an IPbus target, unlike the
                         // untouched 0xf of an echo, so no other mode is suggested.
                         reply[1] |= 4;
                         return reply;
                     },
                     ""}),
    [](const auto& test) { return std::string(test.param.name); });

struct BlockCase {
    const char* name;
    BlockWorkload::Direction direction;
    std::uint32_t words;
};

void PrintTo(const BlockCase& c, std::ostream* os) {
    *os << c.name;
}

class BlockPackets : public ::testing::TestWithParam<BlockCase> {};

// Each packet fills its payload size the way the transfer's direction needs, every transaction
// stays in the memory, and the transfer goes on from one packet to the next, wrapping at the end.
TEST_P(BlockPackets, FillThePayloadAndWalkTheMemory) {
    const BlockCase& c = GetParam();
    const bool reads = c.direction == BlockWorkload::Direction::kRead;
    // Equal bounds fix the payload size, so every packet has the same room to fill.
    const BlockWorkload w({c.words, c.words}, c.direction);
    constexpr std::uint32_t kFirst = BlockWorkload::kMemoryAddress;
    constexpr std::uint32_t kEnd = kFirst + BlockWorkload::kMemoryWords;
    const std::vector<Request> requests = w.makeRequests(7, 300);
    // The seed 7 serves as the starting offset into the memory, so the first address is known
    // exactly.
    std::uint32_t expectedAddress = kFirst + 7;
    bool wrapped = false;
    for (const Request& r : requests) {
        EXPECT_EQ(check(w, r, ipbusAnswer(r)), "");
        // A read is limited by its reply, which carries the data, and a write by its request.
        const std::size_t full = reads ? r.replyWords : r.payloadWords();
        // One more read would add at least 2 words to the reply, header and data, so at most 1 may
        // be left over. One more write needs 3 in the request, header, address and data, so at
        // most 2 may be left.
        EXPECT_GE(full + (reads ? 1 : 2), c.words) << "room for no other transaction";
        EXPECT_LE(std::max(r.replyWords, r.payloadWords()), c.words);
        const Words p = payloadOf(r);
        for (std::size_t i = 1; i < p.size();) {
            const std::uint32_t words = (p[i] >> 8) & 0xff;
            EXPECT_EQ((p[i] >> 4) & 0xf, reads ? IpbusWorkload::kRead : IpbusWorkload::kWrite);
            EXPECT_GE(words, 1u);
            // One wrong address would put all later ones off as well, so the test stops at the
            // first.
            ASSERT_EQ(p[i + 1], expectedAddress);
            EXPECT_LE(p[i + 1] + words, kEnd);
            expectedAddress += words;
            // A transaction may end exactly at kEnd but not cross it; the next one then starts
            // again at kFirst.
            if (expectedAddress == kEnd) {
                expectedAddress = kFirst;
                wrapped = true;
            }
            i += 2 + (reads ? 0 : words);
        }
    }
    // Small payloads may not reach the end of the memory in 300 packets, so wrapping is demanded
    // only from 1000 words up.
    EXPECT_TRUE(wrapped || c.words < 1000);
}

// The smallest sizes differ because a read request needs 3 words, packet header, transaction
// header and address, while a write needs a fourth for its data.
INSTANTIATE_TEST_SUITE_P(
    Sizes, BlockPackets,
    ::testing::Values(BlockCase{"SmallestRead", BlockWorkload::Direction::kRead, 3},
                      BlockCase{"SmallestWrite", BlockWorkload::Direction::kWrite, 4},
                      BlockCase{"ReadDefault", BlockWorkload::Direction::kRead, 350},
                      BlockCase{"WriteDefault", BlockWorkload::Direction::kWrite, 350},
                      BlockCase{"ReadOfAPage", BlockWorkload::Direction::kRead, 4091},
                      BlockCase{"WriteOfAPage", BlockWorkload::Direction::kWrite, 4091}),
    [](const auto& test) { return std::string(test.param.name); });

// Both accepted values have 2 in the top four bits and 0xf in bits 4 to 7. Each of the last two
// rejected ones breaks just one of these: 0x100000f0 the version, 0x200000e0 the 0xf.
TEST(IpbusWorkload, PacketHeaderForm) {
    EXPECT_TRUE(IpbusWorkload::isPacketHeader(IpbusWorkload::kPacketHeader));
    EXPECT_TRUE(IpbusWorkload::isPacketHeader(0x2012abf1));   // a status packet
    EXPECT_FALSE(IpbusWorkload::isPacketHeader(0xf0000020));  // the other byte order
    EXPECT_FALSE(IpbusWorkload::isPacketHeader(0x100000f0));  // IPbus 1.3
    EXPECT_FALSE(IpbusWorkload::isPacketHeader(0x200000e0));
}

TEST(Workload, EchoCheckOfTheFactoryMatchesTheMode) {
    // Each request goes back to the workload that made it, so a factory that mixed up the modes
    // would fail on the answers below.
    const auto echo = makeWorkload(BenchMode::Echo, {4, 4});
    const auto ipbus = makeWorkload(BenchMode::Ipbus, {3, 50});
    const Request e = echo->makeRequests(1, 1)[0];
    const Request i = ipbus->makeRequests(1, 1)[0];
    EXPECT_EQ(check(*echo, e, payloadOf(e)), "");
    EXPECT_EQ(check(*ipbus, i, ipbusAnswer(i)), "");
    // An echo is no valid IPbus answer: the request's info codes (0xf) come back unchanged.
    EXPECT_NE(check(*ipbus, i, payloadOf(i)), "");
}

}  // namespace
}  // namespace mbxbench

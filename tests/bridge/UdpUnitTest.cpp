// The UDP side's rules without a socket: the IPbus state of one endpoint, the bounded table of
// endpoints, how a datagram is taken from its bytes, and the largest packet a page takes.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "UDPEndpoint.h"
#include "UDPEndpoints.h"
#include "UDPTarget.h"

namespace {

using Drop = UDPTarget::Drop;
using Resend = UDPEndpoint::Resend;
using Words = std::vector<std::uint32_t>;

// The ID sits in bits 8 to 23, so control(7) is 0x200007f0. An ID above 0xffff would spill into
// the bits above, which inspect expects to be fixed; callers stay at or below it.
constexpr std::uint32_t control(std::uint32_t id) {
    return 0x200000f0u | (id << 8);
}
// Differs from a control header only in the lowest nibble, the packet type: 2 in place of 0.
constexpr std::uint32_t resendOf(std::uint32_t id) {
    return 0x200000f2u | (id << 8);
}

// The ID is part of the text, so a resend that returned another packet's reply would show.
std::string replyFor(std::uint32_t id) {
    return "reply to " + std::to_string(id);
}

// Takes one packet through the whole exchange: admit asks whether it may run, answered records the
// reply and moves the expected ID on. A failed ASSERT here leaves only this helper, not the test
// that called it.
void answer(UDPEndpoint& endpoint, std::uint32_t id) {
    ASSERT_TRUE(endpoint.admit(control(id))) << id;
    const std::string reply = replyFor(id);
    endpoint.answered(control(id), reply.data(), reply.size());
}

// The steps share one endpoint, so each row depends on the rows before it. The rows with ID 0 run
// both before and after the expected ID has moved, and leave it alone both times.
TEST(UDPEndpoint, ControlPacketsRunOnlyWithIdZeroOrTheExpectedId) {
    struct Step {
        std::uint32_t id;
        bool runs;
        std::uint16_t expectedAfter;
    };
    const Step steps[] = {
        {1, true, 2},  {2, true, 3}, {2, false, 3},  // a duplicate
        {1, false, 3},                               // an old one
        {5, false, 3},                               // one from ahead
        {0, true, 3},                                // ID 0 moves nothing
        {3, true, 4},  {0, true, 4}, {4, true, 5},
    };
    UDPEndpoint endpoint;
    EXPECT_EQ(endpoint.nextExpectedId(), 1);
    for (const Step& step : steps) {
        SCOPED_TRACE("ID " + std::to_string(step.id));
        const bool runs = endpoint.admit(control(step.id));
        EXPECT_EQ(runs, step.runs);
        // Only an admitted packet is answered. The expected ID moves with the answer, so answering
        // a refused one would disturb the state that the next step starts from.
        if (runs)
            endpoint.answered(control(step.id), "r", 1);
        EXPECT_EQ(endpoint.nextExpectedId(), step.expectedAfter);
    }
}

TEST(UDPEndpoint, TheExpectedIdWrapsFrom0xffffTo1AndNeverExpectsZero) {
    UDPEndpoint endpoint;
    // It takes all 65535 nonzero IDs in order to reach the wrap. Adding one to 0xffff in 16 bits
    // would give 0, which is the ID that runs at any time, so the sequence has to skip it.
    for (std::uint32_t id = 1; id <= 0xffff; ++id) {
        ASSERT_TRUE(endpoint.admit(control(id))) << id;
        endpoint.answered(control(id), "r", 1);
    }
    EXPECT_EQ(endpoint.nextExpectedId(), 1);
    // After the wrap the last ID is a duplicate like any other, and ID 0 still runs without moving
    // the sequence off 1.
    EXPECT_FALSE(endpoint.admit(control(0xffff)));
    EXPECT_TRUE(endpoint.admit(control(0)));
    endpoint.answered(control(0), "r", 1);
    EXPECT_EQ(endpoint.nextExpectedId(), 1);
    answer(endpoint, 1);
    EXPECT_EQ(endpoint.nextExpectedId(), 2);
}

TEST(UDPEndpoint, APacketThatRanWithoutAReplyMovesOnAndOneThatFailedDoesNot) {
    UDPEndpoint endpoint;
    answer(endpoint, 1);
    ASSERT_TRUE(endpoint.admit(control(2)));
    // The packet ran, so running it again would repeat its effects: the sequence moves to 3
    // although there is no reply to keep.
    endpoint.unanswered(control(2));
    EXPECT_EQ(endpoint.nextExpectedId(), 3);
    // Starts at the value the call must not leave, so that notKept can only have come from resend.
    Resend outcome = Resend::sent;
    EXPECT_EQ(endpoint.resend(resendOf(2), outcome), nullptr);
    EXPECT_EQ(outcome, Resend::notKept);

    ASSERT_TRUE(endpoint.admit(control(3)));
    // A failed packet leaves the sequence at 3, so the client can send the same ID again and have
    // it admitted.
    endpoint.failed();
    EXPECT_EQ(endpoint.nextExpectedId(), 3);
    EXPECT_TRUE(endpoint.admit(control(3)));
}

TEST(UDPEndpoint, TheRepliesOfTheLastSixteenPacketsAreKept) {
    UDPEndpoint endpoint;
    for (std::uint32_t id = 1; id <= 20; ++id)
        answer(endpoint, id);
    // The reply to ID 0 must neither be kept nor push out an older one. If it took a place, ID 5
    // would be lost and the loop below would fail there.
    ASSERT_TRUE(endpoint.admit(control(0)));
    endpoint.answered(control(0), "zero", 4);
    // With 20 answered and 16 kept, the oldest left is 20 - 16 + 1 = 5. IDs 1 to 4 have been
    // pushed out, 0 is never kept and 21 was never answered.
    for (std::uint32_t id = 0; id <= 21; ++id) {
        SCOPED_TRACE("ID " + std::to_string(id));
        Resend outcome = Resend::sent;
        const std::string* reply = endpoint.resend(resendOf(id), outcome);
        if (id >= 5 && id <= 20) {
            ASSERT_NE(reply, nullptr);
            EXPECT_EQ(*reply, replyFor(id));
            EXPECT_EQ(outcome, Resend::sent);
        } else {
            EXPECT_EQ(reply, nullptr);
            EXPECT_EQ(outcome, Resend::notKept);
        }
    }
}

TEST(UDPEndpoint, AKeptReplyIsSentAgainAtMostFiveTimes) {
    UDPEndpoint endpoint;
    answer(endpoint, 1);
    answer(endpoint, 2);
    Resend outcome = Resend::notKept;
    for (unsigned time = 0; time < UDPEndpoint::kMostResends; ++time)
        ASSERT_NE(endpoint.resend(resendOf(1), outcome), nullptr) << time;
    // The reply is still held, so the refusal is told apart from notKept.
    EXPECT_EQ(endpoint.resend(resendOf(1), outcome), nullptr);
    EXPECT_EQ(outcome, Resend::limitReached);
    // Each reply has a bound of its own.
    EXPECT_NE(endpoint.resend(resendOf(2), outcome), nullptr);
}

TEST(UDPEndpoint, TheStatusTellsTheStateAndChangesNothing) {
    UDPEndpoint endpoint;
    // The words are the status header, the packet size passed in, a fixed 16 and the next expected
    // ID in the form of a control header: 0x200001f0 for ID 1. The twelve left out are zero, as
    // nothing has happened yet.
    const std::array<std::uint32_t, 16> fresh = {0x200000f1, 16364, 16, 0x200001f0};
    EXPECT_EQ(endpoint.status(16364), fresh);

    answer(endpoint, 1);
    EXPECT_FALSE(endpoint.admit(control(1)));
    ASSERT_TRUE(endpoint.admit(control(0)));
    endpoint.answered(control(0), "r", 1);
    Resend outcome;
    EXPECT_NE(endpoint.resend(resendOf(1), outcome), nullptr);
    EXPECT_EQ(endpoint.resend(resendOf(9), outcome), nullptr);
    ASSERT_TRUE(endpoint.admit(control(2)));
    endpoint.unanswered(control(2));
    ASSERT_TRUE(endpoint.admit(control(3)));
    endpoint.failed();

    // History newest first, four events a word from its lowest byte: failed, unanswered, resend
    // dropped, resend answered, answered (ID 0), dropped, answered (ID 1).
    const std::array<std::uint32_t, 16> expected = {0x200000f1, 1400,       16,         0x200003f0,
                                                    0x12223040, 0x00102010, 0x00000000, 0x00000000,
                                                    control(3), control(2), control(0), control(1),
                                                    control(0), control(1), 0,          0};
    // Words 8 to 11 are the headers of control packets received, newest first, and words 12 to 15
    // those of replies sent. Packets 2 and 3 gave no reply, and the resend of 1 adds no second
    // entry, so only 0 and 1 stand there. The second call must match the first: a status request
    // leaves no event in the history.
    EXPECT_EQ(endpoint.status(1400), expected);
    EXPECT_EQ(endpoint.status(1400), expected);
    EXPECT_TRUE(endpoint.admit(control(3)));
}

TEST(UDPEndpoints, TheLeastRecentlyUsedEndpointGoesWhenTheTableIsFull) {
    UDPEndpoints table(3);
    // Every call gets the same time, so what counts as least recently used has to come from the
    // order of the calls.
    const auto now = UDPEndpoints::Clock::now();
    const std::uint64_t a = UDPEndpoints::key(0x7f000001, 1000), b = a + 1, c = a + 2, d = a + 3;
    answer(table.use(a, now), 1);
    table.use(b, now);
    table.use(c, now);
    ASSERT_NE(table.find(a, now), nullptr);  // a is now used more recently than b
    // The table holds three, so d needs a place. The find above made the order b, c, a from oldest
    // to newest, and b goes.
    table.use(d, now);
    EXPECT_EQ(table.size(), 3u);
    EXPECT_EQ(table.find(b, now), nullptr);
    ASSERT_NE(table.find(a, now), nullptr);
    EXPECT_EQ(table.find(a, now)->nextExpectedId(), 2) << "a kept its state";
    EXPECT_NE(table.find(c, now), nullptr);
    EXPECT_NE(table.find(d, now), nullptr);
    // find never makes one.
    EXPECT_EQ(table.find(b, now), nullptr);
    EXPECT_EQ(table.size(), 3u);
}

TEST(UDPEndpoints, AnEndpointIdleForTheIdleTimeIsForgotten) {
    using std::chrono::seconds;
    UDPEndpoints table;
    // Times are passed in, so a minute of idleness needs no waiting.
    const auto t0 = UDPEndpoints::Clock::now();
    const std::uint64_t a = UDPEndpoints::key(0x7f000001, 1000), b = a + 1;
    answer(table.use(a, t0), 1);
    table.use(b, t0 + seconds(30));
    ASSERT_NE(table.find(a, t0 + seconds(59)), nullptr);
    // Used at 59 s, so idle only from then on.
    EXPECT_NE(table.find(b, t0 + seconds(89)), nullptr);
    EXPECT_EQ(table.size(), 2u);
    // Last used at 59 s, a has been idle for exactly 60 s, which is already too long; 59 s was
    // not. b, last used at 89 s, stays.
    EXPECT_EQ(table.find(a, t0 + seconds(119)), nullptr);
    EXPECT_EQ(table.size(), 1u);
    // The old state expected ID 2, so 1 shows a new endpoint and not the old one found again.
    EXPECT_EQ(table.use(a, t0 + seconds(120)).nextExpectedId(), 1) << "a starts afresh";
}

// Lays the words out in the host's byte order, or reversed within each word. On a little-endian
// machine control(7) becomes f0 07 00 20, and swapped 20 00 07 f0.
std::string bytesOf(const Words& words, bool swapped) {
    std::string bytes(4 * words.size(), '\0');
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::uint32_t word = swapped ? __builtin_bswap32(words[i]) : words[i];
        std::memcpy(&bytes[4 * i], &word, 4);
    }
    return bytes;
}

TEST(UDPTarget, ADatagramIsTakenByItsSizeAndPacketHeaderAlone) {
    struct Case {
        const char* what;
        Words words;
        std::string tail;  // bytes after the words
        std::optional<Drop> problem;
        UDPTarget::PacketType type = UDPTarget::control;
    };
    Words statusRequest(16, 0);
    statusRequest[0] = 0x200000f1;
    const Words shortStatus(statusRequest.begin(), statusRequest.end() - 1);
    Words longStatus = statusRequest;
    longStatus.push_back(0);
    const Case cases[] = {
        {"empty", {}, "", Drop::empty},
        {"three bytes", {}, std::string("\xf0\x00\x00", 3), Drop::partialWord},
        {"a header and two bytes", {control(1)}, "ab", Drop::partialWord},
        {"a control packet", {control(7), 0x2000010f, 4}, "", std::nullopt},
        {"a header alone", {control(7)}, "", std::nullopt},
        {"a status request", statusRequest, "", std::nullopt, UDPTarget::status},
        {"a status request of 15 words", shortStatus, "", Drop::statusLength},
        {"a status request of 17 words", longStatus, "", Drop::statusLength},
        {"a resend request", {resendOf(3)}, "", std::nullopt, UDPTarget::resend},
        {"a resend request of 2 words", {resendOf(3), 0}, "", Drop::resendLength},
        {"packet type 3", {0x200000f3}, "", Drop::unknownType},
        {"packet type 15", {0x200000ff}, "", Drop::unknownType},
        {"version 1", {0x100000f0}, "", Drop::notIpbus},
        {"reserved bits set", {0x210000f0}, "", Drop::notIpbus},
        {"byte-order nibble 0xe", {0x200000e0}, "", Drop::notIpbus},
        {"no header at all", {0xdeadbeef, 0}, "", Drop::notIpbus},
    };
    for (const Case& c : cases) {
        for (const bool swapped : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (swapped ? ", swapped" : ""));
            const std::string bytes = bytesOf(c.words, swapped) + c.tail;
            // The tail is not swapped; it only makes the size something other than whole words.
            const UDPTarget::Packet packet = UDPTarget::inspect(bytes.data(), bytes.size());
            EXPECT_EQ(packet.problem, c.problem);
            // The other fields are compared only for a packet that is taken. This also keeps
            // words[0] below from being read in the cases that have no words.
            if (packet.problem)
                continue;
            EXPECT_EQ(packet.type, c.type);
            EXPECT_EQ(packet.swapped, swapped);
            // The header is given in host order whichever way the bytes came, so one expected
            // value serves both rounds.
            EXPECT_EQ(packet.header, c.words[0]);
        }
    }
}

TEST(UDPTarget, EveryReasonForADropIsCountedAndTheBadDatagramsHaveALine) {
    const Drop withLines[] = {Drop::notAllowed,   Drop::empty,       Drop::partialWord,
                              Drop::notIpbus,     Drop::unknownType, Drop::statusLength,
                              Drop::resendLength, Drop::tooLarge,    Drop::resendLimit};
    for (const Drop why : withLines)
        EXPECT_NE(UDPTarget::reasonOf(why), nullptr) << static_cast<int>(why);
    // The ordinary traffic of a client that recovers from loss has no line.
    EXPECT_EQ(UDPTarget::reasonOf(Drop::unexpectedId), nullptr);
    EXPECT_EQ(UDPTarget::reasonOf(Drop::notKept), nullptr);
}

TEST(UDPTarget, TheLargestPacketIsWhatThePageTakesBothWaysWithinADatagram) {
    // A page loses five words to what precedes the reply data: (4096 - 5) * 4 = 16364 and (8 - 5)
    // * 4 = 12. At five words or fewer the result is 0 and must not wrap below it. Large pages are
    // capped at 16376 * 4 = 65504, the most whole words that fit the 65507 bytes of a UDP payload
    // over IPv4.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {4096, 16364},                                 // the simulator's pages: 4,091 reply words
        {512, 2028},         {8, 12}, {5, 0}, {0, 0},  // no firmware
        {65536, 65504},                                // a datagram holds no more than 16,376 words
        {0xffffffff, 65504},
    };
    for (const auto& [wordsPerPage, bytes] : cases)
        EXPECT_EQ(UDPTarget::mtuBytes(wordsPerPage), bytes) << wordsPerPage;
}

}  // namespace

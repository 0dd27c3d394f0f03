/*
 * Checks the two functions by which IpbusReplyCheck decides whether a reply belongs to a request:
 * applies looks at the request alone, mismatch walks request and reply together and returns an
 * empty text or the first difference. Packets are built from tx headers behind kPacket, and
 * swapped turns them into the other byte order. The tables run on one shared request of three
 * transactions and its full reply, which most reply rows cut short, extend or alter. Message texts
 * are compared whole, so a change of wording fails here too.
 */
#include "IpbusReplyCheck.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Words = std::vector<std::uint32_t>;

constexpr std::uint32_t kPacket = 0x200000F0;  // control packet, ID 0: every uHAL packet over TCP

// A request transaction header (info 0xf) and its reply's (info as given).
std::uint32_t tx(std::uint32_t id, std::uint32_t words, std::uint32_t type,
                 std::uint32_t info = 0xF) {
    // Nothing is masked: an id above 0xFFF would run into the version digit, and a word count
    // above 0xFF into the id. For example, tx(0x11, 2, 0) gives 0x2011020F, and with info 0 it
    // gives 0x20110200.
    return 0x20000000u | (id << 16) | (words << 8) | (type << 4) | info;
}

// Takes its argument by value, so the shared constants keep their order. kPacket becomes
// 0xF0000020.
Words swapped(Words words) {
    for (auto& word : words)
        word = __builtin_bswap32(word);
    return words;
}

// The reply goes in as bytes, but its length stays a count of words.
std::string mismatch(const Words& request, const Words& reply) {
    return IpbusReplyCheck::mismatch(request, reinterpret_cast<const unsigned char*>(reply.data()),
                                     reply.size());
}

// Two reads of 2 words and a write of 1, as a client packs them.
const Words kRequest = {kPacket, tx(0x11, 2, 0), 0x1000,         tx(0x12, 1, 1),
                        0x2000,  0xDA7A,         tx(0x13, 2, 2), 0x3000};
// The write is answered by its header alone, while each read's header is followed by its two data
// words: 1 + 3 + 1 + 3 = 8 words.
const Words kReply = {kPacket,           tx(0x11, 2, 0, 0), 0xA, 0xB,
                      tx(0x12, 1, 1, 0), tx(0x13, 2, 2, 0), 0xC, 0xD};

// The header word decides: version 2 in the top digit, 0 in the reserved one, then the packet ID,
// 0xF for the byte order and 0 for a control packet. The swapped row shows that this pattern is
// accepted in either byte order.
TEST(IpbusReplyCheck, OnlyControlPacketsOfIpbus2AreChecked) {
    const struct {
        const char* name;
        Words request;
        bool checked;
    } cases[] = {
        {"a control packet", kRequest, true},
        {"one with a packet ID", {0x2012A5F0, tx(1, 1, 0), 0x10}, true},
        {"one byte-swapped", swapped(kRequest), true},
        {"a packet header alone", {kPacket}, true},
        {"a status packet", {0x200000F1, 0, 0, 0}, false},
        {"a resend packet", {0x200007F2}, false},
        {"IPbus 1.3", {0x10000000, 0x1000}, false},
        {"version 2 without the byte-order nibble", {0x20000000, tx(1, 1, 0), 0x10}, false},
        {"a reserved bit set", {0x210000F0, tx(1, 1, 0), 0x10}, false},
        {"echo traffic", {0xDEADBEEF, 0x12345678}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IpbusReplyCheck::applies(c.request), c.checked) << c.name;
}

// A reply may stop after any whole transaction, but not inside one. With a nonzero info code the
// word count may differ from the request's (1 for 2 in the info 6 row), yet the ID must still
// match; with info 0 a differing count is refused. Data words are not compared, so a foreign reply
// with equal headers fits. Type 9 ends the comparison, which is why 0x6 and 0x7 pass there.
TEST(IpbusReplyCheck, AReplyFitsWhenItsHeadersAndLengthsAreTheRequests) {
    const struct {
        const char* name;
        Words request;
        Words reply;
        const char* mismatch;  // "" when the reply fits
    } cases[] = {
        {"the reply", kRequest, kReply, ""},
        {"the reply, both byte-swapped", swapped(kRequest), swapped(kReply), ""},
        {"an empty reply", kRequest, {}, ""},
        {"the packet header alone: the target stopped before the first transaction",
         kRequest,
         {kPacket},
         ""},
        {"cut between transactions (a reply that would not fit its page)",
         kRequest,
         {kPacket, tx(0x11, 2, 0, 0), 0xA, 0xB},
         ""},
        {"a bus error on the first read ends it", kRequest, {kPacket, tx(0x11, 2, 0, 4)}, ""},
        {"a bus error on the write, after the read",
         kRequest,
         {kPacket, tx(0x11, 2, 0, 0), 0xA, 0xB, tx(0x12, 1, 1, 5)},
         ""},
        {"a bus error whose header carries the words done",
         kRequest,
         {kPacket, tx(0x11, 1, 0, 6), 0xA},
         ""},
        {"a bad request header answered with info 1",
         {kPacket, 0x2001010F, 0x1000},
         {kPacket, 0x20010101},
         ""},
        {"read-modify-write bits and sum",
         {kPacket, tx(1, 1, 4), 0x10, 0xF0, 0x01, tx(2, 1, 5), 0x20, 0x7},
         {kPacket, tx(1, 1, 4, 0), 0x55, tx(2, 1, 5, 0), 0x66},
         ""},
        {"a read of no words", {kPacket, tx(5, 0, 0), 0x10}, {kPacket, tx(5, 0, 0, 0)}, ""},
        {"after a transaction the target cannot take, anything",
         {kPacket, tx(1, 1, 0), 0x10, tx(2, 1, 9), 0x20},
         {kPacket, tx(1, 1, 0, 0), 0x5, 0x6, 0x7},
         ""},
        {"another client's packet header",
         kRequest,
         {0x200001F0, tx(0x11, 2, 0, 0), 0xA, 0xB},
         "packet header 0x200001f0 where 0x200000f0 was sent"},
        {"another transaction ID",
         kRequest,
         {kPacket, tx(0x21, 2, 0, 0), 0xA, 0xB, tx(0x12, 1, 1, 0), tx(0x13, 2, 2, 0), 0xC, 0xD},
         "transaction 1 header 0x20210200 where 0x2011020f was sent"},
        {"another type",
         kRequest,
         {kPacket, tx(0x11, 2, 2, 0), 0xA, 0xB},
         "transaction 1 header 0x20110220 where 0x2011020f was sent"},
        {"another word count",
         kRequest,
         {kPacket, tx(0x11, 3, 0, 0), 0xA, 0xB, 0xC},
         "transaction 1 header 0x20110300 where 0x2011020f was sent"},
        {"another ID, with an error code",
         kRequest,
         {kPacket, tx(0x21, 2, 0, 4)},
         "transaction 1 header 0x20210204 where 0x2011020f was sent"},
        {"a later transaction not the request's",
         kRequest,
         {kPacket, tx(0x11, 2, 0, 0), 0xA, 0xB, tx(0x12, 1, 0, 0), 0xE},
         "transaction 2 header 0x20120100 where 0x2012011f was sent"},
        {"a word more",
         kRequest,
         {kPacket, tx(0x11, 2, 0, 0), 0xA, 0xB, tx(0x12, 1, 1, 0), tx(0x13, 2, 2, 0), 0xC, 0xD,
          0xE},
         "1 words past the last of 3 transactions"},
        {"ends inside a read",
         kRequest,
         {kPacket, tx(0x11, 2, 0, 0), 0xA},
         "the reply ends inside transaction 1"},
        {"another client's reply of the same headers but other words",
         kRequest,
         {kPacket, tx(0x11, 2, 0, 0), 0xF, 0xF, tx(0x12, 1, 1, 0), tx(0x13, 2, 2, 0), 0xF, 0xF},
         ""},
        {"the reply in the other byte order", kRequest, swapped(kReply),
         "packet header 0xf0000020 where 0x200000f0 was sent"},
    };
    // A failed row does not stop the loop, so the name tells which rows broke.
    for (const auto& c : cases)
        EXPECT_EQ(mismatch(c.request, c.reply), c.mismatch) << c.name;
}

// The reply's words may start anywhere: the frame holds them after its 4-byte count.
TEST(IpbusReplyCheck, ReadsReplyWordsAtAnyAlignment) {
    // One spare byte in front puts the words at an odd address, where none of them is aligned for
    // a 32-bit load.
    std::vector<unsigned char> bytes(1 + 4 * kReply.size());
    std::memcpy(bytes.data() + 1, kReply.data(), 4 * kReply.size());
    // The length is still 8 words, not the 32 bytes they take.
    EXPECT_EQ(IpbusReplyCheck::mismatch(kRequest, bytes.data() + 1, kReply.size()), "");
}

}  // namespace

/*
 * Builds IPbus request packets as vectors of words and works out what their replies hold. A packet
 * is one packet header followed by transactions, each a header and an address, with the data
 * behind them for a write; a reply has no addresses and carries data for reads. The builders split
 * a transfer into transactions, and the functions after them step from header to header by the
 * word count found there. These walks over requests do no bounds checks, so they need complete
 * transactions such as the builders make.
 */
#include "IpbusPackets.h"

#include <algorithm>

#include "IpbusWords.h"

namespace ipbustest {

namespace {

constexpr std::uint32_t kRead = 0;
constexpr std::uint32_t kWrite = 1;
constexpr std::uint32_t kNonIncrementingRead = 2;
constexpr std::uint32_t kNonIncrementingWrite = 3;
constexpr std::size_t kReadRequestWords = 2;  // header and address
constexpr std::size_t kWriteOverheadWords = 2;

// The count is in bits 8 to 15 and the type in bits 4 to 7: a header ending in 0xFF1F is a write
// (type 1) of 255 words.
std::uint32_t wordsOf(std::uint32_t header) {
    return (header >> 8) & 0xFF;
}
std::uint32_t typeOf(std::uint32_t header) {
    return (header >> 4) & 0xF;
}

std::uint32_t fewest(std::size_t a, std::size_t b, std::size_t c) {
    return static_cast<std::uint32_t>(std::min({a, b, c}));
}

// Decides on which side the data travels: in the reply for both kinds of read, in the request for
// whatever else.
bool isRead(std::uint32_t header) {
    return typeOf(header) == kRead || typeOf(header) == kNonIncrementingRead;
}

// A write of contents(address + i) for i < words, the words taken from first on.
void addWrite(Words& packet, std::uint32_t id, std::uint32_t type, std::uint32_t address,
              std::uint32_t first, std::uint32_t words, const Contents& contents) {
    packet.push_back(tx(id, words, type));
    packet.push_back(address);
    for (std::uint32_t i = 0; i < words; ++i)
        packet.push_back(contents(first + i));
}

}  // namespace

// Makes the reply exactly replyWords long, which must be at least 1. For 300, the packet header
// leaves 299: a read of 255 words uses 256 of them, and a read of 42 uses the last 43.
Words readPacketWithReply(std::uint32_t address, std::size_t replyWords) {
    Words packet = {packetHeader(0)};
    std::uint32_t id = 0;
    for (std::size_t rest = replyWords - 1; rest > 0;) {
        // When one word is left, this is a read of 0 words, whose reply is just its header.
        const auto words = static_cast<std::uint32_t>(std::min<std::size_t>(rest - 1, 255));
        packet.push_back(tx(id++, words, kRead));
        packet.push_back(address);
        address += words;
        rest -= 1 + words;
    }
    return packet;
}

// Makes the request exactly requestWords long: 1 for a bare packet header, or 3 and more, since
// the smallest transaction takes two words. Each word is contents of its own address, so
// expectedReply with the same contents predicts a later read of the range.
Words writePacketOfLength(std::uint32_t address, std::size_t requestWords,
                          const Contents& contents) {
    Words packet = {packetHeader(0)};
    std::uint32_t id = 0;
    for (std::size_t rest = requestWords - 1; rest > 0;) {
        // With kTransactionWords + 3 words left, a full part would strand one. It gives up a word,
        // and the last transaction is then a write of 0 words, header and address alone.
        std::size_t part = std::min<std::size_t>(rest, kWriteOverheadWords + kTransactionWords);
        // A single word cannot be a transaction: leave two for the last one.
        if (rest - part == 1)
            part -= 1;
        const auto words = static_cast<std::uint32_t>(part - kWriteOverheadWords);
        addWrite(packet, id++, kWrite, address, address, words, contents);
        address += words;
        rest -= part;
    }
    return packet;
}

// Keeps both the request and its reply within payloadWords, which must be at least 3, or the inner
// loop takes nothing and count never falls. With 10 and a count of 20, the packets read 8, 8 and 4
// words if kTransactionWords allows 8. A count of 0 gives no packets.
std::vector<Words> blockReadPackets(std::uint32_t address, std::uint32_t count,
                                    std::size_t payloadWords, bool incrementing) {
    std::vector<Words> packets;
    std::uint32_t id = 0;
    const std::uint32_t type = incrementing ? kRead : kNonIncrementingRead;
    while (count > 0) {
        Words packet = {packetHeader(0)};
        std::size_t replyWords = 1;
        while (count > 0 && replyWords + 2 <= payloadWords &&
               packet.size() + kReadRequestWords <= payloadWords) {
            const std::uint32_t words =
                fewest(count, kTransactionWords, payloadWords - replyWords - 1);
            // The id runs on from packet to packet and wraps after 4095, which keeps it within 12
            // bits.
            packet.push_back(tx(id++ & 0xFFF, words, type));
            packet.push_back(address);
            replyWords += 1 + words;
            address += incrementing ? words : 0;
            count -= words;
        }
        packets.push_back(packet);
    }
    return packets;
}

// Here the request is the long side, as a write adds just one word to the reply. payloadWords must
// be at least 4 for the packet header, header, address and one data word. With 10, 20 words of
// data go out as 7, 7 and 6; empty data gives no packets.
std::vector<Words> blockWritePackets(std::uint32_t address, const Words& data,
                                     std::size_t payloadWords, bool incrementing) {
    std::vector<Words> packets;
    std::uint32_t id = 0;
    const std::uint32_t type = incrementing ? kWrite : kNonIncrementingWrite;
    // Indexed by position in data, not by address, so addWrite is given done as its first index
    // while the address may stand still.
    const Contents dataWord = [&data](std::uint32_t i) { return data[i]; };
    std::size_t done = 0;
    while (done < data.size()) {
        Words packet = {packetHeader(0)};
        std::size_t replyWords = 1;
        while (done < data.size() && packet.size() + kWriteOverheadWords + 1 <= payloadWords &&
               replyWords + 1 <= payloadWords) {
            const std::uint32_t words = fewest(data.size() - done, kTransactionWords,
                                               payloadWords - packet.size() - kWriteOverheadWords);
            addWrite(packet, id++ & 0xFFF, type, address, static_cast<std::uint32_t>(done), words,
                     dataWord);
            replyWords += 1;
            address += incrementing ? words : 0;
            done += words;
        }
        packets.push_back(packet);
    }
    return packets;
}

Words expectedReply(const Words& packet, const Contents& contents) {
    Words reply = {packet[0]};
    for (std::size_t pos = 1; pos < packet.size();) {
        const std::uint32_t header = packet[pos];
        const std::uint32_t address = packet[pos + 1];
        // Id, count and type are echoed; the low four bits become 0, the value replyData takes for
        // success.
        reply.push_back(header & ~0xFu);
        if (typeOf(header) == kRead) {
            for (std::uint32_t i = 0; i < wordsOf(header); ++i)
                reply.push_back(contents(address + i));
            pos += kReadRequestWords;
        } else {
            pos += kWriteOverheadWords + wordsOf(header);
        }
    }
    return reply;
}

// Length of the reply to packet when all succeeds: a read of 10 words and a write of 5 make 1 + 11
// + 1 = 13.
std::size_t replyWordsFor(const Words& packet) {
    std::size_t words = 1;
    for (std::size_t pos = 1; pos < packet.size();) {
        const std::uint32_t header = packet[pos];
        words += 1 + (isRead(header) ? wordsOf(header) : 0);
        pos += kReadRequestWords + (isRead(header) ? 0 : wordsOf(header));
    }
    return words;
}

std::size_t writtenWords(const Words& packet) {
    std::size_t words = 0;
    for (std::size_t pos = 1; pos < packet.size();) {
        const std::uint32_t header = packet[pos];
        words += isRead(header) ? 0 : wordsOf(header);
        pos += kReadRequestWords + (isRead(header) ? 0 : wordsOf(header));
    }
    return words;
}

// Joins the data of all reads in reply. A reply to writes alone gives an empty vector, which is
// different from nullopt, the result for a transaction that failed or was cut short.
std::optional<Words> replyData(const Words& reply) {
    Words data;
    for (std::size_t pos = 1; pos < reply.size();) {
        const std::uint32_t header = reply[pos];
        if ((header & 0xF) != 0)
            return std::nullopt;
        const std::size_t words = isRead(header) ? wordsOf(header) : 0;
        // Must come before the copy, which would otherwise run past the end: a header at position
        // 1 announcing 10 words needs a reply of at least 12.
        if (pos + 1 + words > reply.size())
            return std::nullopt;
        data.insert(data.end(), reply.begin() + static_cast<std::ptrdiff_t>(pos + 1),
                    reply.begin() + static_cast<std::ptrdiff_t>(pos + 1 + words));
        pos += 1 + words;
    }
    return data;
}

}  // namespace ipbustest

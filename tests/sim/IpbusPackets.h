// Packets that an IPbus client builds for block transfers, and packets whose request or reply
// has an exact length, for the simulator's tests of long packets; and what a target must answer
// to them. Built with the header words of IpbusWords.h. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace ipbustest {

using Words = std::vector<std::uint32_t>;
// The value a test expects at a register address.
using Contents = std::function<std::uint32_t(std::uint32_t address)>;

// The most data words of one transaction.
constexpr std::uint32_t kTransactionWords = 255;

// A control packet of incrementing reads from address on whose reply is exactly replyWords words,
// the packet header included. Requires: replyWords >= 1.
Words readPacketWithReply(std::uint32_t address, std::size_t replyWords);

// A control packet of incrementing writes from address on that is exactly requestWords words
// long, each register written with contents(its address). Requires: requestWords is 1 or at
// least 3, since a transaction takes at least its header and its address.
Words writePacketOfLength(std::uint32_t address, std::size_t requestWords,
                          const Contents& contents);

// count words from address on read, or data written from address on, in packets as a client
// packs them whose payload size is payloadWords words (in both directions, headers included):
// transactions of up to 255 words, each packet as full as its limit allows. Not incrementing,
// every transaction reads or writes address itself, as a FIFO's port.
// Requires: payloadWords >= 3.
std::vector<Words> blockReadPackets(std::uint32_t address, std::uint32_t count,
                                    std::size_t payloadWords, bool incrementing = true);
std::vector<Words> blockWritePackets(std::uint32_t address, const Words& data,
                                     std::size_t payloadWords, bool incrementing = true);

// The reply of a target whose registers hold contents to a packet of incrementing reads and
// writes (types 0 and 1) that it performs whole.
Words expectedReply(const Words& packet, const Contents& contents);

// The words of the reply to a packet of reads and writes (types 0 to 3) performed whole.
std::size_t replyWordsFor(const Words& packet);
// The words that a packet of reads and writes (types 0 to 3) writes.
std::size_t writtenWords(const Words& packet);

// The data words of a reply to reads and writes (types 0 to 3), in order; nothing when a
// transaction failed or the reply is cut inside one.
std::optional<Words> replyData(const Words& reply);

}  // namespace ipbustest

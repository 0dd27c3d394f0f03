// PacketHandler is what the mailbox endpoint asks for an answer: given one request packet as
// 32-bit words, it produces the reply packet's words.
//
// Implementations own whatever state their packets act on. The endpoint calls its handler from
// its one polling thread, so implementations need not be thread-safe unless they say so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class PacketHandler {
  public:
    PacketHandler() = default;
    virtual ~PacketHandler();
    PacketHandler(const PacketHandler&) = delete;
    PacketHandler& operator=(const PacketHandler&) = delete;

    // Replaces reply with the answer to the count words at words; an empty reply is an answer too.
    // Requires: words points at count readable words, whose values may be anything at all.
    virtual void process(const std::uint32_t* words, std::size_t count,
                         std::vector<std::uint32_t>& reply) = 0;
};

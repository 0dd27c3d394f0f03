// BlockWorkload makes the packets of an IPbus client's block transfers: reads or writes of a
// memory far larger than one packet, each packet as full as its payload size (drawn from the
// range) allows, in transactions of up to 255 words at consecutive addresses. The memory is one of
// 262,144 words at 0x100000, as firmware has them; the transfer wraps to its start. It shows
// what a client's payload size setting gives in throughput. Replies are checked as IpbusWorkload
// checks them: headers, info codes and lengths, not the values read.
//
// It owns nothing but its settings. Thread-safety: immutable, safe to share.
#pragma once

#include "IpbusWorkload.h"

namespace mbxbench {

class BlockWorkload : public IpbusWorkload {
  public:
    enum class Direction { kRead, kWrite };

    static constexpr std::uint32_t kMemoryAddress = 0x100000;
    static constexpr std::uint32_t kMemoryWords = 0x40000;
    // A packet header and one transaction of one word.
    static constexpr std::uint32_t kMinReadWords = 3;
    static constexpr std::uint32_t kMinWriteWords = 4;

    // Requires: packetWords.min >= kMinReadWords (reads) or kMinWriteWords (writes).
    BlockWorkload(WordRange packetWords, Direction direction);

    std::vector<Request> makeRequests(std::uint64_t seed, std::size_t count) const override;

  private:
    WordRange words_;
    Direction direction_;
};

}  // namespace mbxbench

// The frame that carries a packet on a connection, in both directions: a 4-byte byte count,
// most significant byte first, then the payload words in host byte order.
//
// The load generator keeps a frame as a word array whose first word holds the count's four bytes
// as they go on the wire, so a whole frame leaves in one send and every payload word stays
// aligned. Free functions, no state: thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mbxbench {

// The largest payload a frame may carry here: 65,536 words, what the bridge accepts.
constexpr std::uint32_t kMaxFrameBytes = 262144;
constexpr std::uint32_t kMaxFrameWords = kMaxFrameBytes / 4;

// The first word of a frame whose payload is byteCount bytes.
std::uint32_t countWord(std::uint32_t byteCount);

// The payload byte count that the first word of a frame announces.
std::uint32_t byteCount(std::uint32_t countWord);

}  // namespace mbxbench

// The byte order of words on the wire, whatever the host's own: IPbus clients write control
// packets in the host's order (little-endian on x86 and Arm) and status and resend packets
// big-endian. Pure functions; thread-safe.
#pragma once

#include <cstdint>

namespace mbxbench {

enum class ByteOrder { kLittle, kBig };

constexpr ByteOrder kHostOrder =
    __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? ByteOrder::kBig : ByteOrder::kLittle;

// A host word as it goes on the wire in order, and a wire word in order back to the host's: the
// same swap both ways.
inline std::uint32_t inOrder(std::uint32_t word, ByteOrder order) {
    return order == kHostOrder ? word : __builtin_bswap32(word);
}

}  // namespace mbxbench

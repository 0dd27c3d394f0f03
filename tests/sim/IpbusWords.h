// Builders of IPbus 2.0 words for the simulator's tests: packet and transaction headers as a
// client writes them, and the byte-swapped form of a packet. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <vector>

#include "IpbusHeaders.h"

namespace ipbustest {

using Words = std::vector<std::uint32_t>;

// A packet header: type 0 control, 1 status, 2 resend.
inline std::uint32_t packetHeader(std::uint32_t id, std::uint32_t type = 0) {
    return IpbusHeaders::packetHeader(id, type);
}

// A transaction header; info 0xf is a request's, 0 a successful reply's.
inline std::uint32_t tx(std::uint32_t id, std::uint32_t words, std::uint32_t type,
                        std::uint32_t info = 0xf) {
    return IpbusHeaders::transactionHeader(id, words, type, info);
}

// The packet as a client of the other byte order sends it.
inline Words swapped(Words words) {
    for (auto& w : words)
        w = __builtin_bswap32(w);
    return words;
}

}  // namespace ipbustest

// IpbusHeaders forms the header words of IPbus 2.0 packets as a client writes them: the packet
// header and a request's transaction header; it also reads a packet header's ID and type. The load
// generator and the simulator's tests build their packets with it; the simulator reads packets on
// its own, as firmware would, so a mistake here cannot hide in both sides of a test.
//
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

class IpbusHeaders {
  public:
    IpbusHeaders() = delete;

    // Info code of a request's transaction header.
    static constexpr std::uint32_t kRequestInfo = 0xf;
    // Packet types.
    static constexpr std::uint32_t kControl = 0;
    static constexpr std::uint32_t kStatus = 1;
    static constexpr std::uint32_t kResend = 2;
    // Words of a status request and of its reply.
    static constexpr std::size_t kStatusWords = 16;

    // A packet header of version 2 with byte-order nibble 0xf; type 0 control, 1 status, 2 resend.
    static constexpr std::uint32_t packetHeader(std::uint32_t id, std::uint32_t type = 0) {
        return 0x200000f0u | ((id & 0xffff) << 8) | (type & 0xf);
    }

    // A transaction header of version 2: the 12-bit id, the word count, the type and info code.
    static constexpr std::uint32_t transactionHeader(std::uint32_t id, std::uint32_t words,
                                                     std::uint32_t type,
                                                     std::uint32_t info = kRequestInfo) {
        return (2u << 28) | ((id & 0xfff) << 16) | ((words & 0xff) << 8) | ((type & 0xf) << 4) |
               (info & 0xf);
    }

    static constexpr std::uint16_t packetId(std::uint32_t header) {
        return static_cast<std::uint16_t>((header >> 8) & 0xffff);
    }
    static constexpr std::uint32_t packetType(std::uint32_t header) { return header & 0xf; }

    // Whether word reads as a packet header (version 2, byte-order nibble 0xf) in this byte order.
    static constexpr bool isPacketHeader(std::uint32_t word) {
        return (word & 0xff0000f0u) == 0x200000f0u;
    }
};

// IpbusReplyCheck tells, from its headers, whether a reply is the one that an IPbus 2.0 control
// packet asked for. A target's reply begins with an exact copy of the request's packet header,
// then holds one reply transaction per request transaction, in order, each whose header is the
// request transaction's with the info code set (0 on success), followed by the words its type
// returns. A target that meets an error answers that transaction with the error's info code and
// stops, and one whose reply would not fit ends it before a transaction, so a genuine reply may
// hold fewer transactions than its request; it never holds words past the last one.
//
// Only headers and lengths are read: two clients whose requests have the same headers get
// replies that this cannot tell apart. A packet that is no IPbus 2.0 control packet (a status or
// resend packet, another protocol) is not checked. Request transactions that a target cannot
// take either (a bad header, an unknown type, a body that runs past the packet) end the check
// there, since the target's answer to them is its own affair.
//
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class IpbusReplyCheck {
  public:
    IpbusReplyCheck() = delete;

    // Whether request begins with the packet header of an IPbus 2.0 control packet, in either
    // byte order.
    static bool applies(const std::vector<std::uint32_t>& request);

    // Why the reply (replyWords words at reply, as they came from the firmware, any alignment)
    // is not request's, or "" when its headers fit request. An empty reply fits: it carries no
    // words of anyone's, and targets answer a packet they drop with one.
    // Requires: applies(request).
    static std::string mismatch(const std::vector<std::uint32_t>& request,
                                const unsigned char* reply, std::size_t replyWords);
};

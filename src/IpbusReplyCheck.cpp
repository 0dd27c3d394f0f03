#include "IpbusReplyCheck.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::uint32_t kControlHeaderMask = 0xFF0000FFu;
constexpr std::uint32_t kControlHeader = 0x200000F0u;  // version 2, byte-order nibble, type 0
// Version, transaction ID and type: what a reply transaction repeats whatever its info code.
constexpr std::uint32_t kIdentityMask = 0xFFFF00F0u;
// The same and the word count: what a successful reply transaction repeats.
constexpr std::uint32_t kSuccessMask = 0xFFFFFFF0u;
constexpr std::uint32_t kRequestInfo = 0xF;

bool isControlHeader(std::uint32_t word) {
    return (word & kControlHeaderMask) == kControlHeader;
}

std::string hex(std::uint32_t word) {
    char text[11];
    std::snprintf(text, sizeof text, "0x%08" PRIx32, word);
    return text;
}

// The words of a request and of its reply, in the order the request's packet header reads in.
class Packets {
  public:
    Packets(const std::vector<std::uint32_t>& request, const unsigned char* reply,
            std::size_t replyWords)
        : request_(request),
          reply_(reply),
          replyWords_(replyWords),
          swapped_(!isControlHeader(request[0])) {}

    std::size_t requestWords() const { return request_.size(); }
    std::size_t replyWords() const { return replyWords_; }
    std::uint32_t requestWord(std::size_t i) const { return ordered(request_[i]); }
    std::uint32_t replyWord(std::size_t i) const {
        std::uint32_t word;
        std::memcpy(&word, reply_ + 4 * i, sizeof word);
        return ordered(word);
    }

  private:
    std::uint32_t ordered(std::uint32_t word) const {
        return swapped_ ? __builtin_bswap32(word) : word;
    }

    const std::vector<std::uint32_t>& request_;
    const unsigned char* reply_;
    std::size_t replyWords_;
    bool swapped_;
};

// What one request transaction takes after its header, and what its reply returns.
struct Body {
    bool known = false;  // a transaction that a target performs as the rules say
    std::size_t request = 0;
    std::size_t reply = 0;
};

Body bodyOf(std::uint32_t header) {
    const std::size_t words = (header >> 8) & 0xFF;
    if ((header >> 28) != 2 || (header & 0xF) != kRequestInfo)
        return {};
    switch ((header >> 4) & 0xF) {
        case 0:  // read
        case 2:  // non-incrementing read
        case 6:  // configuration space read
            return {true, 1, words};
        case 1:  // write
        case 3:  // non-incrementing write
            return {true, 1 + words, 0};
        case 4:  // read-modify-write bits: address, AND mask, OR mask
            return {words == 1, 3, 1};
        case 5:  // read-modify-write sum: address, addend
            return {words == 1, 2, 1};
        default:
            return {};
    }
}

}  // namespace

bool IpbusReplyCheck::applies(const std::vector<std::uint32_t>& request) {
    return !request.empty() &&
           (isControlHeader(request[0]) || isControlHeader(__builtin_bswap32(request[0])));
}

std::string IpbusReplyCheck::mismatch(const std::vector<std::uint32_t>& request,
                                      const unsigned char* reply, std::size_t replyWords) {
    if (replyWords == 0)
        return {};
    const Packets p(request, reply, replyWords);
    if (p.replyWord(0) != p.requestWord(0)) {
        return "packet header " + hex(p.replyWord(0)) + " where " + hex(p.requestWord(0)) +
               " was sent";
    }
    std::size_t at = 1;  // in the reply
    std::size_t transaction = 1;
    for (std::size_t asked = 1; asked < p.requestWords(); ++transaction) {
        const std::uint32_t sent = p.requestWord(asked);
        const Body body = bodyOf(sent);
        if (!body.known || asked + 1 + body.request > p.requestWords())
            return {};
        // A reply that ends between transactions is short, not foreign.
        if (at == p.replyWords())
            return {};
        const std::uint32_t got = p.replyWord(at);
        const bool success = (got & 0xF) == 0;
        if ((got & (success ? kSuccessMask : kIdentityMask)) !=
            (sent & (success ? kSuccessMask : kIdentityMask))) {
            return "transaction " + std::to_string(transaction) + " header " + hex(got) +
                   " where " + hex(sent) + " was sent";
        }
        // An error ends the target's work on the packet, and what it says about it is its own.
        if (!success)
            return {};
        if (at + 1 + body.reply > p.replyWords())
            return "the reply ends inside transaction " + std::to_string(transaction);
        at += 1 + body.reply;
        asked += 1 + body.request;
    }
    if (at != p.replyWords()) {
        return std::to_string(p.replyWords() - at) + " words past the last of " +
               std::to_string(transaction - 1) + " transactions";
    }
    return {};
}

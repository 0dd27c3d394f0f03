// IpbusWorkload makes IPbus 2.0 control packets like those of IPbus client software over
// TCP: packet header 0x200000f0 (ID 0, always processed), then single-register reads, block
// reads of up to 255 words and now and then a short write, all below address 0x1000, packed up
// to a packet size drawn from the range. A correct reply (from mailbox-sim --mode ipbus) starts
// with the request's packet header and answers every transaction in order with info code 0 and
// the word count the request asked for. A wrong reply that is the request itself says that the
// target seems to be an echo.
//
// It owns nothing but its size range. Thread-safety: immutable, safe to share.
#pragma once

#include "IpbusHeaders.h"
#include "Workload.h"

namespace mbxbench {

class IpbusWorkload : public Workload {
  public:
    static constexpr std::uint32_t kPacketHeader = IpbusHeaders::packetHeader(0);
    static constexpr std::uint32_t kRead = 0;
    static constexpr std::uint32_t kWrite = 1;
    // Every address used lies below this: the simulator's register space is larger.
    static constexpr std::uint32_t kAddressLimit = 0x1000;

    // A request transaction header: version 2, the 12-bit id, words, type, info code 0xf.
    static std::uint32_t transactionHeader(std::uint32_t id, std::uint32_t words,
                                           std::uint32_t type);

    // Whether word has the form of an IPbus 2.0 packet header (version 2, byte order 0xf), as
    // the first word of every reply from an IPbus target has.
    static bool isPacketHeader(std::uint32_t word);

    // Requires: 3 <= packetWords.min <= packetWords.max (3 words hold one single-word read).
    explicit IpbusWorkload(WordRange packetWords) : words_(packetWords) {}

    std::vector<Request> makeRequests(std::uint64_t seed, std::size_t count) const override;
    std::string check(const Request& request, const std::uint32_t* reply,
                      std::size_t replyWords) const override;
    std::size_t maxReplyWords() const override { return words_.max; }

  private:
    // check() without the hint.
    static std::string checkAnswer(const Request& request, const std::uint32_t* reply,
                                   std::size_t replyWords);

    WordRange words_;
};

}  // namespace mbxbench

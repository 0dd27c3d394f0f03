#include "BlockWorkload.h"

#include <algorithm>
#include <random>

namespace mbxbench {
namespace {

constexpr std::uint32_t kMaxTransactionWords = 255;
constexpr std::size_t kAddressWords = 1;

// Fills one packet of at most limit words each way, from address on; moves address past it.
class BlockPacket {
  public:
    BlockPacket(std::size_t limit, std::uint32_t& address, std::uint32_t& nextId)
        : limit_(limit), address_(address), nextId_(nextId) {
        payload_.push_back(IpbusWorkload::kPacketHeader);
    }

    Request reads() {
        // Each read costs its header and address in the request, its header and words in the
        // reply; the reply is the fuller one.
        while (payload_.size() + 1 + kAddressWords <= limit_ && replyWords_ + 2 <= limit_) {
            const std::uint32_t words = take(limit_ - replyWords_ - 1);
            add(words, IpbusWorkload::kRead);
            replyWords_ += 1 + words;
        }
        return makeRequest(payload_, replyWords_);
    }

    Request writes(std::mt19937_64& random) {
        while (payload_.size() + 1 + kAddressWords + 1 <= limit_ && replyWords_ + 1 <= limit_) {
            const std::uint32_t words = take(limit_ - payload_.size() - 1 - kAddressWords);
            add(words, IpbusWorkload::kWrite);
            for (std::uint32_t i = 0; i < words; ++i)
                payload_.push_back(static_cast<std::uint32_t>(random()));
            replyWords_ += 1;
        }
        return makeRequest(payload_, replyWords_);
    }

  private:
    // Words for the next transaction: what room and the transaction allow, and no further than
    // the memory's end, so that every transaction stays inside it.
    std::uint32_t take(std::size_t room) {
        const std::uint32_t toEnd =
            BlockWorkload::kMemoryAddress + BlockWorkload::kMemoryWords - address_;
        return static_cast<std::uint32_t>(
            std::min<std::size_t>({room, kMaxTransactionWords, toEnd}));
    }

    void add(std::uint32_t words, std::uint32_t type) {
        payload_.push_back(IpbusWorkload::transactionHeader(nextId_, words, type));
        nextId_ = (nextId_ + 1) & 0xfff;
        payload_.push_back(address_);
        address_ += words;
        if (address_ == BlockWorkload::kMemoryAddress + BlockWorkload::kMemoryWords)
            address_ = BlockWorkload::kMemoryAddress;
    }

    const std::size_t limit_;
    std::uint32_t& address_;
    std::uint32_t& nextId_;
    std::vector<std::uint32_t> payload_;
    std::size_t replyWords_ = 1;  // the packet header comes back
};

}  // namespace

BlockWorkload::BlockWorkload(WordRange packetWords, Direction direction)
    : IpbusWorkload(packetWords), words_(packetWords), direction_(direction) {}

std::vector<Request> BlockWorkload::makeRequests(std::uint64_t seed, std::size_t count) const {
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<std::uint32_t> size(words_.min, words_.max);
    // Clients seeded differently work on different parts of the memory.
    std::uint32_t address = kMemoryAddress + static_cast<std::uint32_t>(seed % kMemoryWords);
    std::uint32_t nextId = 0;
    std::vector<Request> requests;
    requests.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        BlockPacket packet(size(random), address, nextId);
        requests.push_back(direction_ == Direction::kRead ? packet.reads() : packet.writes(random));
    }
    return requests;
}

}  // namespace mbxbench

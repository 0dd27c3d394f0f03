/*
 * Answers one packet per process call: the first word gives the byte order, dispatch picks the
 * packet type, and control packets run their transactions in turn against registers_. All inner
 * code works on words in the header's own order; process swaps the finished reply back if needed.
 * Control packets with a nonzero ID must arrive in sequence, and their replies are kept so that a
 * resend can repeat them without performing anything again. Status packets report the histories of
 * events and headers that the other paths fill. A dropped packet leaves reply empty.
 */
#include "IpbusTarget.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace {

constexpr std::uint32_t kProtocolVersion = 2;
constexpr std::uint32_t kControlPacket = 0;
constexpr std::uint32_t kStatusPacket = 1;
constexpr std::uint32_t kResendPacket = 2;
// Version nibble and byte-order nibble of every packet header read in its own order.
constexpr std::uint32_t kHeaderMarkMask = 0xF00000F0;
constexpr std::uint32_t kHeaderMark = 0x200000F0;
// "MBXS": tells a reader of the configuration space that it talks to the simulator.
constexpr std::uint32_t kConfigMagic = 0x4D425853;
constexpr std::uint32_t kConfigProtocol = 0x00020000;

std::uint32_t byteSwap(std::uint32_t w) {
    return __builtin_bswap32(w);
}

// 0x200001F0 matches as it stands and gives false; the same header read the other way round,
// 0xF0010020, matches after a swap and gives true. No word can match both ways, since its low byte
// would have to begin with both F and 2.
std::optional<bool> isByteSwapped(std::uint32_t header) {
    if ((header & kHeaderMarkMask) == kHeaderMark)
        return false;
    if ((byteSwap(header) & kHeaderMarkMask) == kHeaderMark)
        return true;
    return std::nullopt;
}

// Bits 8 to 23, so 0x200001F0 carries ID 1.
std::uint16_t packetId(std::uint32_t header) {
    return static_cast<std::uint16_t>((header >> 8) & 0xFFFF);
}
std::uint32_t packetType(std::uint32_t header) {
    return header & 0xF;
}

// The four fields read from a transaction header: 0x20050A1F has version 2, 10 words, type 1 and
// info code 0xF. Bits 16 to 27 are not examined and go back to the client unchanged.
std::uint32_t transactionVersion(std::uint32_t header) {
    return header >> 28;
}
std::uint32_t transactionWords(std::uint32_t header) {
    return (header >> 8) & 0xFF;
}
std::uint32_t transactionType(std::uint32_t header) {
    return (header >> 4) & 0xF;
}
std::uint32_t infoCode(std::uint32_t header) {
    return header & 0xF;
}
// The code must fit in four bits. With code 0, 0x20050A1F becomes 0x20050A10.
std::uint32_t withInfo(std::uint32_t header, std::uint32_t code) {
    return (header & ~0xFu) | code;
}

// Words that follow a transaction header in the request; nothing for a header that no
// transaction type accepts.
std::optional<std::size_t> requestBodyWords(std::uint32_t header) {
    const std::uint32_t words = transactionWords(header);
    switch (transactionType(header)) {
        case IpbusTarget::kRead:
        case IpbusTarget::kNonIncrementingRead:
        case IpbusTarget::kConfigurationRead:
            return 1;
        case IpbusTarget::kWrite:
        case IpbusTarget::kNonIncrementingWrite:
            // The address, then the data: a write of 10 words has a body of 11.
            return 1 + std::size_t{words};
        case IpbusTarget::kReadModifyWriteBits:
            // The address, the AND mask and the OR mask; the operation works on exactly one word.
            return words == 1 ? std::optional<std::size_t>(3) : std::nullopt;
        case IpbusTarget::kReadModifyWriteSum:
            // The address and the addend.
            return words == 1 ? std::optional<std::size_t>(2) : std::nullopt;
        default:
            return std::nullopt;
    }
}

// Words that follow the reply header of a successful transaction.
std::size_t replyDataWords(std::uint32_t header) {
    // Called only for headers that requestBodyWords has accepted, so the default case covers just
    // the three kinds of read. A read-modify-write returns the one old value.
    switch (transactionType(header)) {
        case IpbusTarget::kWrite:
        case IpbusTarget::kNonIncrementingWrite:
            return 0;
        case IpbusTarget::kReadModifyWriteBits:
        case IpbusTarget::kReadModifyWriteSum:
            return 1;
        default:
            return transactionWords(header);
    }
}

bool isWellFormed(std::uint32_t header) {
    return transactionVersion(header) == kProtocolVersion &&
           infoCode(header) == IpbusTarget::kRequest;
}

// True when the span words from address all lie below limit; a span of 0 touches nothing.
bool fits(std::uint32_t address, std::uint64_t span, std::uint64_t limit) {
    // Added in 64 bits because a 32-bit sum would wrap: address 0xFFFFFFFF with a span of 2 would
    // come out as 1 and pass.
    return span == 0 || std::uint64_t{address} + span <= limit;
}

// Words of the register space that a transaction of words words touches from its address.
std::uint32_t spanOf(std::uint32_t words, bool incrementing) {
    // A non-incrementing transfer of 50 words touches one register, and one of 0 words touches
    // none.
    return incrementing ? words : std::min<std::uint32_t>(words, 1);
}

// Puts value first and lets the oldest entry fall off the end: 4 pushed onto 3, 2, 1, 0 gives 4,
// 3, 2, 1. The ranges overlap towards the end, so the copy has to run backwards.
template <std::size_t N>
void pushFront(std::array<std::uint32_t, N>& recent, std::uint32_t value) {
    std::copy_backward(recent.begin(), recent.end() - 1, recent.end());
    recent[0] = value;
}

}  // namespace

// Swaps on access and leaves the caller's buffer untouched. There is no range check; callers
// compare with count first.
std::uint32_t IpbusTarget::PacketView::operator[](std::size_t i) const {
    return swapped ? byteSwap(words[i]) : words[i];
}

inline void IpbusTarget::PacketView::copy(std::size_t first, std::uint32_t n,
                                          std::uint32_t* out) const {
    const std::uint32_t* from = words + first;
    if (swapped) {
        std::transform(from, from + n, out, byteSwap);
        return;
    }
    for (std::uint32_t i = 0; i < n; ++i)
        out[i] = from[i];
}

IpbusTarget::IpbusTarget(std::size_t maxReplyWords, std::uint32_t responseBuffers,
                         std::size_t maxMemoryBytes)
    : maxReplyWords_(maxReplyWords), responseBuffers_(responseBuffers), registers_(maxMemoryBytes) {
    // processStatus appends its words without looking at the limit, so a smaller limit has to be
    // refused here.
    if (maxReplyWords < kStatusWords) {
        throw std::invalid_argument("an IPbus reply must hold at least " +
                                    std::to_string(kStatusWords) + " words");
    }
    // Reserved now, so that keeping a reply never allocates while a request waits.
    for (KeptReply& kept : keptReplies_)
        kept.words.reserve(maxReplyWords);
    // The order matters: readConfig uses the address as an index, and processStatus takes the
    // reply limit in bytes from entry 3. That limit is clamped to what 32 bits can hold.
    config_ = {kConfigMagic, kConfigProtocol, kLastAddress,
               static_cast<std::uint32_t>(std::min<std::size_t>(maxReplyWords * 4, 0xFFFFFFFF))};
}

void IpbusTarget::process(const std::uint32_t* words, std::size_t count,
                          std::vector<std::uint32_t>& reply) {
    reply.clear();
    // An empty packet has no header to judge, so it leaves no event either.
    if (count == 0)
        return;
    const std::optional<bool> swapped = isByteSwapped(words[0]);
    if (!swapped) {
        recordEvent(kNotIpbus);
        return;
    }
    dispatch(PacketView{words, count, *swapped}, reply);
    // Clients read the reply in the order they wrote the request.
    if (*swapped)
        std::transform(reply.begin(), reply.end(), reply.begin(), byteSwap);
}

void IpbusTarget::dispatch(const PacketView& packet, std::vector<std::uint32_t>& reply) {
    const std::uint32_t header = packet[0];
    switch (packetType(header)) {
        case kControlPacket:
            processControl(packet, reply);
            break;
        case kStatusPacket:
            processStatus(reply);
            break;
        case kResendPacket:
            processResend(header, reply);
            break;
        default:
            recordEvent(kNotIpbus);
    }
}

void IpbusTarget::processControl(const PacketView& packet, std::vector<std::uint32_t>& reply) {
    const std::uint32_t header = packet[0];
    const std::uint16_t id = packetId(header);
    // Noted before the ID check, so the history of received headers includes packets that are then
    // dropped.
    pushFront(receivedHeaders_, header);
    // ID 0 is outside the sequence; any other ID must be the next one, or it is a duplicate or
    // a packet from a client that lost track, which a board drops.
    if (id != 0 && id != nextExpectedId_) {
        recordEvent(kControlDropped);
        return;
    }
    reply.push_back(header);
    // processTransaction moves pos past each transaction it completes. When it returns false the
    // rest of the packet is not performed, but the reply built so far is still returned and kept.
    for (std::size_t pos = 1; pos < packet.count;) {
        if (!processTransaction(packet, pos, reply))
            break;
    }
    pushFront(sentHeaders_, header);
    recordEvent(kControlAnswered);
    if (id != 0) {
        // Kept before process swaps it back, so a resend request in either byte order gets the
        // reply in its own order.
        keepReply(id, reply);
        advanceExpectedId();
    }
}

bool IpbusTarget::processTransaction(const PacketView& packet, std::size_t& pos,
                                     std::vector<std::uint32_t>& reply) {
    const std::uint32_t header = packet[pos];
    // The loop in processControl ensures pos < count, so this cannot go below zero: with 5 words
    // and pos 1, 3 words follow the header.
    const std::size_t available = packet.count - pos - 1;
    const std::optional<std::size_t> body =
        isWellFormed(header) ? requestBodyWords(header) : std::nullopt;
    // The whole body must be present, as execute reads the address, masks and data without further
    // length checks.
    if (!body || *body > available) {
        if (reply.size() < maxReplyWords_)
            reply.push_back(withInfo(header, kBadHeader));
        // Without a valid body length the start of the next transaction is unknown, so the packet
        // ends here.
        return false;
    }
    // Checked before anything is performed, so that what the reply shows is all that happened.
    if (reply.size() + 1 + replyDataWords(header) > maxReplyWords_)
        return false;
    // The outcome is known only after execute has appended its data, so the header is patched
    // afterwards. An index is kept because appending may move the vector's storage.
    const std::size_t headerSlot = reply.size();
    reply.push_back(header);
    const InfoCode code = execute(header, packet, pos + 1, reply);
    reply[headerSlot] = withInfo(header, code);
    pos += 1 + *body;
    // A failed transaction ends the packet too; its header stands in the reply with the error code
    // and no data behind it.
    return code == kSuccess;
}

IpbusTarget::InfoCode IpbusTarget::execute(std::uint32_t header, const PacketView& packet,
                                           std::size_t body, std::vector<std::uint32_t>& reply) {
    const std::uint32_t words = transactionWords(header);
    // Every accepted type has at least one body word, and the first is the address.
    const std::uint32_t address = packet[body];
    switch (transactionType(header)) {
        case kRead:
            return read(address, words, true, reply);
        case kNonIncrementingRead:
            return read(address, words, false, reply);
        case kWrite:
            return write(address, words, true, packet, body + 1);
        case kNonIncrementingWrite:
            return write(address, words, false, packet, body + 1);
        case kReadModifyWriteBits:
            return readModifyWriteBits(address, packet[body + 1], packet[body + 2], reply);
        case kReadModifyWriteSum:
            return readModifyWriteSum(address, packet[body + 1], reply);
        case kConfigurationRead:
            return readConfig(address, words, reply);
        default:
            return kBadHeader;  // requestBodyWords has already turned these away
    }
}

IpbusTarget::InfoCode IpbusTarget::read(std::uint32_t address, std::uint32_t words,
                                        bool incrementing,
                                        std::vector<std::uint32_t>& reply) const {
    // The range is judged as a whole before anything is appended, so a read that runs past the end
    // returns no partial data.
    if (!fits(address, spanOf(words, incrementing), SparseMemory::kSpaceWords))
        return kReadBusError;
    if (incrementing)
        registers_.readRun(address, words, reply);
    else
        reply.insert(reply.end(), words, registers_.load(address));
    return kSuccess;
}

// Used when registers_ declines to reserve room. An address range outside the space is answered by
// write itself, without telling the listener.
IpbusTarget::InfoCode IpbusTarget::refuseWrite(std::uint32_t address, std::uint32_t words) {
    if (refusalListener_)
        refusalListener_(address, words);
    return kWriteBusError;
}

IpbusTarget::InfoCode IpbusTarget::write(std::uint32_t address, std::uint32_t words,
                                         bool incrementing, const PacketView& packet,
                                         std::size_t data) {
    const std::uint32_t span = spanOf(words, incrementing);
    if (!fits(address, span, SparseMemory::kSpaceWords))
        return kWriteBusError;
    // Reserved for the whole span before the first store, so a refused write changes no word.
    if (!registers_.reserve(address, span))
        return refuseWrite(address, words);
    // Zero words store nothing, and 3 words to one register store only packet[data + 2].
    if (!incrementing || words == 1) {
        // A register written repeatedly keeps the last word.
        if (words > 0)
            *registers_.storage(address) = packet[data + words - 1];
        return kSuccess;
    }
    for (std::uint32_t done = 0; done < words;) {
        const std::uint32_t at = address + done;
        // Each pass stops at a page end, since storage is asked for afresh on every page. With 4
        // words left in the page, a write of 10 copies 4 and then goes on at address + 4.
        const std::uint32_t n = std::min(words - done, SparseMemory::wordsToPageEnd(at));
        packet.copy(data + done, n, registers_.storage(at));
        done += n;
    }
    return kSuccess;
}

IpbusTarget::InfoCode IpbusTarget::readModifyWriteBits(std::uint32_t address, std::uint32_t andMask,
                                                       std::uint32_t orMask,
                                                       std::vector<std::uint32_t>& reply) {
    if (!registers_.reserve(address, 1))
        return refuseWrite(address, 1);
    std::uint32_t& value = *registers_.storage(address);
    // The client gets the value from before the change: 0xFF with AND mask 0xF0 and OR mask 0x01
    // replies 0xFF and stores 0xF1.
    reply.push_back(value);
    value = (value & andMask) | orMask;
    return kSuccess;
}

IpbusTarget::InfoCode IpbusTarget::readModifyWriteSum(std::uint32_t address, std::uint32_t addend,
                                                      std::vector<std::uint32_t>& reply) {
    if (!registers_.reserve(address, 1))
        return refuseWrite(address, 1);
    std::uint32_t& value = *registers_.storage(address);
    reply.push_back(value);
    // Unsigned addition wraps, so an addend of 0xFFFFFFFF subtracts 1: 5 becomes 4.
    value += addend;
    return kSuccess;
}

IpbusTarget::InfoCode IpbusTarget::readConfig(std::uint32_t address, std::uint32_t words,
                                              std::vector<std::uint32_t>& reply) const {
    if (!fits(address, words, kConfigWords))
        return kReadBusError;
    for (std::uint32_t i = 0; i < words; ++i)
        reply.push_back(config_[address + i]);
    return kSuccess;
}

void IpbusTarget::processStatus(std::vector<std::uint32_t>& reply) {
    reply.push_back(kStatusHeader);
    reply.push_back(config_[3]);
    reply.push_back(responseBuffers_);
    // The next expected ID in the form of a packet header: ID 5 gives 0x200005F0.
    reply.push_back(kHeaderMark | (std::uint32_t{nextExpectedId_} << 8));
    for (std::size_t word = 0; word < 4; ++word) {
        std::uint32_t packed = 0;
        for (std::size_t byte = 0; byte < 4; ++byte) {
            // The newest event goes into the lowest byte: events 1, 2, 3, 4, newest first, pack to
            // 0x04030201.
            packed |= std::uint32_t{events_[word * 4 + byte]} << (8 * byte);
        }
        reply.push_back(packed);
    }
    reply.insert(reply.end(), receivedHeaders_.begin(), receivedHeaders_.end());
    reply.insert(reply.end(), sentHeaders_.begin(), sentHeaders_.end());
    // Recorded after the reply is built, so that the history shows the traffic before this
    // request.
    recordEvent(kStatusAnswered);
}

void IpbusTarget::processResend(std::uint32_t header, std::vector<std::uint32_t>& reply) {
    const std::uint16_t id = packetId(header);
    // ID 0 never matches, because processControl keeps no reply for it.
    const auto kept = std::find_if(keptReplies_.begin(), keptReplies_.end(),
                                   [id](const KeptReply& r) { return id != 0 && r.id == id; });
    if (kept == keptReplies_.end()) {
        recordEvent(kResendDropped);
        return;
    }
    reply = kept->words;
    // A kept reply is never empty, as it begins with the packet header. The expected ID stays as
    // it is, since a resend is not part of the sequence.
    pushFront(sentHeaders_, reply[0]);
    recordEvent(kResendAnswered);
}

// Newest first, the order in which processStatus packs them.
void IpbusTarget::recordEvent(Event event) {
    std::copy_backward(events_.begin(), events_.end() - 1, events_.end());
    events_[0] = event;
}

// The slots form a ring, so once all are filled each new reply replaces the oldest and that ID can
// no longer be resent.
void IpbusTarget::keepReply(std::uint16_t id, const std::vector<std::uint32_t>& reply) {
    KeptReply& slot = keptReplies_[nextKeptSlot_];
    slot.id = id;
    slot.words = reply;
    nextKeptSlot_ = (nextKeptSlot_ + 1) % kKeptReplies;
}

// Goes from 0xFFFF to 1 and skips 0, which marks packets outside the sequence.
void IpbusTarget::advanceExpectedId() {
    nextExpectedId_ =
        nextExpectedId_ == 0xFFFF ? 1 : static_cast<std::uint16_t>(nextExpectedId_ + 1);
}

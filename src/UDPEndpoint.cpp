/*
 * Tracks one client's packet sequence and keeps its latest replies in a ring of slots. A control
 * packet passes admit first, which checks its ID without moving the sequence. After it has run,
 * answered or unanswered claims a slot and moves the expected ID on, while failed leaves both
 * alone, so the same ID is admitted again. Later, resend looks the reply up by ID, and status
 * packs the state into words.
 */
#include "UDPEndpoint.h"

#include <algorithm>

namespace {

constexpr std::uint32_t kStatusHeader = 0x200000f1;
constexpr std::uint32_t kControlHeader = 0x200000f0;

constexpr std::uint8_t kControlAnswered = 0x10;
constexpr std::uint8_t kResendAnswered = 0x12;
constexpr std::uint8_t kControlDropped = 0x20;
constexpr std::uint8_t kResendDropped = 0x22;
constexpr std::uint8_t kControlUnanswered = 0x30;
constexpr std::uint8_t kControlFailed = 0x40;

std::uint16_t idOf(std::uint32_t header) {
    // The ID is bits 8 to 23, and the cast cuts off the top byte: 0x200005f0 gives 5.
    return static_cast<std::uint16_t>(header >> 8);
}

template <std::size_t N, typename T>
void pushFront(std::array<T, N>& newestFirst, T value) {
    // The ranges overlap by all but one element, so the copy must run from the back; the oldest
    // value falls out.
    std::copy_backward(newestFirst.begin(), newestFirst.end() - 1, newestFirst.end());
    newestFirst[0] = value;
}

}  // namespace

bool UDPEndpoint::admit(std::uint32_t header) {
    pushFront(received, header);
    const std::uint16_t id = idOf(header);
    if (id == 0 || id == expected)
        return true;
    record(kControlDropped);
    return false;
}

void UDPEndpoint::answered(std::uint32_t header, const char* reply, std::size_t bytes) {
    // A reply begins with a copy of its request's header.
    pushFront(sent, header);
    record(kControlAnswered);
    const std::uint16_t id = idOf(header);
    if (id == 0)
        return;
    Kept& slot = nextSlot(id);
    slot.hasReply = true;
    slot.reply.assign(reply, bytes);
    moveOn(id);
}

void UDPEndpoint::unanswered(std::uint32_t header) {
    record(kControlUnanswered);
    const std::uint16_t id = idOf(header);
    if (id == 0)
        return;
    // A slot is claimed even without a reply, so this too pushes out the oldest one. Its hasReply
    // stays false, which makes resend report notKept.
    nextSlot(id);
    moveOn(id);
}

void UDPEndpoint::failed() {
    record(kControlFailed);
}

const std::string* UDPEndpoint::resend(std::uint32_t header, Resend& outcome) {
    const std::uint16_t id = idOf(header);
    const auto found = std::find_if(kept.begin(), kept.end(), [id](const Kept& k) {
        return id != 0 && k.id == id && k.hasReply;
    });
    if (found == kept.end()) {
        outcome = Resend::notKept;
    } else if (found->resends >= kMostResends) {
        outcome = Resend::limitReached;
    } else {
        outcome = Resend::sent;
        ++found->resends;
        record(kResendAnswered);
        // Points into the slot, so the text holds only until a later packet reuses that slot.
        return &found->reply;
    }
    record(kResendDropped);
    return nullptr;
}

std::array<std::uint32_t, UDPEndpoint::kStatusWords> UDPEndpoint::status(
    std::uint32_t mtuBytes) const {
    std::array<std::uint32_t, kStatusWords> words{};
    words[0] = kStatusHeader;
    words[1] = mtuBytes;
    words[2] = static_cast<std::uint32_t>(kKeptReplies);
    words[3] = kControlHeader | (std::uint32_t{expected} << 8);
    // Four codes share a word, the newest in the lowest byte: event 5 lands in bits 8 to 15 of
    // words[5].
    for (std::size_t event = 0; event < history.size(); ++event)
        words[4 + event / 4] |= std::uint32_t{history[event]} << (8 * (event % 4));
    std::copy(received.begin(), received.end(), words.begin() + 8);
    std::copy(sent.begin(), sent.end(), words.begin() + 12);
    return words;
}

std::size_t UDPEndpoint::keptBytes() const {
    std::size_t bytes = 0;
    for (const Kept& k : kept)
        bytes += k.reply.capacity();
    return bytes;
}

void UDPEndpoint::moveOn(std::uint16_t id) {
    expected = id == 0xffff ? 1 : static_cast<std::uint16_t>(id + 1);
}

// The oldest slot takes the new packet; what it kept is forgotten, but its storage is reused.
UDPEndpoint::Kept& UDPEndpoint::nextSlot(std::uint16_t id) {
    Kept& slot = kept[nextKept];
    nextKept = (nextKept + 1) % kept.size();
    slot.id = id;
    slot.hasReply = false;
    slot.resends = 0;
    return slot;
}

void UDPEndpoint::record(std::uint8_t event) {
    pushFront(history, event);
}

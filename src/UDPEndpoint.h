// UDPEndpoint is what the bridge keeps, as an IPbus 2.0 UDP target, for one client endpoint (a
// source address and port): the next expected packet ID, the replies of the last kKeptReplies
// control packets with their resend counts, the traffic history and the last 4 control headers
// received and sent. Each endpoint keeps its own sequence, so two ControlHubs, or ControlHub and
// direct clients, never disturb each other.
//
// Headers are packet headers as read in their packet's byte order; replies are kept as the bytes
// that went out. The rules:
// - ID 0 is always run and moves nothing; the expected ID is run and moves on, from 0xffff to 1;
//   any other control packet is dropped, so no request runs twice;
// - a control packet that ran moves the ID on even when no reply went back (its reply timed out):
//   a client that asks for it again finds no kept reply and fails it, instead of running it twice;
// - a kept reply is sent again at most kMostResends times, since a forged source address can ask
//   for it with 4 bytes;
// - a status packet changes nothing.
//
// Traffic history codes, newest first: 0x10 + type for a packet answered, 0x20 + type for one
// dropped, 0x30 for a control packet that ran without a reply, 0x40 for one whose transaction
// failed before it ran (type: 0 control, 2 resend).
//
// The endpoint owns its kept replies. Thread-safety: none; one thread (the UDP side's) uses it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

class UDPEndpoint {
  public:
    // B, the number of response buffers that the status reply announces: ControlHub keeps
    // min(B, 16) packets in flight.
    static constexpr std::size_t kKeptReplies = 16;
    // ControlHub asks for a lost reply at most 5 times before it fails the request.
    static constexpr unsigned kMostResends = 5;
    static constexpr std::size_t kStatusWords = 16;

    enum class Resend { sent, notKept, limitReached };

    UDPEndpoint() = default;
    UDPEndpoint(const UDPEndpoint&) = delete;
    UDPEndpoint& operator=(const UDPEndpoint&) = delete;

    // Takes a control packet with header: true when it is to run (ID 0, or the expected ID),
    // false when it is dropped. Either way it counts as received.
    bool admit(std::uint32_t header);
    // The control packet with header ran and reply (bytes bytes) went back: recorded, kept for
    // resending unless its ID is 0, and the expected ID moves on.
    void answered(std::uint32_t header, const char* reply, std::size_t bytes);
    // The control packet with header ran but no reply went back: the expected ID moves on, and a
    // resend of it finds nothing.
    void unanswered(std::uint32_t header);
    // The control packet admitted last did not run (its transaction failed first): nothing moves.
    void failed();

    // A resend packet with header: the kept reply to its ID, or nullptr with the reason in
    // outcome.
    const std::string* resend(std::uint32_t header, Resend& outcome);

    // The status reply's 16 words as values (the caller writes them in the request's byte
    // order): header, mtuBytes, B, the next expected control header, the history, the headers.
    std::array<std::uint32_t, kStatusWords> status(std::uint32_t mtuBytes) const;

    std::uint16_t nextExpectedId() const { return expected; }

    // Bytes of the kept replies' storage, for the sizing.
    std::size_t keptBytes() const;

  private:
    struct Kept {
        std::uint16_t id = 0;  // 0: nothing kept in this slot
        bool hasReply = false;
        unsigned resends = 0;
        std::string reply;
    };

    void moveOn(std::uint16_t id);
    Kept& nextSlot(std::uint16_t id);
    void record(std::uint8_t event);

    std::uint16_t expected = 1;
    std::array<std::uint8_t, 16> history{};  // newest first
    std::array<std::uint32_t, 4> received{};
    std::array<std::uint32_t, 4> sent{};
    std::array<Kept, kKeptReplies> kept;
    std::size_t nextKept = 0;
};

// IpbusTarget answers IPbus 2.0 packets the way a board's firmware does, on a register space of
// its own: every address 0x0 to 0xFFFFFFFF holds a read-write 32-bit word, zero until written,
// kept in a SparseMemory whose storage is bounded at construction; and a small read-only
// configuration space.
//
// It works on words alone, with no mailbox behind it, so the simulator, the unit tests and a
// fuzzer all drive the same object. Input is untrusted: process() reads no word past the count it
// is given, never lets a reply grow past the limit given at construction, and allocates nothing
// in proportion to the input but the pages its writes fill, which the memory bound caps. The
// target owns its registers, its packet-ID state, its traffic history and the replies it keeps
// for resend requests. Not thread-safe: one thread drives it.
//
// Behaviour where the protocol leaves room, chosen here:
// - a packet whose first word is no IPbus 2.0 header in either byte order, a control packet with
//   an unexpected packet ID, and a resend request for a reply no longer kept get an empty reply;
// - a transaction of an unknown type, one that runs past the end of the packet, and a
//   read-modify-write whose word count is not 1 get info code 1 (bad header);
// - an incrementing block that would run past 0xFFFFFFFF is a bus error (it does not wrap);
// - a write, or the write of a read-modify-write, that needs storage past the memory bound is a
//   bus error on write (info code 5), and the listener set by onRefusedWrite() hears of it;
// - a transaction whose reply would not fit the reply limit is not performed, and neither is any
//   after it: the reply ends with the transactions before it;
// - a bus error performs nothing of its transaction.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "PacketHandler.h"
#include "SparseMemory.h"

class IpbusTarget : public PacketHandler {
  public:
    // The highest register address, as the configuration space tells it.
    static constexpr std::uint32_t kLastAddress = 0xFFFFFFFF;
    static constexpr std::size_t kDefaultMaxMemoryBytes = std::size_t{256} << 20;
    static constexpr std::uint32_t kConfigWords = 4;
    static constexpr std::size_t kStatusWords = 16;
    static constexpr std::uint32_t kStatusHeader = 0x200000f1;
    static constexpr std::uint32_t kDefaultResponseBuffers = 16;
    static constexpr std::size_t kKeptReplies = 16;

    enum InfoCode : std::uint32_t {
        kSuccess = 0x0,
        kBadHeader = 0x1,
        kReadBusError = 0x4,
        kWriteBusError = 0x5,
        kRequest = 0xf,
    };

    enum TransactionType : std::uint32_t {
        kRead = 0,
        kWrite = 1,
        kNonIncrementingRead = 2,
        kNonIncrementingWrite = 3,
        kReadModifyWriteBits = 4,
        kReadModifyWriteSum = 5,
        kConfigurationRead = 6,
    };

    // One-byte codes of the status reply's traffic history: the high nibble tells what became of
    // a packet, the low nibble its packet type (0xf when it was none).
    enum Event : std::uint8_t {
        kNoEvent = 0x00,
        kControlAnswered = 0x10,
        kStatusAnswered = 0x11,
        kResendAnswered = 0x12,
        kControlDropped = 0x20,
        kResendDropped = 0x22,
        kNotIpbus = 0x3f,
    };

    // Hears of a write that the memory bound refused: the transaction's address and word count.
    using RefusalListener = std::function<void(std::uint32_t address, std::uint32_t words)>;

    // maxReplyWords bounds every reply and is announced, in bytes, as the MTU; maxMemoryBytes
    // bounds the storage of the registers written.
    // Throws: std::invalid_argument when maxReplyWords < kStatusWords, since the status reply
    // must always fit.
    explicit IpbusTarget(std::size_t maxReplyWords,
                         std::uint32_t responseBuffers = kDefaultResponseBuffers,
                         std::size_t maxMemoryBytes = kDefaultMaxMemoryBytes);

    void process(const std::uint32_t* words, std::size_t count,
                 std::vector<std::uint32_t>& reply) override;

    // Called from process(), on its thread, for every refused write.
    void onRefusedWrite(RefusalListener listener) { refusalListener_ = std::move(listener); }

    std::uint32_t registerValue(std::uint32_t address) const { return registers_.load(address); }
    const SparseMemory& memory() const { return registers_; }
    std::uint16_t nextExpectedId() const { return nextExpectedId_; }
    std::uint32_t configWord(std::uint32_t index) const { return config_[index]; }

  private:
    // The request as the target reads it: in host order, whichever order it came in.
    struct PacketView {
        const std::uint32_t* words;
        std::size_t count;
        bool swapped;
        std::uint32_t operator[](std::size_t i) const;
        // Copies the n words from first on to out, in host order. Requires: first + n <= count.
        void copy(std::size_t first, std::uint32_t n, std::uint32_t* out) const;
    };

    void dispatch(const PacketView& packet, std::vector<std::uint32_t>& reply);
    void processControl(const PacketView& packet, std::vector<std::uint32_t>& reply);
    void processStatus(std::vector<std::uint32_t>& reply);
    void processResend(std::uint32_t header, std::vector<std::uint32_t>& reply);
    // Returns false when processing of the packet must stop here.
    bool processTransaction(const PacketView& packet, std::size_t& pos,
                            std::vector<std::uint32_t>& reply);
    InfoCode execute(std::uint32_t header, const PacketView& packet, std::size_t body,
                     std::vector<std::uint32_t>& reply);
    InfoCode read(std::uint32_t address, std::uint32_t words, bool incrementing,
                  std::vector<std::uint32_t>& reply) const;
    InfoCode write(std::uint32_t address, std::uint32_t words, bool incrementing,
                   const PacketView& packet, std::size_t data);
    InfoCode readModifyWriteBits(std::uint32_t address, std::uint32_t andMask, std::uint32_t orMask,
                                 std::vector<std::uint32_t>& reply);
    InfoCode readModifyWriteSum(std::uint32_t address, std::uint32_t addend,
                                std::vector<std::uint32_t>& reply);
    InfoCode readConfig(std::uint32_t address, std::uint32_t words,
                        std::vector<std::uint32_t>& reply) const;
    // The answer to a write of words words at address that the memory bound refused, after the
    // listener has heard of it.
    InfoCode refuseWrite(std::uint32_t address, std::uint32_t words);

    void recordEvent(Event event);
    void keepReply(std::uint16_t id, const std::vector<std::uint32_t>& reply);
    void advanceExpectedId();

    std::size_t maxReplyWords_;
    std::uint32_t responseBuffers_;
    SparseMemory registers_;
    RefusalListener refusalListener_;
    std::array<std::uint32_t, kConfigWords> config_;
    std::uint16_t nextExpectedId_ = 1;
    std::array<std::uint8_t, 16> events_{};  // newest first
    std::array<std::uint32_t, 4> receivedHeaders_{};
    std::array<std::uint32_t, 4> sentHeaders_{};
    struct KeptReply {
        std::uint16_t id = 0;  // 0: empty slot, since ID-0 packets are never kept
        std::vector<std::uint32_t> words;
    };
    std::array<KeptReply, kKeptReplies> keptReplies_;
    std::size_t nextKeptSlot_ = 0;
};

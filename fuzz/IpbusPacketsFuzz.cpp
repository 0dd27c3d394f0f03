// The simulator's IPbus target fed arbitrary packets, as the bridge passes on whatever a client
// sends. Every packet is handed over in a buffer of exactly its size, so that a read past its
// count is a heap overflow that AddressSanitizer reports. Checked for every packet: the reply
// stays within the limit given at construction, no allocation grows with the input beyond that
// limit or a storage page of the registers, the registers' storage stays within its bound (small
// here, so that writes past it are fuzzed too), and a second target fed the same packets answers
// word for word the same (a reply that depends on anything but the packets, such as
// uninitialised memory, shows as a difference).

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "AllocationWatch.h"
#include "IpbusTarget.h"

namespace {

using Words = std::vector<std::uint32_t>;

constexpr std::size_t kReplyLimits[] = {IpbusTarget::kStatusWords, 64, 367, 2047, 4091};
// One directory and a few pages of storage, then every write that needs more is refused.
constexpr std::size_t kMemoryBound = SparseMemory::kDirectoryBytes + 8 * SparseMemory::kPageBytes;
constexpr int kMostPackets = 8;
constexpr std::size_t kLongestPacket = 600;

[[noreturn]] void fail(const char* what, std::size_t a, std::size_t b) {
    std::fprintf(stderr, "ipbus packets: %s (%zu, %zu)\n", what, a, b);
    std::abort();
}

// A packet that begins with an IPbus 2.0 packet header half of the time, so that the fuzzer
// spends its effort past the first check as well as on it.
Words nextPacket(FuzzedDataProvider& input) {
    Words packet(input.ConsumeIntegralInRange<std::size_t>(0, kLongestPacket));
    for (auto& word : packet)
        word = input.ConsumeIntegral<std::uint32_t>();
    if (!packet.empty() && input.ConsumeBool()) {
        const std::uint32_t id = input.ConsumeIntegral<std::uint16_t>();
        const std::uint32_t type = input.ConsumeIntegralInRange<std::uint32_t>(0, 2);
        packet[0] = 0x200000F0u | (id << 8) | type;
    }
    return packet;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    AllocationWatch::install();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::size_t limit = input.PickValueInArray(kReplyLimits);
    const auto buffers = input.ConsumeIntegralInRange<std::uint32_t>(1, 16);
    IpbusTarget target(limit, buffers, kMemoryBound);
    IpbusTarget twin(limit, buffers, kMemoryBound);
    // A vector may grow to twice what it holds, and storage comes in pages and directories;
    // anything more would be sized by the input.
    const std::size_t allocationLimit =
        std::max({2 * 4 * limit + 256, SparseMemory::kPageBytes, SparseMemory::kDirectoryBytes});

    Words reply;
    Words twinReply;
    for (int n = 0; n < kMostPackets && input.remaining_bytes() > 0; ++n) {
        const Words packet = nextPacket(input);
        // Exactly the packet's words on the heap, and no more.
        const auto exact = std::make_unique<std::uint32_t[]>(packet.empty() ? 1 : packet.size());
        std::copy(packet.begin(), packet.end(), exact.get());

        AllocationWatch::start();
        target.process(exact.get(), packet.size(), reply);
        const std::size_t largest = AllocationWatch::stop();
        twin.process(exact.get(), packet.size(), twinReply);

        if (reply.size() > limit)
            fail("reply longer than the limit", reply.size(), limit);
        if (largest > allocationLimit)
            fail("allocation beyond what the reply limit needs", largest, allocationLimit);
        if (target.memory().bytesUsed() > kMemoryBound)
            fail("storage beyond its bound", target.memory().bytesUsed(), kMemoryBound);
        if (reply != twinReply)
            fail("the same packets got different replies", static_cast<std::size_t>(n),
                 reply.size());
    }
    return 0;
}

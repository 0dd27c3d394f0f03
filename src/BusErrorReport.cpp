#include "BusErrorReport.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "SignalSafeOutput.h"

namespace {

constexpr char kNoWindowLine[] = "Error: Bus error outside the memory window";

// Everything the handler reads is set before gPrefixLength is published, and is plain storage
// with static duration: it is there for as long as the process runs.
char gPrefix[4096];
std::atomic<std::size_t> gPrefixLength{0};
std::atomic<std::uintptr_t> gMapping{0};
std::atomic<std::size_t> gMappingSize{0};
std::atomic<std::uint64_t> gBaseAddress{0};
// Serialises describeWindow calls; never taken by the handler.
std::mutex gDescribeMutex;

void append(char* line, std::size_t& length, std::size_t capacity, const char* text,
            std::size_t count) {
    for (std::size_t i = 0; i < count && length < capacity; ++i)
        line[length++] = text[i];
}

std::size_t formatHex(std::uint64_t value, char* buffer) {
    static const char kDigits[] = "0123456789abcdef";
    char digits[16];
    std::size_t count = 0;
    do {
        digits[count++] = kDigits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    std::size_t length = 0;
    while (count > 0)
        buffer[length++] = digits[--count];
    return length;
}

void onBusError(int, siginfo_t* info, void*) {
    char line[sizeof gPrefix + 24];
    std::size_t length = 0;
    const std::size_t prefixLength = gPrefixLength.load(std::memory_order_acquire);
    if (prefixLength == 0) {
        append(line, length, sizeof line, kNoWindowLine, sizeof kNoWindowLine - 1);
    } else {
        append(line, length, sizeof line, gPrefix, prefixLength);
        const std::uint64_t address = BusErrorReport::physicalAddress(
            reinterpret_cast<std::uintptr_t>(info->si_addr), gMapping.load(), gMappingSize.load(),
            gBaseAddress.load());
        char hex[16];
        append(line, length, sizeof line, hex, formatHex(address, hex));
    }
    append(line, length, sizeof line, "\n", 1);
    SignalSafeOutput::writeAll(STDERR_FILENO, line, length);
    _exit(1);
}

}  // namespace

void BusErrorReport::install() {
    struct sigaction action {};
    action.sa_sigaction = onBusError;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGBUS, &action, nullptr);
}

void BusErrorReport::describeWindow(const void* mapping, std::size_t size,
                                    std::uint64_t baseAddress, const std::string& devicePath) {
    static const char kHead[] = "Error: Bus error on ";
    static const char kTail[] = " at physical address 0x";
    std::lock_guard<std::mutex> lock(gDescribeMutex);
    // Withdrawn while it changes: a handler in between names no window rather than half of one.
    gPrefixLength.store(0, std::memory_order_release);
    std::size_t length = 0;
    // A path too long for the line is cut; the address after it is always whole.
    const std::size_t room = sizeof gPrefix - (sizeof kHead - 1) - (sizeof kTail - 1);
    append(gPrefix, length, sizeof gPrefix, kHead, sizeof kHead - 1);
    append(gPrefix, length, sizeof gPrefix, devicePath.data(), std::min(devicePath.size(), room));
    append(gPrefix, length, sizeof gPrefix, kTail, sizeof kTail - 1);
    gMapping.store(reinterpret_cast<std::uintptr_t>(mapping));
    gMappingSize.store(size);
    gBaseAddress.store(baseAddress);
    gPrefixLength.store(length, std::memory_order_release);
}

std::uint64_t BusErrorReport::physicalAddress(std::uintptr_t faultAddress, std::uintptr_t mapping,
                                              std::size_t size, std::uint64_t baseAddress) {
    if (faultAddress < mapping || faultAddress - mapping >= size)
        return baseAddress;
    return baseAddress + (faultAddress - mapping);
}

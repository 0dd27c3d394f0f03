#include "MemoryWindow.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

#include "BusErrorReport.h"
#include "SystemError.h"
#include "TraceLog.h"

namespace {

std::uint64_t granuleOffset(std::uint32_t index) {
    return 8 * static_cast<std::uint64_t>(index / 2);
}

std::string hexAddress(std::uint64_t value) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    do {
        text.insert(text.begin(), kDigits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return "0x" + text;
}

// The window is copied one granule at a time, each with one aligned 64-bit access. A device behind
// /dev/mem must never see a word moved in pieces, as the C library's block copy may do (its SVE
// version stores single bytes), nor an access wider than a granule, which device memory refuses
// unless it is aligned to its own size.
void copyGranulesOut(const unsigned char* from, std::uint32_t* to, std::size_t granules) {
    const auto* source = reinterpret_cast<const volatile std::uint64_t*>(from);
    for (std::size_t g = 0; g < granules; ++g) {
        const std::uint64_t granule = source[g];
        std::memcpy(to + 2 * g, &granule, sizeof granule);
    }
}

// The first granule, which holds the request header, is stored last: firmware that watches the
// header then finds the whole request behind it.
void copyGranulesIn(const std::uint32_t* from, unsigned char* to, std::size_t granules) {
    auto* target = reinterpret_cast<volatile std::uint64_t*>(to);
    std::uint64_t granule;
    for (std::size_t g = 1; g < granules; ++g) {
        std::memcpy(&granule, from + 2 * g, sizeof granule);
        target[g] = granule;
    }
    std::memcpy(&granule, from, sizeof granule);
    std::atomic_thread_fence(std::memory_order_release);
    target[0] = granule;
}

std::string runText(std::uint32_t index, std::uint64_t count) {
    return std::to_string(count) + " words at word index " + std::to_string(index);
}

}  // namespace

MemoryWindow::MemoryWindow(std::uint64_t baseAddress, const std::string& devicePath) {
    descriptor = ::open(devicePath.c_str(), O_RDWR | O_SYNC);
    if (descriptor < 0)
        throw std::runtime_error(errnoMessage("Failed to open " + devicePath));

    struct stat info {};
    if (::fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode)) {
        const std::uint64_t fileSize = static_cast<std::uint64_t>(info.st_size);
        if (baseAddress > fileSize || fileSize - baseAddress < size) {
            ::close(descriptor);
            throw std::runtime_error("Failed to map " + devicePath + ": the file holds " +
                                     std::to_string(fileSize) + " bytes, too few for a window at " +
                                     hexAddress(baseAddress) + " of " + std::to_string(size) +
                                     " bytes");
        }
    }

    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor,
                          static_cast<off_t>(baseAddress));
    if (mapped == MAP_FAILED) {
        std::string message = errnoMessage("Failed to map " + devicePath);
        ::close(descriptor);
        throw std::runtime_error(message);
    }
    mapping = static_cast<unsigned char*>(mapped);
    BusErrorReport::describeWindow(mapping, size, baseAddress, devicePath);
}

MemoryWindow::~MemoryWindow() {
    ::munmap(mapping, size);
    ::close(descriptor);
}

std::uint64_t MemoryWindow::readRunEnd(std::uint32_t index, std::uint32_t count) {
    std::uint64_t words = static_cast<std::uint64_t>(count) + (index & 1);
    words += words & 1;
    return granuleOffset(index) + 4 * words;
}

std::uint64_t MemoryWindow::writeRunEnd(std::uint32_t index, std::size_t count) {
    const std::uint64_t withLead = static_cast<std::uint64_t>(count) + (index & 1);
    return granuleOffset(index) + 16 * (withLead / 4 + 1);
}

void MemoryWindow::read32(std::uint32_t index, std::uint32_t count,
                          std::vector<std::uint32_t>& words) const {
    if (readRunEnd(index, count) > size) {
        throw std::out_of_range("Read of " + runText(index, count) +
                                " reaches past the memory window");
    }
    const bool oddStart = (index & 1) != 0;
    std::uint32_t copied = count + (oddStart ? 1 : 0);
    const bool padded = (copied & 1) != 0;
    copied += padded ? 1 : 0;

    words.resize(copied);
    copyGranulesOut(mapping + granuleOffset(index), words.data(), copied / 2);
    // The far side may be a process sharing a file mapping on a weakly ordered CPU: what is read
    // after a status word must not be read before it.
    std::atomic_thread_fence(std::memory_order_acquire);

    if (oddStart)
        words.erase(words.begin());
    if (padded)
        words.pop_back();
    if (verbose)
        traceWords("R32:", words.data(), words.size());
}

void MemoryWindow::write32(std::uint32_t index, std::vector<std::uint32_t> words) {
    std::vector<std::uint32_t> staging;
    write32(index, words, staging);
}

void MemoryWindow::write32(std::uint32_t index, const std::vector<std::uint32_t>& words,
                           std::vector<std::uint32_t>& staging) {
    if (writeRunEnd(index, words.size()) > size) {
        throw std::out_of_range("Write of " + runText(index, words.size()) +
                                " reaches past the memory window");
    }
    staging.clear();
    if (index & 1)
        staging.push_back(0);
    staging.insert(staging.end(), words.begin(), words.end());
    const std::size_t tailWords = 4 - staging.size() % 4;
    staging.insert(staging.end(), tailWords, 0);
    if (verbose)
        traceWords("W32:", staging.data(), staging.size());
    copyGranulesIn(staging.data(), mapping + granuleOffset(index), staging.size() / 2);
}

void MemoryWindow::traceWords(const char* tag, const std::uint32_t* words,
                              std::size_t count) const {
    for (std::size_t i = 0; i < count; ++i) {
        TraceLog::writeLine(tag + TraceLog::hexField(words[i], 8));
    }
}

#include "MemoryWindow.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

#include "BusErrorReport.h"
#include "FileDescriptor.h"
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
//
// Every access goes through an Access: DirectAccess is the plain volatile load or store, which the
// compiler inlines; CountedAccess also counts it into a test's probe.
struct DirectAccess {
    std::uint64_t load(const volatile std::uint64_t& granule) const { return granule; }
    void store(volatile std::uint64_t& granule, std::uint64_t value) const { granule = value; }
};

struct CountedAccess {
    MemoryWindow::AccessProbe& probe;
    std::uint64_t load(const volatile std::uint64_t& granule) const {
        ++probe.loads;
        return granule;
    }
    void store(volatile std::uint64_t& granule, std::uint64_t value) const {
        ++probe.stores;
        granule = value;
    }
};

// Copies count words that begin at word index (the granule at from holds it) to out, which may
// have any alignment; the words that share the run's first and last granules are read and dropped.
template <class Access>
void copyWordsOut(const Access& access, const unsigned char* from, std::uint32_t index,
                  std::uint32_t count, unsigned char* out) {
    const auto* source = reinterpret_cast<const volatile std::uint64_t*>(from);
    std::size_t g = 0;
    std::uint64_t granule;
    if ((index & 1) != 0 && count > 0) {
        granule = access.load(source[g++]);
        std::memcpy(out, reinterpret_cast<const unsigned char*>(&granule) + 4, 4);
        out += 4;
        --count;
    }
    for (; count >= 2; count -= 2, out += 8) {
        granule = access.load(source[g++]);
        std::memcpy(out, &granule, sizeof granule);
    }
    if (count == 1) {
        granule = access.load(source[g]);
        std::memcpy(out, &granule, 4);
    }
}

// Words of a run: a zero word first for an odd index (it shares the first granule), then the words
// and the padding.
std::size_t runWords(std::uint32_t index, std::size_t count, MemoryWindow::Padding padding) {
    const std::size_t withLead = count + (index & 1);
    if (padding == MemoryWindow::Padding::oneZeroWord)
        return withLead / 2 * 2 + 2;
    return withLead / 4 * 4 + 4;
}

// The run a write stores: for an odd index a zero word first, then the header when there is one,
// the words, and the zero words of its padding. Words are made as they are stored, so a packet is
// not staged in a copy first.
class WriteRun {
  public:
    WriteRun(std::uint32_t index, const std::uint32_t* header, const std::uint32_t* words,
             std::size_t count, MemoryWindow::Padding padding)
        : first_((index & 1) + (header ? 1 : 0)),
          header_(header),
          words_(words),
          count_(count),
          length_(runWords(index, count + (header ? 1 : 0), padding)) {}

    std::size_t length() const { return length_; }

    std::uint32_t word(std::size_t k) const {
        if (k >= first_)
            return k - first_ < count_ ? words_[k - first_] : 0;
        return header_ && k + 1 == first_ ? *header_ : 0;
    }

    std::uint64_t granule(std::size_t g) const {
        const std::uint32_t pair[2] = {word(2 * g), word(2 * g + 1)};
        std::uint64_t value;
        std::memcpy(&value, pair, sizeof value);
        return value;
    }

    // The granules [begin, end) that hold two of the caller's words each, which are then stored
    // straight from them.
    std::size_t wholeBegin() const { return (first_ + 1) / 2; }
    std::size_t wholeEnd() const { return std::max(wholeBegin(), (first_ + count_) / 2); }
    const std::uint32_t* wordsOf(std::size_t g) const { return words_ + (2 * g - first_); }

  private:
    std::size_t first_;  // run position of words[0]
    const std::uint32_t* header_;
    const std::uint32_t* words_;
    std::size_t count_;
    std::size_t length_;
};

// The first granule, which holds the request header, is stored last: firmware that watches the
// header then finds the whole request behind it.
template <class Access>
void storeRun(const Access& access, const WriteRun& run, unsigned char* to) {
    auto* target = reinterpret_cast<volatile std::uint64_t*>(to);
    const std::size_t granules = run.length() / 2;
    const std::size_t begin = std::max<std::size_t>(run.wholeBegin(), 1);
    const std::size_t end = run.wholeEnd();
    for (std::size_t g = 1; g < begin && g < granules; ++g)
        access.store(target[g], run.granule(g));
    for (std::size_t g = begin; g < end; ++g) {
        std::uint64_t value;
        std::memcpy(&value, run.wordsOf(g), sizeof value);
        access.store(target[g], value);
    }
    for (std::size_t g = std::max(begin, end); g < granules; ++g)
        access.store(target[g], run.granule(g));
    const std::uint64_t head = run.granule(0);
    std::atomic_thread_fence(std::memory_order_release);
    access.store(target[0], head);
}

std::string runText(std::uint32_t index, std::uint64_t count) {
    return std::to_string(count) + " words at word index " + std::to_string(index);
}

}  // namespace

MemoryWindow::MemoryWindow(std::uint64_t baseAddress, const std::string& devicePath) {
    // Closed when the constructor ends, whether the mapping was made or not.
    FileDescriptor descriptor(::open(devicePath.c_str(), O_RDWR | O_SYNC));
    if (!descriptor.valid())
        throw std::runtime_error(errnoMessage("Failed to open " + devicePath));

    struct stat info {};
    if (::fstat(descriptor.get(), &info) == 0 && S_ISREG(info.st_mode)) {
        const std::uint64_t fileSize = static_cast<std::uint64_t>(info.st_size);
        if (baseAddress > fileSize || fileSize - baseAddress < size) {
            throw std::runtime_error("Failed to map " + devicePath + ": the file holds " +
                                     std::to_string(fileSize) + " bytes, too few for a window at " +
                                     hexAddress(baseAddress) + " of " + std::to_string(size) +
                                     " bytes");
        }
    }

    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor.get(),
                          static_cast<off_t>(baseAddress));
    if (mapped == MAP_FAILED)
        throw std::runtime_error(errnoMessage("Failed to map " + devicePath));
    mapping = static_cast<unsigned char*>(mapped);
    BusErrorReport::describeWindow(mapping, size, baseAddress, devicePath);
}

MemoryWindow::~MemoryWindow() {
    ::munmap(mapping, size);
}

std::uint64_t MemoryWindow::readRunEnd(std::uint32_t index, std::uint32_t count) {
    std::uint64_t words = static_cast<std::uint64_t>(count) + (index & 1);
    words += words & 1;
    return granuleOffset(index) + 4 * words;
}

std::uint64_t MemoryWindow::writeRunEnd(std::uint32_t index, std::size_t count, Padding padding) {
    return granuleOffset(index) + 4 * static_cast<std::uint64_t>(runWords(index, count, padding));
}

void MemoryWindow::read32(std::uint32_t index, std::uint32_t count,
                          std::vector<std::uint32_t>& words) const {
    if (readRunEnd(index, count) > size) {
        throw std::out_of_range("Read of " + runText(index, count) +
                                " reaches past the memory window");
    }
    words.resize(count);
    copyOut(index, count, reinterpret_cast<unsigned char*>(words.data()));
}

void MemoryWindow::readWords(std::uint32_t index, std::uint32_t count, void* out) const {
    if (readRunEnd(index, count) > size) {
        throw std::out_of_range("Read of " + runText(index, count) +
                                " reaches past the memory window");
    }
    copyOut(index, count, static_cast<unsigned char*>(out));
}

void MemoryWindow::copyOut(std::uint32_t index, std::uint32_t count, unsigned char* out) const {
    const unsigned char* from = mapping + granuleOffset(index);
    if (probe)
        copyWordsOut(CountedAccess{*probe}, from, index, count, out);
    else
        copyWordsOut(DirectAccess{}, from, index, count, out);
    // The far side may be a process sharing a file mapping on a weakly ordered CPU: what is read
    // after a status word must not be read before it.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (verbose) {
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint32_t word;
            std::memcpy(&word, out + 4 * i, sizeof word);
            TraceLog::writeLine("R32:" + TraceLog::hexField(word, 8));
        }
    }
    if (probe && probe->afterRead)
        probe->afterRead(index, count);
}

void MemoryWindow::write32(std::uint32_t index, std::vector<std::uint32_t> words) {
    writeRun(index, nullptr, words.data(), words.size(), Padding::toUnits);
}

void MemoryWindow::writePacket(std::uint32_t index, std::uint32_t header,
                               const std::vector<std::uint32_t>& words, Padding padding) {
    writeRun(index, &header, words.data(), words.size(), padding);
}

void MemoryWindow::writeRun(std::uint32_t index, const std::uint32_t* header,
                            const std::uint32_t* words, std::size_t count, Padding padding) {
    const std::size_t dataWords = count + (header ? 1 : 0);
    if (writeRunEnd(index, dataWords, padding) > size) {
        throw std::out_of_range("Write of " + runText(index, dataWords) +
                                " reaches past the memory window");
    }
    const WriteRun run(index, header, words, count, padding);
    if (verbose) {
        for (std::size_t k = 0; k < run.length(); ++k)
            TraceLog::writeLine("W32:" + TraceLog::hexField(run.word(k), 8));
    }
    unsigned char* to = mapping + granuleOffset(index);
    if (!probe) {
        storeRun(DirectAccess{}, run, to);
        return;
    }
    storeRun(CountedAccess{*probe}, run, to);
    if (probe->afterWrite)
        probe->afterWrite();
}

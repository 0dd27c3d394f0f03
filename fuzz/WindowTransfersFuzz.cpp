// The memory window's transfers with arbitrary word index and count. On a board a transfer that
// leaves the window is a write to someone else's physical memory, so every transfer must either
// stay inside the window or be refused with std::out_of_range before touching anything.
//
// The window is mapped from a temporary file that stands in for /dev/mem; the file holds a canary
// before and after the window. A second, independent mapping of the whole file checks after every
// transfer that the canaries are intact and that the window holds exactly what a model of the
// transfers predicts (the model follows the window's documented granule rules).

#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "MemoryWindow.h"

namespace {

using Words = std::vector<std::uint32_t>;

// Small and page-aligned, so that the file stays small and a canary fits before the window.
constexpr std::uint64_t kBase = 0x1000;
constexpr std::uint64_t kTail = 0x1000;
constexpr std::uint64_t kFileBytes = kBase + MemoryWindow::kSizeBytes + kTail;
constexpr std::uint32_t kCanary = 0xDEADC0DEu;
// Writes a little longer than the window, so that runs which only just leave it are tried.
constexpr std::size_t kLongestWrite = MemoryWindow::kSizeWords + 8;
constexpr int kMaxTransfersPerInput = 16;

[[noreturn]] void fail(const char* what, std::uint64_t a, std::uint64_t b) {
    std::fprintf(stderr, "window transfers: %s (%llu, %llu)\n", what,
                 static_cast<unsigned long long>(a), static_cast<unsigned long long>(b));
    std::abort();
}

std::uint32_t patternWord(std::uint64_t index) {
    return 0x5A000000u ^ static_cast<std::uint32_t>(index * 2654435761u);
}

struct Device {
    std::string path;
    std::uint32_t* file = nullptr;  // the whole file, canaries included
    std::unique_ptr<MemoryWindow> window;
    Words model;    // what the window must hold
    Words pattern;  // what it holds at the start of every input

    Device() {
        char name[] = "/tmp/mbx-fuzz-window-XXXXXX";
        const int descriptor = ::mkstemp(name);
        if (descriptor < 0 || ::ftruncate(descriptor, kFileBytes) != 0)
            fail("cannot create the device file", 0, 0);
        path = name;
        void* mapped =
            ::mmap(nullptr, kFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
        ::close(descriptor);
        if (mapped == MAP_FAILED)
            fail("cannot map the device file", 0, 0);
        file = static_cast<std::uint32_t*>(mapped);
        for (std::uint64_t i = 0; i < kFileBytes / 4; ++i)
            file[i] = kCanary;
        window = std::make_unique<MemoryWindow>(kBase, path);
        ::unlink(name);
        pattern.resize(MemoryWindow::kSizeWords);
        for (std::uint32_t i = 0; i < MemoryWindow::kSizeWords; ++i)
            pattern[i] = patternWord(i);
    }

    std::uint32_t* inWindow() const { return file + kBase / 4; }

    void reset() {
        model = pattern;
        std::memcpy(inWindow(), model.data(), MemoryWindow::kSizeBytes);
    }

    // Cheap enough for every transfer.
    void checkCanaries() const {
        static const Words canaries(std::max(kBase, kTail) / 4, kCanary);
        if (std::memcmp(file, canaries.data(), kBase) != 0)
            fail("canary before the window overwritten", kBase, 0);
        if (std::memcmp(inWindow() + MemoryWindow::kSizeWords, canaries.data(), kTail) != 0)
            fail("canary after the window overwritten", kTail, 0);
    }

    // Every word of the window: a stray write anywhere in it shows here.
    void checkContents() const {
        if (std::memcmp(inWindow(), model.data(), MemoryWindow::kSizeBytes) != 0)
            fail("window differs from the model", 0, 0);
    }
};

Device& device() {
    static Device instance;
    return instance;
}

// A read touches whole 8-byte granules: from the one holding word index to the one holding the
// last word.
std::uint64_t readEnd(std::uint32_t index, std::uint32_t count) {
    const std::uint64_t last = std::uint64_t{index} + count;
    return 4 * (last + (last & 1));
}

// A write starts at the granule holding word index and covers the words (with a zero word before
// an odd index) and 1 to 4 zero words, in 16-byte units; with one zero word for padding, that
// word and the rest of its granule.
std::uint64_t writeStart(std::uint32_t index) {
    return 4 * (std::uint64_t{index} & ~std::uint64_t{1});
}
std::uint64_t writeWords(std::uint32_t index, std::size_t count, MemoryWindow::Padding padding) {
    const std::uint64_t withLead = count + (index & 1);
    if (padding == MemoryWindow::Padding::oneZeroWord)
        return 2 * (withLead / 2 + 1);
    return 4 * (withLead / 4 + 1);
}

void tryRead(Device& d, std::uint32_t index, std::uint32_t count) {
    Words words = {kCanary};
    const bool fits = readEnd(index, count) <= MemoryWindow::kSizeBytes;
    try {
        d.window->read32(index, count, words);
    } catch (const std::out_of_range&) {
        if (fits)
            fail("read refused that fits the window", index, count);
        if (words != Words{kCanary})
            fail("refused read changed its output", index, count);
        return;
    }
    if (!fits)
        fail("read accepted that leaves the window", index, count);
    if (words.size() != count)
        fail("read returned a different count", index, words.size());
    if (count != 0 && std::memcmp(words.data(), &d.model[index], 4 * std::size_t{count}) != 0)
        fail("read returned words that are not in the window", index, count);
}

void applyToModel(Device& d, std::uint32_t index, const Words& words,
                  MemoryWindow::Padding padding) {
    std::uint64_t at = writeStart(index) / 4;
    const std::uint64_t end = at + writeWords(index, words.size(), padding);
    if (index & 1)
        d.model[at++] = 0;
    for (std::uint32_t word : words)
        d.model[at++] = word;
    while (at < end)
        d.model[at++] = 0;
}

// asPacket: the first word goes as the header of a packet write of the others, which must leave
// the window as the plain write of all of them (with the same padding) does.
void tryWrite(Device& d, std::uint32_t index, const Words& words, bool asPacket,
              MemoryWindow::Padding padding) {
    if (!asPacket || words.empty())
        padding = MemoryWindow::Padding::toUnits;
    const std::uint64_t end = writeStart(index) + 4 * writeWords(index, words.size(), padding);
    const bool fits = end <= MemoryWindow::kSizeBytes;
    try {
        if (asPacket && !words.empty())
            d.window->writePacket(index, words[0], Words(words.begin() + 1, words.end()), padding);
        else
            d.window->write32(index, words);
    } catch (const std::out_of_range&) {
        if (fits)
            fail("write refused that fits the window", index, words.size());
        d.checkCanaries();
        return;
    }
    if (!fits)
        fail("write accepted that leaves the window", index, words.size());
    applyToModel(d, index, words, padding);
    d.checkCanaries();
}

// Indices near the window's edges and past them are where the bounds matter; arbitrary 32-bit
// values are tried as well.
std::uint32_t pickIndex(FuzzedDataProvider& input) {
    switch (input.ConsumeIntegralInRange(0, 3)) {
        case 0:
            return input.ConsumeIntegral<std::uint32_t>();
        case 1:
            return MemoryWindow::kSizeWords - input.ConsumeIntegralInRange<std::uint32_t>(0, 64);
        case 2:
            return 0xFFFFFFFFu - input.ConsumeIntegralInRange<std::uint32_t>(0, 64);
        default:
            return input.ConsumeIntegralInRange<std::uint32_t>(0, MemoryWindow::kSizeWords + 64);
    }
}

Words pickWords(FuzzedDataProvider& input) {
    const bool longRun = input.ConsumeBool();
    const std::size_t count = longRun ? input.ConsumeIntegralInRange<std::size_t>(0, kLongestWrite)
                                      : input.ConsumeIntegralInRange<std::size_t>(0, 70);
    // Distinct from the window's pattern, so that a misplaced run shows in the comparison.
    static const Words source = [] {
        Words all(kLongestWrite);
        for (std::size_t i = 0; i < all.size(); ++i)
            all[i] = 0xC0DE0000u + static_cast<std::uint32_t>(i);
        return all;
    }();
    return Words(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(count));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    Device& d = device();
    d.reset();
    for (int n = 0; n < kMaxTransfersPerInput && input.remaining_bytes() > 0; ++n) {
        const int kind = input.ConsumeIntegralInRange(0, 3);
        const std::uint32_t index = pickIndex(input);
        if (kind == 0) {
            const bool anyCount = input.ConsumeBool();
            const std::uint32_t count = anyCount
                                            ? input.ConsumeIntegral<std::uint32_t>()
                                            : input.ConsumeIntegralInRange<std::uint32_t>(0, 4096);
            tryRead(d, index, count);
        } else {
            tryWrite(
                d, index, pickWords(input), kind >= 2,
                kind == 3 ? MemoryWindow::Padding::oneZeroWord : MemoryWindow::Padding::toUnits);
        }
    }
    d.checkContents();
    return 0;
}

// MemoryWindow maps the mailbox: 512 KiB of physical memory at a base address, read and written
// in 32-bit word indices counted from its first byte.
//
// The window owns the mapping of the memory device (/dev/mem on a board, or a regular file that
// stands in for it), which the destructor releases. The device itself is closed as soon as it is
// mapped: the mapping stays valid without it, and a descriptor left open on /dev/mem would give
// whoever took over the process every address of the board, long after root was given up. Every
// transfer moves whole 64-bit granules, each with one aligned 64-bit access: read32 trims the extra
// words at the ends of its run, write32 extends its run with zero words. Transfers are checked
// against the window and refused before anything is touched. A window describes itself to
// BusErrorReport once it is mapped, so that a bus error inside it is reported with the device and
// the physical address.
//
// A test may attach an AccessProbe, which counts every granule access and lets the test act
// after a write or a read, before the next transfer; without one a transfer pays a single test
// of a pointer.
//
// Thread-safety: the window has no lock. Callers serialise transfers that must not interleave (the
// server does so with its device mutex); concurrent reads are safe, except with a probe attached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class MemoryWindow {
  public:
    static constexpr std::uint32_t kSizeBytes = 0x80000;  // 512 KiB
    static constexpr std::uint32_t kSizeWords = kSizeBytes / 4;

    // How a write's run ends after its words: write32's whole 16-byte units, 1 to 4 zero words
    // long; or the granule that holds the one zero word after the words, which touches no word
    // that the data and that zero word do not need.
    enum class Padding { toUnits, oneZeroWord };

    // What a test sees of the accesses: every 64-bit granule loaded or stored is counted,
    // afterWrite (when set) runs once a write's run has been stored, and afterRead once a read's
    // run (its first word index, its count) has been copied out.
    struct AccessProbe {
        std::uint64_t loads = 0;
        std::uint64_t stores = 0;
        std::function<void()> afterWrite;
        std::function<void(std::uint32_t index, std::uint32_t count)> afterRead;
    };

    // Maps the window at physical address baseAddress of the device at devicePath.
    // Throws: std::runtime_error "Failed to open <path>: ..." or "Failed to map <path>: ..."; the
    // same for a regular file that ends before baseAddress + 512 KiB (touching a mapping past the
    // end of a file would kill the process with SIGBUS).
    explicit MemoryWindow(std::uint64_t baseAddress, const std::string& devicePath = "/dev/mem");
    ~MemoryWindow();
    MemoryWindow(const MemoryWindow&) = delete;
    MemoryWindow& operator=(const MemoryWindow&) = delete;

    // Replaces the contents of words with the count words that begin at word index.
    // Throws: std::out_of_range, with words unchanged, when the granule-rounded run would leave
    // the window.
    void read32(std::uint32_t index, std::uint32_t count, std::vector<std::uint32_t>& words) const;

    // Writes words so that the first lands at word index; for an odd index the word before it
    // becomes zero, and 1 to 4 zero words follow the data so that the run is a whole number of
    // 16-byte units strictly longer than the data.
    // Throws: std::out_of_range, touching nothing, when the padded run would leave the window.
    void write32(std::uint32_t index, std::vector<std::uint32_t> words);

    // Copies the count words that begin at word index to out (4 * count bytes, any alignment).
    // Throws: as read32, touching nothing.
    void readWords(std::uint32_t index, std::uint32_t count, void* out) const;

    // Writes header and then words as write32 writes that run (or, with Padding::oneZeroWord,
    // followed by the one zero word alone), straight from the caller's words: a packet is not
    // copied first. The granule holding the header is stored last.
    // Throws: as write32.
    void writePacket(std::uint32_t index, std::uint32_t header,
                     const std::vector<std::uint32_t>& words, Padding padding = Padding::toUnits);

    // Byte offsets one past the last byte that read32 or write32 (or a write with padding) would
    // touch for these arguments. Computed in 64 bits, so no argument can make them wrap.
    static std::uint64_t readRunEnd(std::uint32_t index, std::uint32_t count);
    static std::uint64_t writeRunEnd(std::uint32_t index, std::size_t count,
                                     Padding padding = Padding::toUnits);

    // Counts the accesses of every transfer from now on into probe; nullptr stops counting.
    // Requires: no transfer under way; probe outlives the transfers it counts.
    void attachProbe(AccessProbe* counting) { probe = counting; }

    // Writes one "R32:" line per word read and one "W32:" line per word written, zero words
    // included. Off unless a test turns it on; set it before transfers start.
    bool verbose = false;

  private:
    // Requires: the run was checked against the window.
    void copyOut(std::uint32_t index, std::uint32_t count, unsigned char* out) const;
    void writeRun(std::uint32_t index, const std::uint32_t* header, const std::uint32_t* words,
                  std::size_t count, Padding padding);

    unsigned char* mapping = nullptr;
    AccessProbe* probe = nullptr;
    std::uint32_t size = kSizeBytes;
};

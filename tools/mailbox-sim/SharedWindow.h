// SharedWindow maps the 512 KiB mailbox window of a regular file that stands in for physical
// memory, so that the simulator and the bridge (which maps the same file with -d) see the same
// words. Asked explicitly, it maps a memory device instead (/dev/mem on an emulated board), at
// the physical address, as the bridge does.
//
// The window owns the file's descriptor and the mapping and releases both in its destructor.
// Words the bridge in the other process may write or read at the same time move with 32-bit
// atomic loads and stores, so that neither side ever sees half a word. Runs that the bridge
// leaves alone until a later release store hands them over (a reply, a page being prepared) move
// as plain block copies: one 32-bit store at a time, each line of the run waits for ownership in
// turn, and a reply of 2,000 words took four times as long. On a device the window is uncached
// device memory, where a core may fault on the C library's block copies (unaligned accesses,
// cache-line zeroing), so there every run moves one 32-bit word at a time. Every index is checked
// against the window before it is touched. Thread-safety: loads and stores may come from any
// thread; there is no lock, so callers order their own accesses (release and acquire where it
// matters).
#pragma once

#include <cstdint>
#include <string>

#include "FileDescriptor.h"

enum class WindowBacking { kFile, kDevice };

class SharedWindow {
  public:
    static constexpr std::uint32_t kBytes = 0x80000;
    static constexpr std::uint32_t kWords = kBytes / 4;

    // kFile: opens path (creating it when missing), grows it to address + 512 KiB when it is
    // shorter (the new part stays sparse) and maps the window at byte offset address.
    // kDevice: opens the existing character device path with O_SYNC, as the bridge opens
    // /dev/mem, and maps the window at physical address address; nothing is created or sized.
    // Throws: std::invalid_argument when address is not a multiple of the system's page size or
    // the window would end past the largest file offset; std::runtime_error when the path is not
    // of its backing's kind (a regular file, a character device) or cannot be opened, sized or
    // mapped.
    SharedWindow(const std::string& path, std::uint64_t address,
                 WindowBacking backing = WindowBacking::kFile);
    ~SharedWindow();
    SharedWindow(const SharedWindow&) = delete;
    SharedWindow& operator=(const SharedWindow&) = delete;

    // Throws: std::out_of_range, touching nothing, for an index or run outside the window.
    std::uint32_t load(std::uint32_t index) const;
    std::uint32_t loadAcquire(std::uint32_t index) const;
    void store(std::uint32_t index, std::uint32_t value);
    // Makes every earlier store of this thread visible before value.
    void storeRelease(std::uint32_t index, std::uint32_t value);
    // Requires: out has room for count words.
    void copyOut(std::uint32_t first, std::uint32_t count, std::uint32_t* out) const;
    // Block copy and block fill. Requires: words holds count words; the bridge neither reads nor
    // writes the run before a later storeRelease of this thread hands it over.
    void copyIn(std::uint32_t first, const std::uint32_t* words, std::uint32_t count);
    void fill(std::uint32_t first, std::uint32_t count, std::uint32_t value);

  private:
    static void checkRun(std::uint32_t first, std::uint64_t count);
    void openFile(const std::string& path);
    void growFile(const std::string& path, std::uint64_t length);
    void openDevice(const std::string& path);
    void mapWindow(const std::string& path, std::uint64_t address);

    FileDescriptor descriptor_;
    std::uint32_t* words_ = nullptr;
    bool wordByWord_ = false;
};

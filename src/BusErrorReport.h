// BusErrorReport turns a bus error in the memory window into one line on standard error and exit
// status 1, where the process would otherwise die of SIGBUS without a word.
//
// On a board, /dev/mem maps a physical address with nothing behind it without complaint, and the
// first access then raises SIGBUS; a regular file cut short under its mapping does the same. The
// line names the device and the physical address of the access:
//   Error: Bus error on /dev/mem at physical address 0x90000000
// so that a service manager restarts the bridge and its journal says why.
//
// The window describes itself once it is mapped; the handler reads that description without a
// lock, with async-signal-safe calls only (a preformatted line, write(2), _exit).
//
// Thread-safety: install is called once from the main thread; describeWindow from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class BusErrorReport {
  public:
    BusErrorReport() = delete;

    // Installs the SIGBUS handler for the whole process.
    static void install();

    // Records the window that a bus error is reported against: its mapping in this process and
    // the physical address and device it maps. The last window described is the one named.
    static void describeWindow(const void* mapping, std::size_t size, std::uint64_t baseAddress,
                               const std::string& devicePath);

    // The physical address that a fault at faultAddress stands for: the window's base address
    // plus the fault's offset into the mapping, or the base address itself for a fault outside
    // the mapping.
    static std::uint64_t physicalAddress(std::uintptr_t faultAddress, std::uintptr_t mapping,
                                         std::size_t size, std::uint64_t baseAddress);
};

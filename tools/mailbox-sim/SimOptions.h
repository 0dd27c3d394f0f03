// SimOptions is the simulator's command line, parsed and checked: the file (or memory device)
// and address of the window, the mailbox's geometry, the reply mode and the settings of the
// endpoint.
//
// A plain value. parseSimOptions() checks each option on its own (numbers, ranges, the address's
// alignment); whether the pages fit the window is MailboxGeometry's to say.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "MailboxEndpoint.h"

enum class SimMode { kIpbus, kEcho, kSilent };

struct SimOptions {
    bool help = false;
    std::string file;
    std::string device;  // set instead of file: the window lies in real memory
    std::uint64_t address = 0;
    std::uint32_t pages = 8;
    std::uint32_t wordsPerPage = 4096;
    bool usePageZero = false;
    SimMode mode = SimMode::kIpbus;
    // Bounds the storage of the IPbus registers written; a write past it is a bus error.
    std::uint64_t maxMemoryMiB = 256;
    EndpointSettings endpoint;
};

// Parses the arguments that follow the program name. "--name value" and "--name=value" are both
// accepted; numbers are decimal except --address and --counter-start, which are hexadecimal with
// an optional 0x.
// Throws: std::invalid_argument with a one-line message naming the offending option.
SimOptions parseSimOptions(const std::vector<std::string>& args);

std::string simUsage();
const char* modeName(SimMode mode);
// The geometry and settings as the ready line shows them, e.g.
// "file=/tmp/mbx address=0x40000000 ...", or "device=/dev/mem address=0x78000000 pages=8
// words-per-page=4096 first-page=1 ... mode=ipbus max-memory=256MiB".
std::string describe(const SimOptions& options, std::uint32_t firstPage);

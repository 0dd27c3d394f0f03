/*
 * Each refusal is counted first, then either dropped or formatted into a line, depending on the
 * time since the last line printed.
 */
#include "WriteRefusalReport.h"

#include <cstdio>
#include <string>

namespace {

std::string sizeText(std::size_t bytes) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    // Only exact multiples are shortened, so nothing is rounded: 3145728 gives "3 MiB", 1572864
    // stays "1572864 bytes".
    if (bytes % kMiB == 0)
        return std::to_string(bytes / kMiB) + " MiB";
    return std::to_string(bytes) + " bytes";
}

std::string hexAddress(std::uint32_t address) {
    // "0x", eight digits and the terminating null: 2 + 8 + 1 = 11.
    char text[11];
    std::snprintf(text, sizeof text, "0x%08x", address);
    return text;
}

}  // namespace

WriteRefusalReport::WriteRefusalReport(std::ostream& out, std::size_t maxBytes,
                                       Clock::duration interval)
    : out_(out), maxBytes_(maxBytes), interval_(interval) {}

void WriteRefusalReport::refused(std::uint32_t address, std::uint32_t words,
                                 Clock::time_point now) {
    ++refusals_;
    // The count test lets the first refusal through, as lastLine_ records no line yet. Silent
    // refusals leave lastLine_ unchanged, so a steady stream cannot postpone the next line.
    if (refusals_ > 1 && now - lastLine_ < interval_)
        return;
    lastLine_ = now;
    // One insertion, so that the line reaches the stream in one piece.
    out_ << "mailbox-sim: write of " + std::to_string(words) + (words == 1 ? " word" : " words") +
                " at " + hexAddress(address) +
                " refused with a bus error: the registers written take all of --max-memory (" +
                sizeText(maxBytes_) + "); " + std::to_string(refusals_) +
                (refusals_ == 1 ? " write" : " writes") + " refused so far\n"
         << std::flush;
}

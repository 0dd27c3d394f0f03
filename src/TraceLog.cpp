/*
 * Each line is put together in a local string and passed to OutputLog::write in one call. Between
 * calls only a per-thread held prefix and one atomic fill character remain, so the functions need
 * no lock of their own.
 */
#include "TraceLog.h"

#include <algorithm>
#include <atomic>

#include "OutputLog.h"

namespace {

std::atomic<char> gFill{' '};

thread_local std::string tHeldPrefix;

}  // namespace

void TraceLog::writeLine(const std::string& text) {
    std::string line;
    // The swap takes the held text and leaves the prefix empty, so it begins one line and not the
    // next.
    line.swap(tHeldPrefix);
    line += text;
    line += '\n';
    OutputLog::write(OutputLog::Stream::out, line);
}

void TraceLog::writeBlock(const std::string& text) {
    const auto lines = std::count(text.begin(), text.end(), '\n');
    OutputLog::write(OutputLog::Stream::out, text, static_cast<std::uint32_t>(lines));
}

void TraceLog::writeErrorLine(const std::string& text) {
    OutputLog::write(OutputLog::Stream::error, text + '\n');
}

void TraceLog::holdPrefix(const std::string& text) {
    tHeldPrefix += text;
}

char TraceLog::fillCharacter() {
    return gFill.load(std::memory_order_relaxed);
}

void TraceLog::fillWithZeros() {
    gFill.store('0', std::memory_order_relaxed);
}

std::string TraceLog::hexField(std::uint32_t value, int width) {
    static const char kDigits[] = "0123456789abcdef";
    char digits[8];
    int count = 0;
    // Digits come out lowest first, hence the backward copy below; testing after the first pass
    // gives 0 its one digit.
    do {
        digits[count++] = kDigits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    // A value wider than the field is not cut: 0x1a2b with width 2 gives 1a2b.
    std::string field(width > count ? static_cast<std::size_t>(width - count) : 0, fillCharacter());
    while (count > 0)
        field += digits[--count];
    return field;
}

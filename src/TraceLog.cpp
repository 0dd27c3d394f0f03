#include "TraceLog.h"

#include <atomic>
#include <iostream>
#include <mutex>

namespace {

// Constant-initialised, so it outlives the server object that client threads may still be
// writing from while the process exits.
std::mutex gOutputMutex;

std::atomic<char> gFill{' '};

thread_local std::string tHeldPrefix;

void writeWhole(std::ostream& stream, const std::string& text) {
    std::lock_guard<std::mutex> lock(gOutputMutex);
    stream.write(text.data(), static_cast<std::streamsize>(text.size()));
    stream.flush();
}

}  // namespace

void TraceLog::writeLine(const std::string& text) {
    std::string line;
    line.swap(tHeldPrefix);
    line += text;
    line += '\n';
    writeWhole(std::cout, line);
}

void TraceLog::writeBlock(const std::string& text) {
    writeWhole(std::cout, text);
}

void TraceLog::writeErrorLine(const std::string& text) {
    writeWhole(std::cerr, text + '\n');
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
    do {
        digits[count++] = kDigits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    std::string field(width > count ? static_cast<std::size_t>(width - count) : 0, fillCharacter());
    while (count > 0)
        field += digits[--count];
    return field;
}

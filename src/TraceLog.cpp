#include "TraceLog.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace {

// Constant-initialised, so it outlives the server object that client threads may still be
// writing from while the process exits.
std::mutex gOutputMutex;

std::atomic<char> gFill{' '};

thread_local std::string tHeldPrefix;

// Writes all of text with write(2), whatever interrupts it: a signal (EINTR, or a write cut
// short after part of the line) and a descriptor that is not ready yet are waited out. A stream
// would stay in its error state after one EINTR and lose every later line. A line that cannot be
// written at all (the reader is gone: EPIPE) is dropped, and the bridge goes on.
void writeWhole(int descriptor, const std::string& text) {
    std::lock_guard<std::mutex> lock(gOutputMutex);
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t result = ::write(descriptor, text.data() + written, text.size() - written);
        if (result > 0) {
            written += static_cast<std::size_t>(result);
        } else if (result < 0 && errno == EINTR) {
            continue;
        } else if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd ready{descriptor, POLLOUT, 0};
            ::poll(&ready, 1, -1);
        } else {
            return;
        }
    }
}

}  // namespace

void TraceLog::writeLine(const std::string& text) {
    std::string line;
    line.swap(tHeldPrefix);
    line += text;
    line += '\n';
    writeWhole(STDOUT_FILENO, line);
}

void TraceLog::writeBlock(const std::string& text) {
    writeWhole(STDOUT_FILENO, text);
}

void TraceLog::writeErrorLine(const std::string& text) {
    writeWhole(STDERR_FILENO, text + '\n');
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

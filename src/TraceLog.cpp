#include "TraceLog.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

// Constant-initialised, so it outlives the server object that client threads may still be
// writing from while the process exits.
std::mutex gOutputMutex;

std::atomic<char> gFill{' '};

thread_local std::string tHeldPrefix;

// Lines that were offered while their stream was busy or blocked, waiting for their turn: they go
// out before any later line of their stream. Plain storage of static duration, constant-
// initialised like the output lock: client threads may write while the process exits.
constexpr std::size_t kDeferredBytes = 64 * 1024;
struct Deferred {
    // Taken only to add lines or to take them out, never while writing: an offer never waits for
    // the output.
    std::mutex mutex;
    std::size_t length = 0;
    std::uint64_t dropped = 0;  // lines that found no room
    char bytes[kDeferredBytes] = {};
};
Deferred gDeferred[2];

Deferred& deferredOf(int descriptor) {
    return gDeferred[descriptor == STDERR_FILENO ? 1 : 0];
}

// Writes all of text with write(2), whatever interrupts it: a signal (EINTR, or a write cut
// short after part of the line) and a descriptor that is not ready yet are waited out. A stream
// would stay in its error state after one EINTR and lose every later line. A line that cannot be
// written at all (the reader is gone: EPIPE) is dropped, and the bridge goes on.
// Requires: gOutputMutex held.
void writeAll(int descriptor, const char* text, std::size_t size) {
    std::size_t written = 0;
    while (written < size) {
        const ssize_t result = ::write(descriptor, text + written, size - written);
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

// Writes the lines in text (each ending in a newline, but a cut one at the end), one write each.
// Requires: gOutputMutex held.
void writeLinesOf(int descriptor, const char* text, std::size_t size) {
    std::size_t begin = 0;
    while (begin < size) {
        const void* newline = std::memchr(text + begin, '\n', size - begin);
        const std::size_t end =
            newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - text) + 1 : size;
        writeAll(descriptor, text + begin, end - begin);
        begin = end;
    }
}

// Writes the lines deferred for descriptor, and a count of those that found no room.
// Requires: gOutputMutex held (so that one thread at a time takes lines out).
void writeDeferred(int descriptor) {
    Deferred& deferred = deferredOf(descriptor);
    for (;;) {
        std::size_t length = 0;
        std::uint64_t dropped = 0;
        {
            std::lock_guard<std::mutex> lock(deferred.mutex);
            length = deferred.length;
            dropped = deferred.dropped;
            deferred.dropped = 0;
        }
        if (length == 0 && dropped == 0)
            return;
        // Lines added meanwhile go behind these bytes, which nobody else touches. One line a
        // write, as any other line: a pipe takes a write up to its size whole or not at all, and
        // a write of many lines could wait for room that a single line would find.
        writeLinesOf(descriptor, deferred.bytes, length);
        {
            std::lock_guard<std::mutex> lock(deferred.mutex);
            std::memmove(deferred.bytes, deferred.bytes + length, deferred.length - length);
            deferred.length -= length;
        }
        if (dropped > 0) {
            const std::string note = "Output fell behind: " + std::to_string(dropped) +
                                     (dropped == 1 ? " line was" : " lines were") + " dropped\n";
            writeAll(descriptor, note.data(), note.size());
        }
    }
}

void writeWhole(int descriptor, const std::string& text) {
    std::lock_guard<std::mutex> lock(gOutputMutex);
    writeDeferred(descriptor);
    writeAll(descriptor, text.data(), text.size());
}

void defer(int descriptor, const char* text, std::size_t size) {
    Deferred& deferred = deferredOf(descriptor);
    std::lock_guard<std::mutex> lock(deferred.mutex);
    if (size > kDeferredBytes - deferred.length) {
        ++deferred.dropped;
        return;
    }
    std::memcpy(deferred.bytes + deferred.length, text, size);
    deferred.length += size;
}

bool nothingDeferred(int descriptor) {
    Deferred& deferred = deferredOf(descriptor);
    std::lock_guard<std::mutex> lock(deferred.mutex);
    return deferred.length == 0 && deferred.dropped == 0;
}

bool writableNow(int descriptor) {
    pollfd ready{descriptor, POLLOUT, 0};
    return ::poll(&ready, 1, 0) == 1 && (ready.revents & POLLOUT) != 0;
}

// Writes line at once if its stream is free and ready, with a single write; defers what is left.
// Returns: true when something was deferred.
bool offer(int descriptor, const std::string& line) {
    std::unique_lock<std::mutex> output(gOutputMutex, std::try_to_lock);
    std::size_t written = 0;
    if (output.owns_lock() && nothingDeferred(descriptor) && writableNow(descriptor)) {
        ssize_t result;
        do {
            result = ::write(descriptor, line.data(), line.size());
        } while (result < 0 && errno == EINTR);
        // A reader that is gone drops the line, as for any other line.
        if (result < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        written = result > 0 ? static_cast<std::size_t>(result) : 0;
    }
    if (written == line.size())
        return false;
    defer(descriptor, line.data() + written, line.size() - written);
    return true;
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

bool TraceLog::offerLine(const std::string& text) {
    return offer(STDOUT_FILENO, text + '\n');
}

bool TraceLog::offerErrorLine(const std::string& text) {
    return offer(STDERR_FILENO, text + '\n');
}

void TraceLog::writeDeferredLines() {
    std::lock_guard<std::mutex> lock(gOutputMutex);
    writeDeferred(STDOUT_FILENO);
    writeDeferred(STDERR_FILENO);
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

#include "InterruptReport.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "SignalSafeOutput.h"
#include "TraceLog.h"

namespace {

// Plain integers and atomics only: a handler may still use them while the process exits, after
// every object with a destructor is gone.
int gReadEnd = -1;
std::atomic<int> gWriteEnd{-1};
std::atomic<unsigned> gNoted{0};
// Set by finish; a handler that finds it set notes nothing.
std::atomic<bool> gFinished{false};
// Handlers between their look at gFinished and the end of their note: finish waits for them, so
// that every note it lets through is counted before it waits for the lines.
std::atomic<int> gNoting{0};

std::string lineFor(int signum) {
    return "Interrupt signal (" + std::to_string(signum) + ") received.";
}

// Formats n in decimal into buffer without allocating; returns the length.
std::size_t formatDecimal(int n, char* buffer) {
    char digits[12];
    std::size_t count = 0;
    unsigned value = n < 0 ? 0u - static_cast<unsigned>(n) : static_cast<unsigned>(n);
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    std::size_t length = 0;
    if (n < 0)
        buffer[length++] = '-';
    while (count > 0)
        buffer[length++] = digits[--count];
    return length;
}

// The line written from signal context, for a process without the pipe.
void writeFromHandler(int signum) {
    char line[64];
    static const char kHead[] = "Interrupt signal (";
    static const char kTail[] = ") received.\n";
    std::size_t length = sizeof kHead - 1;
    for (std::size_t i = 0; i < length; ++i)
        line[i] = kHead[i];
    length += formatDecimal(signum, line + length);
    for (std::size_t i = 0; i < sizeof kTail - 1; ++i)
        line[length++] = kTail[i];
    SignalSafeOutput::writeAll(STDOUT_FILENO, line, length);
}

// Writes the lines of count noted signals, whose bytes are in the pipe.
void writeLines(unsigned count) {
    for (unsigned written = 0; written < count;) {
        unsigned char signum = 0;
        const ssize_t result = ::read(gReadEnd, &signum, 1);
        if (result < 0 && errno == EINTR)
            continue;
        if (result != 1)
            return;
        TraceLog::writeLine(lineFor(signum));
        ++written;
    }
}

}  // namespace

void InterruptReport::start() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return;
    // A full pipe (thousands of signals not yet written) must not block the handler.
    ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
    gReadEnd = ends[0];
    gWriteEnd.store(ends[1]);
}

void InterruptReport::note(int signum) {
    gNoting.fetch_add(1);
    if (!gFinished.load()) {
        const int saved = errno;
        const int writeEnd = gWriteEnd.load();
        const unsigned char byte = static_cast<unsigned char>(signum);
        ssize_t result = -1;
        if (writeEnd >= 0) {
            do {
                result = ::write(writeEnd, &byte, 1);
            } while (result < 0 && errno == EINTR);
        }
        if (result == 1)
            gNoted.fetch_add(1);
        else if (writeEnd < 0)
            writeFromHandler(signum);
        errno = saved;
    }
    gNoting.fetch_sub(1);
}

void InterruptReport::finish() {
    // The signals noted so far, and those that come while their lines are written: each count is
    // fixed before its lines are written, so that a storm of signals cannot hold the stop up.
    unsigned written = gNoted.load();
    writeLines(written);
    gFinished.store(true);
    // A handler on this thread has returned before this runs on; one on another thread is done
    // within a few instructions.
    while (gNoting.load() != 0)
        std::this_thread::yield();
    writeLines(gNoted.load() - written);
}

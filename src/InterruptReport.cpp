#include "InterruptReport.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include "SignalBlock.h"
#include "SignalSafeOutput.h"
#include "TraceLog.h"

namespace {

// Plain integers and atomics only: the writing thread may still use them while the process
// exits, after every object with a destructor is gone.
int gReadEnd = -1;
std::atomic<int> gWriteEnd{-1};
std::atomic<unsigned> gNoted{0};
std::atomic<unsigned> gWritten{0};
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

// The line written from signal context, for a process whose writing thread never started.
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

void writeLines() {
    for (;;) {
        unsigned char signum = 0;
        const ssize_t result = ::read(gReadEnd, &signum, 1);
        if (result < 0 && errno == EINTR)
            continue;
        if (result != 1)
            return;
        TraceLog::writeLine(lineFor(signum));
        gWritten.fetch_add(1);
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

    // A stop signal must go to the main thread, whose accept it ends.
    const SignalBlock signalsBelongToTheMainThread(SignalBlock::Which::stopSignals);
    try {
        std::thread(writeLines).detach();
        gWriteEnd.store(ends[1]);
    } catch (const std::system_error&) {
        ::close(ends[0]);
        ::close(ends[1]);
        gReadEnd = -1;
    }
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
    gFinished.store(true);
    // A handler on this thread has returned before this runs on; one on another thread is done
    // within a few instructions.
    while (gNoting.load() != 0)
        std::this_thread::yield();
    const unsigned noted = gNoted.load();
    // Waited for once per stop, and only as long as the output is blocked. Each pause is asked
    // for afresh: under a storm of signals the kernel may report the rest of an interrupted sleep
    // as longer than the sleep itself (seen: 1 s left of 1 ms), and a sleep that goes on with it,
    // as sleep_for does, may never end.
    const timespec pause{0, 1000000};
    while (gWritten.load() < noted)
        ::nanosleep(&pause, nullptr);
}

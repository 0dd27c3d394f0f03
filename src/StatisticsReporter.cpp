#include "StatisticsReporter.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>

#include "SignalBlock.h"
#include "SystemError.h"
#include "TraceLog.h"

namespace {

// The pipe's write end as the signal handler finds it; -1 when no reporter exists.
std::atomic<int> gReportPipe{-1};

constexpr char kReport = 'r';
constexpr char kQuit = 'q';

}  // namespace

StatisticsReporter::StatisticsReporter(const ServerStatistics& stats) : statistics(stats) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error(errnoMessage("Failed to create the statistics pipe"));
    readEnd = ends[0];
    writeEnd = ends[1];
    // A burst of signals must never block the handler: bytes that do not fit are dropped, and
    // the lines already asked for cover them.
    ::fcntl(writeEnd, F_SETFL, O_NONBLOCK);
    startThreadWithoutSignals();
    gReportPipe.store(writeEnd);

    struct sigaction action {};
    action.sa_handler = &StatisticsReporter::onSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a sanitizer that defers handlers until a blocking call returns would
    // otherwise hold the request back for as long as the accept blocks. Every blocking call of
    // the bridge goes on after EINTR.
    action.sa_flags = 0;
    ::sigaction(SIGUSR1, &action, nullptr);
}

StatisticsReporter::~StatisticsReporter() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGUSR1, &ignore, nullptr);
    gReportPipe.store(-1);
    const char quit = kQuit;
    while (::write(writeEnd, &quit, 1) == -1 && errno == EINTR) {
    }
    thread.join();
    ::close(writeEnd);
    ::close(readEnd);
}

// The thread takes no signal itself: a stop signal must reach the thread that waits in accept.
void StatisticsReporter::startThreadWithoutSignals() {
    const SignalBlock signalsBelongToTheMainThread(SignalBlock::Which::all);
    try {
        thread = std::thread(&StatisticsReporter::run, this);
    } catch (...) {
        ::close(readEnd);
        ::close(writeEnd);
        throw;
    }
}

void StatisticsReporter::onSignal(int) {
    const int savedErrno = errno;
    const int fd = gReportPipe.load();
    if (fd != -1) {
        const char report = kReport;
        ssize_t ignored = ::write(fd, &report, 1);
        (void)ignored;
    }
    errno = savedErrno;
}

void StatisticsReporter::run() {
    for (;;) {
        char request = 0;
        const ssize_t n = ::read(readEnd, &request, 1);
        if (n == -1 && errno == EINTR)
            continue;
        if (n != 1 || request == kQuit)
            return;
        TraceLog::writeLine(statistics.line());
    }
}

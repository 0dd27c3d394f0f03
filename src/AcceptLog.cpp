/*
 * Callers offer lines to TraceLog and signal the worker only when one was kept. The worker sleeps
 * until such a signal, the end of a refusal window or finish, then writes summaries and kept lines
 * with the mutex released. One mutex guards the refusals and both flags.
 */
#include "AcceptLog.h"

#include <vector>

#include "SignalBlock.h"
#include "TraceLog.h"

AcceptLog::~AcceptLog() {
    finish();
}

void AcceptLog::start() {
    if (thread.joinable())
        return;
    finishing = false;
    // A new thread inherits its creator's signal mask, so the block must be in place before the
    // thread exists.
    const SignalBlock signalsBelongToTheMainThread(SignalBlock::Which::all);
    thread = std::thread(&AcceptLog::run, this);
}

void AcceptLog::connected(const std::string& ip, std::uint16_t port) {
    keptIf(TraceLog::offerLine("Client connected: " + ip + ":" + std::to_string(port)));
}

void AcceptLog::refused(const std::string& ip, std::uint16_t port, const std::string& reason) {
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(mutex);
        lines = refusals.refused(RefusalLog::Clock::now(), ip, port, reason);
        // The thread wakes at the new window's end.
        if (!lines.empty())
            wake.notify_one();
    }
    // Offered after the lock is released, because keptIf takes the same non-recursive mutex.
    for (const std::string& line : lines)
        keptIf(TraceLog::offerErrorLine(line));
}

void AcceptLog::error(const std::string& text) {
    keptIf(TraceLog::offerErrorLine(text));
}

void AcceptLog::keptIf(bool kept) {
    if (!kept)
        return;
    std::lock_guard<std::mutex> lock(mutex);
    linesKept = true;
    wake.notify_one();
}

void AcceptLog::run() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!finishing) {
        const auto next = refusals.nextEnd();
        if (!linesKept && next)
            wake.wait_until(lock, *next);
        else if (!linesKept)
            wake.wait(lock);
        // Cleared before unlocking: a line kept during the writing sets it again, and the next
        // pass skips the wait.
        linesKept = false;
        const std::vector<std::string> lines = refusals.summaries(RefusalLog::Clock::now());
        lock.unlock();
        for (const std::string& line : lines)
            TraceLog::writeErrorLine(line);
        TraceLog::writeDeferredLines();
        lock.lock();
    }
}

void AcceptLog::finish() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        finishing = true;
        wake.notify_one();
    }
    if (thread.joinable())
        thread.join();
    // Runs after the join, and also when start was never called, so open summaries still get
    // written.
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(mutex);
        lines = refusals.allSummaries();
    }
    for (const std::string& line : lines)
        TraceLog::writeErrorLine(line);
    TraceLog::writeDeferredLines();
}

// AcceptLog writes the accept loop's lines (a client connected, a client refused, a failed accept)
// without ever making the loop wait for the output: a standard error read slowly, or not at all,
// must not keep the next client out. The lines are offered to TraceLog, which writes them at once
// when it can and keeps them otherwise; a thread of the log's own writes what was kept, and the
// summaries of RefusalLog, which limits a flood of refusals to two lines a second per source.
//
// The log owns its thread (started by start, joined by finish or the destructor) and its
// RefusalLog. Thread-safety: start and finish are called from the thread that runs the accept
// loop; the line calls may come from any thread, and wait for nothing but a short lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "RefusalLog.h"

class AcceptLog {
  public:
    AcceptLog() = default;
    ~AcceptLog();
    AcceptLog(const AcceptLog&) = delete;
    AcceptLog& operator=(const AcceptLog&) = delete;

    // Starts the writing thread, which takes no signal. Without it, kept lines wait for the next
    // line of their stream or for finish.
    // Throws: std::system_error when the thread cannot be started.
    void start();

    // "Client connected: <ip>:<port>" on standard output.
    void connected(const std::string& ip, std::uint16_t port);
    // "Refused connection from <ip>:<port>: <reason>" on standard error, as RefusalLog allows.
    void refused(const std::string& ip, std::uint16_t port, const std::string& reason);
    // text as a line of its own on standard error.
    void error(const std::string& text);

    // Writes the summaries still open and every kept line, waiting for the output as long as it
    // takes, and ends the thread. The log may be started again.
    void finish();

    // Starts a log for its life: finish runs however the scope ends.
    class Session {
      public:
        explicit Session(AcceptLog& log) : log_(log) { log_.start(); }
        ~Session() { log_.finish(); }
        Session(const Session&) = delete;
        Session& operator=(const Session&) = delete;

      private:
        AcceptLog& log_;
    };

  private:
    void run();
    // Hands the thread a wake-up when a line was kept.
    void keptIf(bool kept);

    std::mutex mutex;
    std::condition_variable wake;
    RefusalLog refusals;
    bool linesKept = false;
    bool finishing = false;
    std::thread thread;
};

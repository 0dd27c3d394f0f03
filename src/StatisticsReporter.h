// StatisticsReporter writes the server's statistics line to standard output each time the
// process receives SIGUSR1.
//
// The signal handler only writes one byte into a pipe (async-signal-safe, wherever the signal
// lands); a thread of the reporter's own reads the pipe and formats and writes the line, which
// needs allocation and the output lock. The reporter owns the pipe, the thread and the SIGUSR1
// disposition: the destructor stops and joins the thread and leaves SIGUSR1 ignored, since a
// request for statistics while the process winds down must not end it (the default action).
// Only one reporter may exist at a time.
// Thread-safety: construct and destroy it on the main thread; the statistics it reads are safe
// to read beside the client threads.
#pragma once

#include <signal.h>

#include <thread>

#include "ServerStatistics.h"

class StatisticsReporter {
  public:
    // Throws: std::runtime_error when the pipe or the handler cannot be set up.
    explicit StatisticsReporter(const ServerStatistics& statistics);
    ~StatisticsReporter();
    StatisticsReporter(const StatisticsReporter&) = delete;
    StatisticsReporter& operator=(const StatisticsReporter&) = delete;

  private:
    static void onSignal(int signum);
    void startThreadWithoutSignals();
    void run();

    const ServerStatistics& statistics;
    int readEnd = -1;
    int writeEnd = -1;
    std::thread thread;
};

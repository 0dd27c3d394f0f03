// InterruptReport writes the line that a SIGINT or SIGTERM earns ("Interrupt signal (2)
// received.") on behalf of the signal handler.
//
// The handler only notes the signal: one byte into a pipe that never blocks it. A thread of the
// report's own takes the bytes and writes the lines through TraceLog, in their place among the
// other lines. So standard output that is blocked (a full pipe, a stalled terminal or journal)
// holds back the line until it drains, but never the stop that the handler makes. The pipe and
// the thread live until the process ends.
//
// Thread-safety: start and finish are called from the main thread; note from a signal handler on
// any thread.
#pragma once

class InterruptReport {
  public:
    InterruptReport() = delete;

    // Starts the writing thread, which never takes SIGINT or SIGTERM itself. Call once. Until it
    // has run (or when it cannot start) note writes the line itself.
    static void start();

    // Async-signal-safe: has the line for signal signum written, unless finish has begun. Never
    // blocks.
    static void note(int signum);

    // Ends the report: a signal noted from now on gets no line. Returns once the line of every
    // signal noted before has been written (or dropped because nothing reads the output any
    // more), so that a line written after it is the last line of the output.
    static void finish();
};

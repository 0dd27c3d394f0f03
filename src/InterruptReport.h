// InterruptReport writes the line that a SIGINT or SIGTERM earns ("Interrupt signal (2)
// received.") on behalf of the signal handler.
//
// The handler only notes the signal: one byte into a pipe that never blocks it. The main thread
// writes the lines through TraceLog once the server has stopped (finish), after every line of the
// connections accepted before the stop and before "Server stopped.". So standard output that is
// blocked (a full pipe, a stalled terminal or journal) holds back the line until it drains, but
// never the stop that the handler makes. The pipe lives until the process ends.
//
// Thread-safety: start and finish are called from the main thread; note from a signal handler on
// any thread.
#pragma once

class InterruptReport {
  public:
    InterruptReport() = delete;

    // Makes the pipe. Call once. Until it has run (or when it cannot make the pipe) note writes
    // the line itself.
    static void start();

    // Async-signal-safe: has the line for signal signum written, unless finish has begun. Never
    // blocks.
    static void note(int signum);

    // Writes the line of every signal noted so far, and of those that come meanwhile; then ends
    // the report: a signal noted from then on gets no line, so that a line written after finish
    // is the last line of the output. A line whose reader is gone is dropped.
    static void finish();
};

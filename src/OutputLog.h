// OutputLog is the one owner of the bridge's standard output and standard error: every thread
// hands it its lines, and a thread of its own writes them. Handing a line never waits for the
// output. The line is kept in a bounded store (LineStore; kStoreBytes a stream, or for standard
// output kTraceStoreBytes while the trace is on), in the order it was handed, and what does not fit
// is dropped and counted: "Output fell behind: <n> lines were dropped" on its stream, once the
// stream takes lines again. When both streams lead to the same pipe, socket or file (a journal),
// one store keeps their lines in the order they were handed. The writer is the only thread that
// waits for the output, and it waits for each stream apart, writing to a pipe or terminal through
// a non-blocking descriptor of its own and to a socket without blocking: a stream that stalls holds
// up neither the other nor a stop.
//
// Beside the stores are the limits that keep a flood of connections from filling them: refusals
// (RefusalLog) and ended connections (ClientEndLog), each with a few lines a second per source and
// a count of the rest, whose summaries the writer adds when their second is over.
//
// The writer runs for the life of a Session (of the outermost, when sessions nest). Without one,
// the thread that hands a line writes it at once, waiting for the output as long as it takes (the
// lines of a mistyped command line, and the unit tests of the trace). A session that ends writes
// what is kept for at most kFinishTime; what the output has not taken by then is dropped. The
// process's last line (writeLast) closes the output: nothing is written after it.
//
// The state has static storage and is never destroyed: threads that outlive main may still hand
// lines while the process exits. Thread-safety: every function may be called from any thread,
// but not from a signal handler; sessions are made and ended on one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "LineStore.h"

class OutputLog {
  public:
    using Stream = LineStore::Stream;

    OutputLog() = delete;

    static constexpr std::size_t kStoreBytes = 64 * 1024;
    // The trace of the largest transaction: the dumps of a 65,536-word request and of a
    // 131,070-word reply.
    static constexpr std::size_t kTraceStoreBytes = 4 * 1024 * 1024;
    // How long the end of a session waits for the output to take what is kept: well within the
    // 15 s that systemd gives a stop before it kills the process.
    static constexpr std::chrono::milliseconds kFinishTime{2000};

    // Hands text to stream: lines lines, each ending in a newline, kept or dropped together.
    static void write(Stream stream, const std::string& text, std::uint32_t lines = 1);
    // As write; from then on every line is dropped, so that text is the last line of the output.
    static void writeLast(Stream stream, const std::string& text);

    // "Refused connection from <ip>:<port>: <reason>" on standard error, as RefusalLog allows.
    static void refused(const std::string& ip, std::uint16_t port, const std::string& reason);
    // "Error handling client on socket <n>" on standard error, as ClientEndLog allows.
    static void clientEnded(const std::string& ip, int socket);

    // Lines that found no room in a store, or that the end of a session had to drop, since the
    // process started.
    static std::uint64_t droppedLines();

    // Runs the writer for its life, when it is the outermost session; nested ones only count.
    class Session {
      public:
        // forTrace: standard output's store holds kTraceStoreBytes.
        // Throws: std::system_error when the writer cannot be started.
        explicit Session(bool forTrace = false);
        // Writes the summaries still open and every kept line, as far as the output takes them
        // within kFinishTime; drops the rest.
        ~Session();
        Session(const Session&) = delete;
        Session& operator=(const Session&) = delete;
    };
};

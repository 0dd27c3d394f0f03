// TraceLog writes the bridge's output lines: progress and trace lines to standard output, error
// lines to standard error, each line whole and flushed at once.
//
// Client threads write while other threads write too, and the trace pads hexadecimal fields with
// a fill character that is process-wide state (a blank until the first byte dump of the process,
// the digit zero from then on). Lines are therefore formatted into a local buffer and written in
// one piece under a lock of their own; the shared streams never carry a changed number base or a
// pending field width from one line to the next.
//
// Lines go straight to the descriptors with write(2), so no line is lost to a signal that
// interrupts a write, and a line whose reader has gone is dropped (SIGPIPE must be ignored by the
// process, or it ends it).
//
// A thread that must never wait for the output (the accept loop) offers its lines instead: a line
// goes out at once when its stream is free and ready, and is otherwise kept, up to 64 KiB a
// stream, to go out before the next line of that stream, whoever writes it. What finds no room is
// dropped and counted ("Output fell behind: <n> lines were dropped").
//
// Thread-safety: every function may be called from any thread, but not from a signal handler.
#pragma once

#include <cstdint>
#include <string>

class TraceLog {
  public:
    TraceLog() = delete;

    // Writes text and a newline to standard output, whole, waiting while the output is blocked.
    // A prefix held back by holdPrefix on this thread is written in front of it.
    static void writeLine(const std::string& text);

    // Writes text as it is (it ends in a newline) to standard output in one piece, then flushes.
    static void writeBlock(const std::string& text);

    // Writes text and a newline to standard error, then flushes.
    static void writeErrorLine(const std::string& text);

    // Never waits: writes text and a newline to standard output, or to standard error, at once
    // when the stream is free and ready, and keeps the line (or what is left of it) otherwise.
    // Returns: true when something was kept; writeDeferredLines, or the stream's next line,
    // writes it.
    static bool offerLine(const std::string& text);
    static bool offerErrorLine(const std::string& text);
    // Writes every line kept by an offer, waiting while the output is blocked.
    static void writeDeferredLines();

    // Holds text back so that it begins this thread's next line (a label whose value follows).
    static void holdPrefix(const std::string& text);

    // The fill character of padded hexadecimal fields.
    static char fillCharacter();
    // Switches the fill character to '0' for the rest of the process.
    static void fillWithZeros();

    // value in lowercase hexadecimal, right-aligned in width characters of the fill character.
    static std::string hexField(std::uint32_t value, int width);
};

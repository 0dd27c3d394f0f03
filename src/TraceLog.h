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

    // Holds text back so that it begins this thread's next line (a label whose value follows).
    static void holdPrefix(const std::string& text);

    // The fill character of padded hexadecimal fields.
    static char fillCharacter();
    // Switches the fill character to '0' for the rest of the process.
    static void fillWithZeros();

    // value in lowercase hexadecimal, right-aligned in width characters of the fill character.
    static std::string hexField(std::uint32_t value, int width);
};

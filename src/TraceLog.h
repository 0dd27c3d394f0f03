// TraceLog is how the bridge's threads hand their lines to the output: progress and trace lines to
// standard output, error lines to standard error, each line whole. OutputLog owns the two streams
// and writes the lines; handing one never waits for the output.
//
// The trace pads hexadecimal fields with a fill character that is process-wide state (a blank
// until the first byte dump of the process, the digit zero from then on). Lines are formatted
// into a buffer of their own, so the shared streams never carry a changed number base or a pending
// field width from one line to the next.
//
// Thread-safety: every function may be called from any thread, but not from a signal handler.
#pragma once

#include <cstdint>
#include <string>

class TraceLog {
  public:
    TraceLog() = delete;

    // Hands text and a newline to standard output. A prefix held back by holdPrefix on this
    // thread is written in front of it.
    static void writeLine(const std::string& text);

    // Hands text as it is (lines, each ending in a newline) to standard output, all or nothing.
    static void writeBlock(const std::string& text);

    // Hands text and a newline to standard error.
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

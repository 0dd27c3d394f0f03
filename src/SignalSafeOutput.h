// SignalSafeOutput writes a prepared line from a signal handler (or code that a handler may run):
// write(2) alone, no allocation, no lock, so it can interrupt any other output safely.
//
// Stateless: async-signal-safe and thread-safe.
#pragma once

#include <cstddef>

class SignalSafeOutput {
  public:
    SignalSafeOutput() = delete;

    // Writes all length bytes of text to descriptor, going on after an interruption (EINTR) or a
    // write cut short; gives up at any other failure. Keeps errno as it was.
    static void writeAll(int descriptor, const char* text, std::size_t length);
};

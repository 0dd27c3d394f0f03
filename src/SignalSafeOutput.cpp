/*
 * Repeats write until the text is out or a call fails.
 */
#include "SignalSafeOutput.h"

#include <unistd.h>

#include <cerrno>

void SignalSafeOutput::writeAll(int descriptor, const char* text, std::size_t length) {
    const int saved = errno;
    std::size_t written = 0;
    while (written < length) {
        // After 3 of 10 bytes, the next call offers the last 7. A result of 0 ends the loop, which
        // could otherwise spin.
        const ssize_t result = ::write(descriptor, text + written, length - written);
        if (result > 0)
            written += static_cast<std::size_t>(result);
        else if (!(result < 0 && errno == EINTR))
            break;
    }
    errno = saved;
}

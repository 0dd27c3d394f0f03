/*
 * Repeats recv and send from where the last call stopped, since a stream socket may move fewer
 * bytes than asked.
 */
#include "BlockingIo.h"

#include <sys/socket.h>

#include <cerrno>

namespace mbxbench {

bool receiveExact(int fd, char* buffer, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::recv(fd, buffer + got, n - got, 0);
        if (r < 0 && errno == EINTR)
            continue;
        // Zero means the peer closed; bytes already received stay in buffer, and the caller sees
        // only false.
        if (r <= 0)
            return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

bool sendAll(int fd, const char* data, std::size_t n) {
    std::size_t sent = 0;
    while (sent < n) {
        const ssize_t r = ::send(fd, data + sent, n - sent, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        sent += static_cast<std::size_t>(r);
    }
    return true;
}

}  // namespace mbxbench

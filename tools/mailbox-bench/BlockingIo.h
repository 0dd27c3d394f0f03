// Whole-buffer transfers on a blocking socket, for the echo servers that stand in for a bridge.
//
// Both functions restart on EINTR and report the end of the connection (a close, a reset, any
// error) as false, so that an echo loop simply ends. Thread-safety: as the descriptor allows.
#pragma once

#include <cstddef>

namespace mbxbench {

// Receives exactly n bytes into buffer; false when the connection ended first.
bool receiveExact(int fd, char* buffer, std::size_t n);

// Sends all n bytes (never raising SIGPIPE); false when the connection ended first.
bool sendAll(int fd, const char* data, std::size_t n);

}  // namespace mbxbench

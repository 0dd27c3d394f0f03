// BenchConnection is one client TCP connection of the load generator to a target (the bridge or
// the baseline echo server), with TCP_NODELAY set as IPbus client software sets it.
//
// It owns its socket and closes it when destroyed; it moves but never copies. Each send and
// receive is one system call: the caller decides whether to loop or to poll. In blocking mode a
// call gives up after the connection's time-out. Thread-safety: one thread uses a connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "FileDescriptor.h"

namespace mbxbench {

class BenchConnection {
  public:
    // Connects to host:port (an address or a name; the first address that answers wins).
    // Throws: std::runtime_error "Could not connect to H:P: <reason>".
    BenchConnection(const std::string& host, int port, std::chrono::milliseconds timeout);

    BenchConnection(BenchConnection&&) noexcept = default;
    BenchConnection& operator=(BenchConnection&&) noexcept = default;

    // "host:port", for messages.
    const std::string& endpoint() const { return endpoint_; }
    int descriptor() const { return socket_.get(); }

    // Makes send and receive return 0 at once instead of waiting.
    // Throws: std::runtime_error.
    void setNonBlocking();

    // One send of up to n bytes; returns how many went, 0 when the socket would block (or, in
    // blocking mode, the time-out passed). Never raises SIGPIPE.
    // Throws: std::runtime_error "Failed to send to H:P: <reason>".
    std::size_t send(const void* data, std::size_t n);

    // One receive of up to n bytes; returns how many came, 0 when none are there (or, in
    // blocking mode, the time-out passed).
    // Throws: std::runtime_error "H:P closed the connection" when the peer has closed it, or
    // "Failed to receive from H:P: <reason>".
    std::size_t receive(void* buffer, std::size_t n);

  private:
    FileDescriptor socket_;
    std::string endpoint_;
};

}  // namespace mbxbench

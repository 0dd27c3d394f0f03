// DatagramSocket is one connected UDP socket to a target: the bridge's UDP port for a client of
// the load generator, or the target of the relay. Connected, it takes datagrams from that address
// and port only; each socket has a source port of its own, so reopen() is how a client starts a
// session that the target tells apart from the last one.
//
// It owns its socket and closes it when destroyed; it moves but never copies. The socket is
// non-blocking: the caller polls its descriptor. Thread-safety: one thread uses a socket.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "FileDescriptor.h"

namespace mbxbench {

class DatagramSocket {
  public:
    // Resolves host:port (an address or a name; the first address found) and opens a socket to
    // it. Throws: std::runtime_error "Could not reach H:P: <reason>".
    DatagramSocket(const std::string& host, int port);

    DatagramSocket(DatagramSocket&&) noexcept = default;
    DatagramSocket& operator=(DatagramSocket&&) noexcept = default;

    // "host:port", for messages.
    const std::string& endpoint() const { return endpoint_; }
    int descriptor() const { return socket_.get(); }
    // The socket's own port, host order.
    std::uint16_t localPort() const;

    // Closes the socket and opens another to the same address, from a new source port.
    // Throws: std::runtime_error as the constructor.
    void reopen();

    // Sends one datagram of the head bytes followed by the body bytes. Returns false when it did
    // not leave: the send buffer is full, or the target's host said that nothing listens there
    // (a datagram lost, to a client that recovers from loss). Never raises SIGPIPE.
    // Throws: std::runtime_error "Failed to send to H:P: <reason>" for any other error.
    bool send(const void* head, std::size_t headBytes, const void* body = nullptr,
              std::size_t bodyBytes = 0);

    // Receives one datagram into buffer, cut to n bytes; its whole length (above n when it was
    // cut), or nothing when none is waiting (a refusal from the target's host counts as none).
    // Throws: std::runtime_error "Failed to receive from H:P: <reason>".
    std::optional<std::size_t> receive(void* buffer, std::size_t n);

  private:
    void open();

    FileDescriptor socket_;
    std::string endpoint_;
    sockaddr_storage address_{};
    socklen_t addressLength_ = 0;
};

}  // namespace mbxbench

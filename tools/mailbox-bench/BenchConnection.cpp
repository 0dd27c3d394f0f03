/*
 * Opens a TCP connection to a host and port and moves bytes over it, reporting failures as
 * std::runtime_error with the endpoint in the message. The constructor resolves the host, tries
 * its addresses in the resolver's order and keeps the first socket that connects. That socket
 * starts out blocking with time-outs, until setNonBlocking switches it over. Sending and receiving
 * may move fewer bytes than asked, so the caller keeps track of what remains.
 */
#include "BenchConnection.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <memory>
#include <stdexcept>

#include "SystemError.h"

namespace mbxbench {
namespace {

using AddressList = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

AddressList resolve(const std::string& host, int port, const std::string& endpoint) {
    addrinfo hints{};  // zero family: IPv4 and IPv6 alike
    // Without a socket type the resolver could list the same address again for datagram and raw
    // sockets.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0)
        throw std::runtime_error("Could not connect to " + endpoint + ": " + ::gai_strerror(rc));
    return AddressList(found, &::freeaddrinfo);
}

// Splits into whole seconds and the rest in microseconds: 2500 ms gives 2 s and 500000 us. Zero
// gives a zero timeval, which the socket options take as no time-out at all.
timeval toTimeval(std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    return tv;
}

// The send and receive time-outs bound connect too (Linux applies the send one to it).
void setTimeouts(int fd, std::chrono::milliseconds timeout) {
    const timeval tv = toTimeval(timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Each request must leave at once in its own segment, as it does from IPbus client software;
// Nagle's algorithm would hold a small request back behind an unacknowledged one.
void setNoDelay(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Returns "" on success, else the whole message saying why this address failed.
std::string tryConnect(const addrinfo& address, const std::string& endpoint,
                       std::chrono::milliseconds timeout, FileDescriptor& socket) {
    const std::string what = "Could not connect to " + endpoint;
    socket.reset(::socket(address.ai_family, address.ai_socktype, address.ai_protocol));
    if (!socket.valid())
        return errnoMessage(what);
    // Must come before connect, which would otherwise wait as long as the kernel likes.
    setTimeouts(socket.get(), timeout);
    setNoDelay(socket.get());
    if (::connect(socket.get(), address.ai_addr, address.ai_addrlen) == 0)
        return "";
    // Saved first, because closing the socket may overwrite errno.
    const int err = errno;
    socket.reset();
    // On a blocking socket, EINPROGRESS means that the send time-out ran out during connect.
    if (err == EINPROGRESS || err == EAGAIN)
        return what + ": no answer within " + std::to_string(timeout.count()) + " ms";
    return errnoMessage(what, err);
}

}  // namespace

BenchConnection::BenchConnection(const std::string& host, int port,
                                 std::chrono::milliseconds timeout)
    : endpoint_(host + ":" + std::to_string(port)) {
    const AddressList addresses = resolve(host, port, endpoint_);
    std::string failure = "Could not connect to " + endpoint_ + ": no address";
    for (const addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
        // A later failure replaces an earlier one, so the exception tells why the last address
        // failed.
        failure = tryConnect(*a, endpoint_, timeout, socket_);
        if (failure.empty())
            return;
    }
    throw std::runtime_error(failure);
}

void BenchConnection::setNonBlocking() {
    const int flags = ::fcntl(socket_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(socket_.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        const int err = errno;
        throw std::runtime_error(
            errnoMessage("Failed to make the socket to " + endpoint_ + " non-blocking", err));
    }
}

// Returns how many bytes the kernel took, possibly fewer than n, or 0 when it can take none now.
std::size_t BenchConnection::send(const void* data, std::size_t n) {
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE that would end the process.
        const ssize_t sent = ::send(socket_.get(), data, n, MSG_NOSIGNAL);
        if (sent >= 0)
            return static_cast<std::size_t>(sent);
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK)
            return 0;
        if (err != EINTR)
            throw std::runtime_error(errnoMessage("Failed to send to " + endpoint_, err));
    }
}

std::size_t BenchConnection::receive(void* buffer, std::size_t n) {
    for (;;) {
        const ssize_t got = ::recv(socket_.get(), buffer, n, 0);
        if (got > 0)
            return static_cast<std::size_t>(got);
        // End of stream throws, which leaves a return of 0 to mean only that no data has come yet.
        // n must be above 0, since an empty read also yields 0 here.
        if (got == 0)
            throw std::runtime_error(endpoint_ + " closed the connection");
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK)
            return 0;
        if (err != EINTR)
            throw std::runtime_error(errnoMessage("Failed to receive from " + endpoint_, err));
    }
}

}  // namespace mbxbench

#include "DatagramSocket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "SystemError.h"

namespace mbxbench {
namespace {

using AddressList = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

// Room for 16 replies in flight of the largest packets, so that a burst is not lost in the
// socket; the kernel caps it at net.core.rmem_max.
constexpr int kReceiveBufferBytes = 4 << 20;

// A refused or full send is a datagram lost: the client recovers from it as from any loss.
bool isLoss(int err) {
    return err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS || err == ECONNREFUSED;
}

}  // namespace

DatagramSocket::DatagramSocket(const std::string& host, int port)
    : endpoint_(host + ":" + std::to_string(port)) {
    addrinfo hints{};  // zero family: IPv4 and IPv6 alike
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0)
        throw std::runtime_error("Could not reach " + endpoint_ + ": " + ::gai_strerror(rc));
    const AddressList addresses(found, &::freeaddrinfo);
    std::memcpy(&address_, found->ai_addr, found->ai_addrlen);
    addressLength_ = found->ai_addrlen;
    open();
}

void DatagramSocket::open() {
    const std::string what = "Could not reach " + endpoint_;
    const int fd = ::socket(address_.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error(errnoMessage(what));
    socket_.reset(fd);
    const int bytes = kReceiveBufferBytes;
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    if (::connect(socket_.get(), reinterpret_cast<const sockaddr*>(&address_), addressLength_) != 0)
        throw std::runtime_error(errnoMessage(what));
}

void DatagramSocket::reopen() {
    // The old socket goes first: its port may then be given to the new one, but a port the
    // kernel hands out is chosen at random, so two sessions in a row differ all but always.
    socket_.reset();
    open();
}

std::uint16_t DatagramSocket::localPort() const {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return 0;
    if (local.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
}

bool DatagramSocket::send(const void* head, std::size_t headBytes, const void* body,
                          std::size_t bodyBytes) {
    iovec parts[2] = {{const_cast<void*>(head), headBytes}, {const_cast<void*>(body), bodyBytes}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = bodyBytes > 0 ? 2 : 1;
    for (;;) {
        if (::sendmsg(socket_.get(), &message, MSG_NOSIGNAL) >= 0)
            return true;
        const int err = errno;
        if (isLoss(err))
            return false;
        if (err != EINTR)
            throw std::runtime_error(errnoMessage("Failed to send to " + endpoint_, err));
    }
}

std::optional<std::size_t> DatagramSocket::receive(void* buffer, std::size_t n) {
    for (;;) {
        const ssize_t got = ::recv(socket_.get(), buffer, n, MSG_TRUNC);
        if (got >= 0)
            return static_cast<std::size_t>(got);
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK || err == ECONNREFUSED)
            return std::nullopt;
        if (err != EINTR)
            throw std::runtime_error(errnoMessage("Failed to receive from " + endpoint_, err));
    }
}

}  // namespace mbxbench

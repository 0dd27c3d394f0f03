/*
 * Accepts TCP connections on one thread and echoes their frames on one thread each. The accept
 * loop adds a list node per client under mutex_ and first reaps the nodes whose threads have set
 * their finished flag. Stopping runs in a fixed order: the flag, the listener, the accept thread,
 * then the connections, so that the list can't grow while it is being emptied.
 */
#include "FrameEchoServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "BlockingIo.h"
#include "Framing.h"
#include "SystemError.h"

namespace mbxbench {
namespace {

sockaddr_in ipv4Address(const std::string& host, int port, const std::string& what) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // inet_pton takes dotted-decimal text only, so a host name such as localhost ends here too.
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
        throw std::runtime_error(what + ": not an IPv4 address");
    return address;
}

// Spins rather than sleeps: a sleeping server would add a wake-up of its own to the figure.
void holdFor(std::chrono::microseconds hold) {
    if (hold.count() == 0)
        return;
    const auto until = std::chrono::steady_clock::now() + hold;
    while (std::chrono::steady_clock::now() < until) {
    }
}

}  // namespace

FrameEchoServer::FrameEchoServer(const std::string& host, int port, std::chrono::microseconds hold)
    : hold_(hold) {
    const std::string what = "Could not listen on " + host + ":" + std::to_string(port);
    sockaddr_in address = ipv4Address(host, port, what);
    listener_.reset(::socket(AF_INET, SOCK_STREAM, 0));
    if (!listener_.valid())
        throw std::runtime_error(errnoMessage(what));
    const int on = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error(errnoMessage(what));
    if (::listen(listener_.get(), SOMAXCONN) != 0)
        throw std::runtime_error(errnoMessage(what));
    // Reads the bound address back, because with port 0 the kernel has just chosen the port.
    socklen_t length = sizeof address;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, when the listener and port_ are set; a throw above leaves no thread to join.
    acceptThread_ = std::thread(&FrameEchoServer::acceptLoop, this);
}

FrameEchoServer::~FrameEchoServer() {
    stop();
}

void FrameEchoServer::stop() {
    // Only the first caller gets past the exchange, so the threads are joined once even when the
    // destructor follows an explicit stop().
    if (stopping_.exchange(true))
        return;
    // Wakes the accept thread out of accept(). It is joined before mutex_ is taken, because
    // startConnection() needs that mutex and joining under it could deadlock.
    listener_.shutdown();
    if (acceptThread_.joinable())
        acceptThread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    for (Connection& connection : connections_)
        connection.socket.shutdown();
    for (Connection& connection : connections_)
        connection.thread.join();
    connections_.clear();
}

void FrameEchoServer::acceptLoop() {
    while (!stopping_.load()) {
        const int fd = ::accept(listener_.get(), nullptr, nullptr);
        if (fd >= 0) {
            startConnection(fd);
        } else if (errno != EINTR && errno != ECONNABORTED) {
            return;  // the listener was shut down, or is unusable
        }
    }
}

void FrameEchoServer::startConnection(int descriptor) {
    FileDescriptor socket(descriptor);
    const int on = 1;
    ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked under mutex_, so a client accepted while stop() runs gets no thread.
    if (stopping_.load())
        return;
    joinFinished();
    Connection& connection = connections_.emplace_back();
    connection.socket = std::move(socket);
    // The thread keeps a reference to the list node, which stays valid until the node is erased
    // after a join.
    connection.thread = std::thread(&FrameEchoServer::serve, std::ref(connection), hold_);
}

// Requires: mutex_ held. Keeps the list as short as the live connections, for long --serve runs.
void FrameEchoServer::joinFinished() {
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (!it->finished.load()) {
            ++it;
            continue;
        }
        it->thread.join();
        it = connections_.erase(it);
    }
}

void FrameEchoServer::serve(Connection& connection, std::chrono::microseconds hold) {
    // Count and payload land next to each other, so the received frame goes back unchanged.
    std::vector<std::uint32_t> frame(1 + Framing::kMaxRequestWords);
    char* bytes = reinterpret_cast<char*>(frame.data());
    const int fd = connection.socket.get();
    while (receiveExact(fd, bytes, 4)) {
        const std::uint32_t count = Framing::byteCount(frame[0]);
        // The limit is tested before reading because the buffer holds no more. A count of 0
        // passes, and the four count bytes alone go back.
        if (count > Framing::kMaxRequestBytes || !receiveExact(fd, bytes + 4, count))
            break;
        holdFor(hold);
        if (!sendAll(fd, bytes, 4 + static_cast<std::size_t>(count)))
            break;
    }
    // Tells the client at once, rather than when the connection is reaped, that no reply comes.
    connection.socket.shutdown();
    // Set last: from here on joinFinished() may join this thread and erase the connection.
    connection.finished.store(true);
}

}  // namespace mbxbench

/*
 * Listens on a free loopback port and echoes frames, each a big-endian byte count followed by that
 * many bytes, until the chosen request number comes up. The constructor binds and then starts the
 * thread in acceptLoop, which hands one connection at a time to serve; serve reads a frame and
 * lets answer send it back or spoil it. A false result from answer ends the connection. The
 * atomics stopping_ and connection_ are shared with stop, which shuts the sockets down to wake
 * blocked calls before it joins.
 */
#include "FaultyEchoServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "BlockingIo.h"

namespace benchtest {
namespace {

using mbxbench::receiveExact;
using mbxbench::sendAll;

constexpr std::uint32_t kMaxBytes = 262144;

}  // namespace

FaultyEchoServer::FaultyEchoServer(Fault fault, std::uint64_t faultyRequest,
                                   std::chrono::milliseconds replyDelay)
    : fault_(fault), faultyRequest_(faultyRequest), replyDelay_(replyDelay) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port 0 lets the system choose, so getsockname must follow bind to learn the real port. The
    // thread starts last, when the listener and port are set.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("FaultyEchoServer: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread(&FaultyEchoServer::acceptLoop, this);
}

FaultyEchoServer::~FaultyEchoServer() {
    stop();
    ::close(listener_);
}

void FaultyEchoServer::stop() {
    // The exchange lets a second call, such as the destructor's after an explicit stop, return
    // without joining twice.
    if (stopping_.exchange(true))
        return;
    ::shutdown(listener_, SHUT_RDWR);
    const int fd = connection_.load();
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
    thread_.join();
}

void FaultyEchoServer::acceptLoop() {
    while (!stopping_.load()) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0)
            return;
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // The descriptor is published before stopping_ is read, while stop sets stopping_ before
        // it reads the descriptor. Whichever comes first, at least one side notices the other, so
        // serve cannot block on a connection that stop missed.
        connection_.store(fd);
        if (!stopping_.load())
            serve(fd);
        connection_.store(-1);
        ::close(fd);
    }
}

void FaultyEchoServer::serve(int fd) {
    // Holds the count, the largest body and one spare word, which LongReply fills even after a
    // body of 262144 bytes.
    std::vector<std::uint32_t> frame(2 + kMaxBytes / 4);
    char* bytes = reinterpret_cast<char*>(frame.data());
    for (std::uint64_t number = 1; receiveExact(fd, bytes, 4); ++number) {
        const std::uint32_t count = ntohl(frame[0]);
        // The count is checked before the body is read, because the buffer has a fixed size.
        if (count > kMaxBytes || !receiveExact(fd, bytes + 4, count))
            return;
        if (!answer(fd, number, frame.data(), count))
            return;
    }
}

// Returns false when the connection is to end.
bool FaultyEchoServer::answer(int fd, std::uint64_t number, std::uint32_t* frame,
                              std::uint32_t count) {
    char* bytes = reinterpret_cast<char*>(frame);
    std::this_thread::sleep_for(replyDelay_);
    if (number != faultyRequest_ || fault_ == Fault::None)
        return sendAll(fd, bytes, 4 + count);
    switch (fault_) {
        case Fault::FlipWord:
            // The count is word 0 of the buffer, so the body starts at index 1; a 32-byte body has
            // its word 4 changed, at index 5.
            frame[1 + (count / 4) / 2] ^= 0x00010000u;
            return sendAll(fd, bytes, 4 + count);
        case Fault::ShortReply:
            frame[0] = htonl(count - 4);
            return sendAll(fd, bytes, count);
        case Fault::LongReply:
            frame[0] = htonl(count + 4);
            frame[1 + count / 4] = 0x12345678u;
            return sendAll(fd, bytes, 8 + count);
        case Fault::Silent:
            // Keeps reading and discarding so that a pipelining client can go on sending; the loop
            // ends when the client closes or stop shuts the socket.
            while (!stopping_.load() && receiveExact(fd, bytes, 4)) {
            }
            return false;
        // Close ends up here: the connection is dropped without a reply.
        default:
            return false;
    }
}

}  // namespace benchtest

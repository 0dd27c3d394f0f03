#include "TCPSocket.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "SignalSafeOutput.h"
#include "SystemError.h"

namespace {

[[noreturn]] void throwErrno(const char* what) {
    const int err = errno;
    throw SocketError(errnoMessage(what, err), err);
}

// Writes "Failed to close socket: <error text>" with nothing but a stack buffer and write(2):
// closeSocket runs inside the SIGINT handler too.
void reportCloseFailure(int err) {
    static const char kPrefix[] = "Failed to close socket: ";
    char text[256];
    std::size_t length = sizeof kPrefix - 1;
    std::memcpy(text, kPrefix, length);
    const char* reason = strerrordesc_np(err);
    if (reason == nullptr)
        reason = "Unknown error";
    for (; *reason != '\0' && length < sizeof text - 1; ++reason)
        text[length++] = *reason;
    text[length++] = '\n';
    SignalSafeOutput::writeAll(STDERR_FILENO, text, length);
}

}  // namespace

TCPSocket::TCPSocket(int fd) : descriptor(fd) {}

TCPSocket::~TCPSocket() {
    closeSocket();
}

void TCPSocket::setAddress(const std::string& text, int port) {
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (text.empty())
        return;
    if (::inet_pton(AF_INET, text.c_str(), &address.sin_addr) <= 0) {
        throw std::runtime_error("Invalid address/Address not supported.");
    }
}

void TCPSocket::create() {
    if (descriptor.load() != -1)
        throw std::runtime_error("Socket already created");
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        throwErrno("Failed to create socket");
    descriptor.store(fd);
}

void TCPSocket::setReuseAddress() {
    const int on = 1;
    if (::setsockopt(descriptor.load(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        throwErrno("Failed to set SO_REUSEADDR");
    }
}

void TCPSocket::setNoDelay() {
    const int on = 1;
    if (::setsockopt(descriptor.load(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
        throwErrno("Failed to set TCP_NODELAY");
    }
}

void TCPSocket::setBufferSizes(int sendBytes, int receiveBytes) {
    const int fd = descriptor.load();
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBytes, sizeof sendBytes) != 0)
        throwErrno("Failed to set SO_SNDBUF");
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBytes, sizeof receiveBytes) != 0)
        throwErrno("Failed to set SO_RCVBUF");
}

void TCPSocket::setSendTimeout(std::chrono::milliseconds timeout) {
    sendStallLimit = timeout;
}

void TCPSocket::setKeepAlive(std::chrono::seconds idle, std::chrono::seconds interval, int count) {
    const int fd = descriptor.load();
    const int on = 1;
    const auto idleSeconds = static_cast<int>(idle.count());
    const auto intervalSeconds = static_cast<int>(interval.count());
    // Without a user time-out a peer that vanished with a reply unacknowledged is retried for
    // some 15 minutes, during which keepalive does not probe.
    const auto userTimeoutMs =
        static_cast<unsigned>(std::chrono::milliseconds(idle + count * interval).count());
    if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
        throwErrno("Failed to set SO_KEEPALIVE");
    if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds) != 0)
        throwErrno("Failed to set TCP_KEEPIDLE");
    if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds) != 0)
        throwErrno("Failed to set TCP_KEEPINTVL");
    if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0)
        throwErrno("Failed to set TCP_KEEPCNT");
    if (::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs) != 0)
        throwErrno("Failed to set TCP_USER_TIMEOUT");
}

void TCPSocket::bindSocket() {
    if (::bind(descriptor.load(), reinterpret_cast<const sockaddr*>(&address), sizeof address) <
        0) {
        throwErrno("Failed to bind socket");
    }
}

void TCPSocket::listenSocket(int backlog) {
    if (::listen(descriptor.load(), backlog) < 0)
        throwErrno("Failed to listen on socket");
}

void TCPSocket::connectSocket() {
    if (::connect(descriptor.load(), reinterpret_cast<const sockaddr*>(&address), sizeof address) <
        0) {
        throwErrno("Connection to server failed");
    }
}

ClientInfo TCPSocket::acceptClient() {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept(descriptor.load(), reinterpret_cast<sockaddr*>(&peer), &length);
    if (fd == -1)
        throwErrno("Failed to accept client");
    TCPSocket connection(fd);  // closes the connection if the peer cannot be described
    auto [ip, port] = peerEndpoint(peer);
    ClientInfo info;
    info.descriptor = connection.descriptor.exchange(-1);
    info.ip = std::move(ip);
    info.port = port;
    return info;
}

std::pair<std::string, std::uint16_t> TCPSocket::peerEndpoint(const sockaddr_in& peer) {
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text) == nullptr) {
        throwErrno("Failed to convert IP address");
    }
    return {text, ntohs(peer.sin_port)};
}

void TCPSocket::sendAll(const std::string& bytes, const std::function<void()>& beforeWaiting) {
    const int fd = descriptor.load();
    // With a stall limit, every send returns at once and the wait for room is a poll that starts
    // afresh after each byte moved: the limit then bounds the time without progress, however long
    // the whole send takes. (SO_SNDTIMEO bounds each call instead, so a call that moved a little
    // and then stalled could wait up to twice the limit.)
    const int flags = MSG_NOSIGNAL | (sendStallLimit.count() > 0 ? MSG_DONTWAIT : 0);
    SendProgress progress{Clock::now(), -1};
    std::size_t sent = 0;
    bool waited = false;
    while (sent < bytes.size()) {
        const ssize_t result = ::send(fd, bytes.data() + sent, bytes.size() - sent, flags);
        if (result < 0 && errno == EINTR)
            continue;
        if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && (flags & MSG_DONTWAIT)) {
            if (beforeWaiting && !waited)
                beforeWaiting();
            waited = true;
            waitForRoom(fd, progress);
            continue;
        }
        if (result < 0)
            throwErrno("Failed to send data");
        if (result == 0) {
            throw std::runtime_error("Failed to send all data missing: " +
                                     std::to_string(bytes.size() - sent));
        }
        sent += static_cast<std::size_t>(result);
        progress = {Clock::now(), -1};
    }
}

namespace {

// Bytes in the socket's send queue, not yet sent or not yet acknowledged; -1 when the socket does
// not tell.
int queuedBytes(int fd) {
    int queued = 0;
    return ::ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

}  // namespace

void TCPSocket::waitForRoom(int fd, SendProgress& progress) const {
    // The socket reports room only once about a third of its buffer is free, which a client that
    // reads slowly but steadily may take longer than the limit to make: every byte that leaves
    // the queue is progress too, and is looked for between the polls.
    const auto slice = std::max(sendStallLimit / 20, std::chrono::milliseconds(1));
    if (progress.queued < 0)
        progress.queued = queuedBytes(fd);
    for (;;) {
        const auto left = sendStallLimit - std::chrono::duration_cast<std::chrono::milliseconds>(
                                               Clock::now() - progress.last);
        if (left.count() <= 0) {
            errno = ETIMEDOUT;
            throwErrno("Failed to send data");
        }
        pollfd watch{fd, POLLOUT, 0};
        const int ready = ::poll(&watch, 1, static_cast<int>(std::min(left, slice).count()));
        if (ready < 0 && errno != EINTR)
            throwErrno("Failed to send data");
        // Room, an error or a hang-up: the next send says which.
        if (ready > 0)
            return;
        const int queued = queuedBytes(fd);
        if (queued >= 0 && queued < progress.queued)
            progress.last = Clock::now();
        progress.queued = queued;
    }
}

bool TCPSocket::readableWithin(std::chrono::milliseconds timeout) const {
    pollfd readable{descriptor.load(), POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&readable, 1, static_cast<int>(timeout.count()));
        if (ready >= 0 || errno != EINTR)
            return ready > 0;
    }
}

void TCPSocket::receiveExact(void* buffer, std::size_t n) {
    receiveBefore(buffer, n, nullptr, n);
}

void TCPSocket::waitReadable(int fd, const Clock::time_point& deadline) const {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd readable{fd, POLLIN, 0};
        const int ready =
            left.count() > 0 ? ::poll(&readable, 1, static_cast<int>(left.count())) : 0;
        if (ready > 0)
            return;
        if (ready == 0) {
            throw std::runtime_error("Frame not finished within " +
                                     std::to_string(frameFinishTime.count()) + " ms");
        }
        if (errno != EINTR)
            throwErrno("Failed to receive data");
    }
}

std::size_t TCPSocket::receiveBefore(void* buffer, std::size_t n, const Clock::time_point* deadline,
                                     std::size_t atLeast) {
    // Nothing can arrive for an empty read; a frame reader that asks for none has lost its way.
    if (n == 0)
        throw std::runtime_error("The connection has been closed by the peer.");
    const int fd = descriptor.load();
    auto* bytes = static_cast<char*>(buffer);
    // With a deadline, what has arrived is taken without waiting, and only a read that would
    // block waits, for no longer than the deadline: a frame that arrives whole costs no more
    // system calls than without one.
    const int flags = deadline != nullptr ? MSG_DONTWAIT : 0;
    std::size_t received = 0;
    while (received < atLeast) {
        const ssize_t result = ::recv(fd, bytes + received, n - received, flags);
        if (result < 0 && errno == EINTR)
            continue;
        if (result < 0 && deadline != nullptr && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            waitReadable(fd, *deadline);
            continue;
        }
        if (result < 0)
            throwErrno("Failed to receive data");
        if (result == 0 && received == 0 && deadline == nullptr)
            throw ConnectionClosed();
        if (result == 0) {
            throw std::runtime_error(received == 0 ? "The connection has been closed by the peer."
                                                   : "Fewer bytes than expected");
        }
        received += static_cast<std::size_t>(result);
    }
    return received;
}

std::string TCPSocket::receiveExact(std::uint64_t n) {
    // A count from the network: refuse what no frame may hold before allocating for it.
    if (n > kMaxFrameBytes) {
        throw std::runtime_error("Refusing to receive " + std::to_string(n) + " bytes");
    }
    std::string bytes(static_cast<std::size_t>(n), '\0');
    receiveExact(bytes.data(), bytes.size());
    return bytes;
}

void TCPSocket::receivePacket(std::vector<std::uint32_t>& words) {
    receiveFrame(words, nullptr);
}

void TCPSocket::receivePacket(std::vector<std::uint32_t>& words, FrameBudget::Share& share) {
    // Storage the caller gave up since the last frame goes back to the budget.
    share.resize(chargeFor(words.capacity()));
    receiveFrame(words, &share);
}

void TCPSocket::growWithin(FrameBudget::Share& share, std::vector<std::uint32_t>& words,
                           std::size_t room, std::uint32_t count) {
    // The old storage lives on until its words are in the new: both count while they do.
    if (!share.resize(chargeFor(words.capacity()) + chargeFor(room))) {
        throw std::runtime_error("Frame of " + std::to_string(count) +
                                 " bytes does not fit the memory left for requests");
    }
    words.reserve(room);
    share.resize(chargeFor(words.capacity()));
}

std::uint64_t TCPSocket::chargeFor(std::size_t capacity) {
    return capacity > kFirstReceiveWords ? 4 * std::uint64_t{capacity - kFirstReceiveWords} : 0;
}

void TCPSocket::receiveFrame(std::vector<std::uint32_t>& words, FrameBudget::Share* share) {
    unsigned char prefix[4];
    // Between frames a client may stay silent as long as it likes; once a frame has begun, the
    // rest of it must follow within frameFinishTime.
    const std::size_t begun = receiveBefore(prefix, sizeof prefix, nullptr, 1);
    const Clock::time_point finishBy = Clock::now() + frameFinishTime;
    if (begun < sizeof prefix)
        receiveBefore(prefix + begun, sizeof prefix - begun, &finishBy, sizeof prefix - begun);
    const std::uint32_t count = Framing::readCount(prefix);
    if (count < 4) {
        throw std::runtime_error("Frame of " + std::to_string(count) + " bytes holds no word");
    }
    if (count > kMaxFrameBytes) {
        throw std::runtime_error("Frame of " + std::to_string(count) + " bytes exceeds " +
                                 std::to_string(kMaxFrameBytes));
    }
    receivePayload(words, count, finishBy, share);
}

void TCPSocket::receivePayload(std::vector<std::uint32_t>& words, std::uint32_t count,
                               const Clock::time_point& finishBy, FrameBudget::Share* share) {
    // Storage grows with the bytes that have arrived, not with the count a peer announces: a
    // connection that sends a count and nothing more must not cost a whole frame. A buffer kept
    // from an earlier frame of this size is used at once. Cleared first: growing a vector that
    // still holds the last frame would copy it.
    words.clear();
    // Room for a partial last word too: all count bytes leave the stream, whole words remain.
    const std::size_t wordsNeeded = (count + 3u) / 4u;
    std::size_t room = std::min(wordsNeeded, std::max(words.capacity(), kFirstReceiveWords));
    std::size_t received = 0;
    for (;;) {
        if (share && room > words.capacity())
            growWithin(*share, words, room, count);
        words.resize(room);
        const std::size_t wanted = std::min<std::size_t>(count, 4 * room) - received;
        receiveBefore(reinterpret_cast<char*>(words.data()) + received, wanted, &finishBy, wanted);
        received += wanted;
        if (received == count)
            break;
        room = std::min(wordsNeeded, 2 * room);
    }
    words.resize(count / 4u);
}

std::vector<std::uint32_t> TCPSocket::receivePacket() {
    std::vector<std::uint32_t> words;
    receivePacket(words);
    return words;
}

bool TCPSocket::peerHasGone() const {
    // POLLHUP comes with a reset or with both directions shut; a FIN alone (the client shut its
    // sending side, or closed altogether: the two look alike until a reply reaches it) sets
    // neither.
    pollfd watch{descriptor.load(), POLLIN, 0};
    return ::poll(&watch, 1, 0) == 1 && (watch.revents & (POLLERR | POLLHUP)) != 0;
}

void TCPSocket::shutdownSocket() {
    const int fd = descriptor.load();
    if (fd != -1)
        ::shutdown(fd, SHUT_RDWR);
}

void TCPSocket::closeSocket() {
    const int fd = descriptor.exchange(-1);
    if (fd == -1)
        return;
    if (::close(fd) != 0)
        reportCloseFailure(errno);
}

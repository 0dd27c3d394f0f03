#include "UdpClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "IpbusHeaders.h"
#include "SystemError.h"

namespace testsupport {
namespace {

constexpr std::uint32_t kRead = 0;
constexpr std::uint32_t kWrite = 1;
constexpr std::uint32_t kAdd = 5;
constexpr std::uint32_t kSuccess = 0;

std::uint32_t inOrder(std::uint32_t word, ByteOrder order) {
    return order == ByteOrder::host ? word : __builtin_bswap32(word);
}

sockaddr_in loopback(const std::string& address, int port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1)
        throw std::runtime_error("not an IPv4 address: " + address);
    return to;
}

}  // namespace

std::string wireBytes(const Words& words, ByteOrder order) {
    std::string bytes(4 * words.size(), '\0');
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::uint32_t word = inOrder(words[i], order);
        std::memcpy(&bytes[4 * i], &word, sizeof word);
    }
    return bytes;
}

std::optional<Words> wordsOf(const std::string& bytes, ByteOrder order) {
    if (bytes.size() % 4 != 0)
        return std::nullopt;
    Words words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    for (std::uint32_t& word : words)
        word = inOrder(word, order);
    return words;
}

Words controlPacket(std::uint16_t id, const Words& transactions) {
    Words packet{IpbusHeaders::packetHeader(id)};
    packet.insert(packet.end(), transactions.begin(), transactions.end());
    return packet;
}

Words statusPacket() {
    Words packet(16, 0);
    packet[0] = IpbusHeaders::packetHeader(0, 1);
    return packet;
}

Words resendPacket(std::uint16_t id) {
    return {IpbusHeaders::packetHeader(id, 2)};
}

Words readTransaction(std::uint32_t address, std::uint32_t count) {
    return {IpbusHeaders::transactionHeader(0, count, kRead), address};
}

Words writeTransaction(std::uint32_t address, const Words& data) {
    Words words{IpbusHeaders::transactionHeader(0, static_cast<std::uint32_t>(data.size()), kWrite),
                address};
    words.insert(words.end(), data.begin(), data.end());
    return words;
}

Words addTransaction(std::uint32_t address, std::uint32_t addend) {
    return {IpbusHeaders::transactionHeader(0, 1, kAdd), address, addend};
}

Words readReply(std::uint16_t id, const Words& values) {
    Words reply{IpbusHeaders::packetHeader(id),
                IpbusHeaders::transactionHeader(0, static_cast<std::uint32_t>(values.size()), kRead,
                                                kSuccess)};
    reply.insert(reply.end(), values.begin(), values.end());
    return reply;
}

UdpClient::UdpClient(const std::string& from) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        throw std::runtime_error(errnoMessage("UDP socket"));
    // Room for the replies of many packets on the way, as the kernel allows.
    const int room = 1 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    const sockaddr_in local = loopback(from, 0);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        const std::string message = errnoMessage("bind to " + from);
        ::close(fd_);
        throw std::runtime_error(message);
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length);
    localPort_ = ntohs(bound.sin_port);
}

UdpClient::~UdpClient() {
    ::close(fd_);
}

bool UdpClient::sendBytes(int port, const std::string& bytes, const std::string& to) {
    const sockaddr_in target = loopback(to, port);
    for (;;) {
        const ssize_t sent = ::sendto(fd_, bytes.data(), bytes.size(), 0,
                                      reinterpret_cast<const sockaddr*>(&target), sizeof target);
        if (sent < 0 && errno == EINTR)
            continue;
        return sent == static_cast<ssize_t>(bytes.size());
    }
}

bool UdpClient::send(int port, const Words& words, ByteOrder order, const std::string& to) {
    return sendBytes(port, wireBytes(words, order), to);
}

std::optional<std::string> UdpClient::receiveBytes(milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string bytes(65536, '\0');
    for (;;) {
        const auto left =
            std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{fd_, POLLIN, 0};
        const int ready =
            ::poll(&readable, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::nullopt;
        const ssize_t size = ::recv(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT);
        if (size < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (size < 0)
            return std::nullopt;
        bytes.resize(static_cast<std::size_t>(size));
        return bytes;
    }
}

std::optional<Words> UdpClient::receive(milliseconds timeout, ByteOrder order) {
    const auto bytes = receiveBytes(timeout);
    if (!bytes)
        return std::nullopt;
    return wordsOf(*bytes, order);
}

std::optional<Words> UdpClient::exchange(int port, const Words& request, milliseconds timeout,
                                         ByteOrder order) {
    if (!send(port, request, order))
        return std::nullopt;
    return receive(timeout, order);
}

}  // namespace testsupport

#include "UdpRelay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "SystemError.h"

namespace mbxbench {
namespace {

constexpr std::size_t kDatagramBytes = 65536;
constexpr int kListenerBufferBytes = 4 << 20;
// Sets the replies' fates apart from the requests', drawn from the same seed.
constexpr std::uint64_t kReplySeedMask = 0x9e3779b97f4a7c15ULL;

std::uint64_t keyOf(const sockaddr_in& address) {
    return (std::uint64_t{address.sin_addr.s_addr} << 16) | address.sin_port;
}

FileDescriptor listenOn(const std::string& host, int port) {
    const std::string what = "Could not listen on " + host + ":" + std::to_string(port);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
        throw std::runtime_error(what + ": not an IPv4 address");
    FileDescriptor socket(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket.valid())
        throw std::runtime_error(errnoMessage(what));
    const int bytes = kListenerBufferBytes;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error(errnoMessage(what));
    return socket;
}

int portOf(const FileDescriptor& socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

std::string describe(const char* way, const UdpRelay::Counts& c) {
    return std::string(way) + ": " + std::to_string(c.datagrams) + " datagrams, " +
           std::to_string(c.dropped) + " dropped, " + std::to_string(c.duplicated) +
           " duplicated, " + std::to_string(c.reordered) + " reordered";
}

}  // namespace

UdpRelay::Counts UdpRelay::Direction::snapshot() const {
    return {datagrams.load(), dropped.load(), duplicated.load(), reordered.load()};
}

UdpRelay::UdpRelay(const std::string& host, int port, const std::string& targetHost, int targetPort,
                   const RelayShares& shares, std::uint64_t seed)
    : listener_(listenOn(host, port)),
      port_(portOf(listener_)),
      targetHost_(targetHost),
      targetPort_(targetPort),
      toTarget_(shares, seed),
      toClients_(shares, seed ^ kReplySeedMask),
      buffer_(kDatagramBytes) {
    // Resolved once now, so that a name that does not resolve fails the start, not a datagram.
    const DatagramSocket probe(targetHost_, targetPort_);
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error(errnoMessage("Could not start the relay: pipe"));
    wakeRead_.reset(pipeEnds[0]);
    wakeWrite_.reset(pipeEnds[1]);
    thread_ = std::thread(&UdpRelay::loop, this);
}

UdpRelay::~UdpRelay() {
    stop();
}

void UdpRelay::stop() {
    if (stopped_.exchange(true))
        return;
    const char wake = 0;
    // The pipe is empty and has room: nothing else writes to it.
    (void)!::write(wakeWrite_.get(), &wake, 1);
    thread_.join();
}

std::string UdpRelay::summary() const {
    return "mailbox-bench: relay stopped; " + describe("toward the target", towardTarget()) + "; " +
           describe("toward the clients", towardClients()) + "; " + std::to_string(endpoints()) +
           " client endpoints\n";
}

void UdpRelay::loop() {
    std::vector<pollfd> ready;
    std::vector<Endpoint*> polled;
    for (;;) {
        ready.assign({{wakeRead_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}});
        polled.clear();
        for (auto& entry : clients_) {
            ready.push_back({entry.second->upstream.descriptor(), POLLIN, 0});
            polled.push_back(entry.second.get());
        }
        if (::poll(ready.data(), ready.size(), pollTimeout(Clock::now())) < 0 && errno != EINTR)
            break;
        if (ready[0].revents != 0)
            break;
        // The answers first: taking new clients may make the endpoints that polled points into go.
        for (std::size_t i = 0; i < polled.size(); ++i) {
            if (ready[i + 2].revents != 0)
                takeFromTarget(*polled[i]);
        }
        if (ready[1].revents != 0)
            takeFromClients();
        releaseExpired(Clock::now());
    }
    for (auto& entry : clients_) {
        releaseHeld(*entry.second, kToTarget);
        releaseHeld(*entry.second, kToClient);
    }
}

int UdpRelay::pollTimeout(Clock::time_point now) const {
    Clock::time_point first = Clock::time_point::max();
    for (const auto& entry : clients_) {
        for (const auto& held : entry.second->held) {
            if (!held.empty())
                first = std::min(first, held.front().since + kHold);
        }
    }
    if (first == Clock::time_point::max())
        return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - now);
    return static_cast<int>(std::max<long long>(0, left.count()));
}

void UdpRelay::takeFromClients() {
    for (;;) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(listener_.get(), buffer_.data(), buffer_.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0)
            return;
        // A client for which no socket can be opened (no descriptor left) loses the datagram.
        try {
            Endpoint& endpoint = endpointFor(from);
            carry(endpoint, kToTarget, buffer_.data(), static_cast<std::size_t>(n));
        } catch (const std::runtime_error&) {
        }
    }
}

void UdpRelay::takeFromTarget(Endpoint& endpoint) {
    try {
        while (const auto n = endpoint.upstream.receive(buffer_.data(), buffer_.size()))
            carry(endpoint, kToClient, buffer_.data(), std::min(*n, buffer_.size()));
    } catch (const std::runtime_error&) {
        // The socket's error is reported once and cleared: what was waiting comes next time.
    }
}

UdpRelay::Endpoint& UdpRelay::endpointFor(const sockaddr_in& client) {
    const std::uint64_t key = keyOf(client);
    auto found = clients_.find(key);
    if (found == clients_.end()) {
        if (clients_.size() == kMaxEndpoints) {
            clients_.erase(std::min_element(clients_.begin(), clients_.end(),
                                            [](const auto& a, const auto& b) {
                                                return a.second->lastHeard < b.second->lastHeard;
                                            }));
        }
        auto endpoint =
            std::make_unique<Endpoint>(client, DatagramSocket(targetHost_, targetPort_));
        found = clients_.emplace(key, std::move(endpoint)).first;
        ++endpoints_;
    }
    found->second->lastHeard = Clock::now();
    return *found->second;
}

void UdpRelay::carry(Endpoint& endpoint, Way way, const char* bytes, std::size_t n) {
    Direction& d = direction(way);
    ++d.datagrams;
    switch (d.fates.next()) {
        case Fate::kDrop:
            ++d.dropped;
            return;
        case Fate::kReorder:
            ++d.reordered;
            endpoint.held[way].push_back({std::vector<char>(bytes, bytes + n), Clock::now()});
            return;
        case Fate::kDuplicate:
            ++d.duplicated;
            deliver(endpoint, way, bytes, n);
            break;
        case Fate::kPass:
            break;
    }
    deliver(endpoint, way, bytes, n);
    releaseHeld(endpoint, way);
}

// A datagram that cannot leave is lost, as on a network.
void UdpRelay::deliver(Endpoint& endpoint, Way way, const char* bytes, std::size_t n) {
    if (way == kToTarget) {
        try {
            endpoint.upstream.send(bytes, n);
        } catch (const std::runtime_error&) {
        }
        return;
    }
    ::sendto(listener_.get(), bytes, n, MSG_NOSIGNAL,
             reinterpret_cast<const sockaddr*>(&endpoint.client), sizeof endpoint.client);
}

void UdpRelay::releaseHeld(Endpoint& endpoint, Way way) {
    auto& held = endpoint.held[way];
    for (const Held& h : held)
        deliver(endpoint, way, h.bytes.data(), h.bytes.size());
    held.clear();
}

void UdpRelay::releaseExpired(Clock::time_point now) {
    for (auto& entry : clients_) {
        for (const Way way : {kToTarget, kToClient}) {
            auto& held = entry.second->held[way];
            if (!held.empty() && held.front().since + kHold <= now)
                releaseHeld(*entry.second, way);
        }
    }
}

}  // namespace mbxbench

#include "Clients.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

namespace reliability {
namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative time-out as waiting for ever. Less than a
// millisecond left becomes 0, which makes poll return at once.
int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

std::string randomBytes(std::mt19937& random, std::size_t count) {
    std::string bytes(count, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(random());
    return bytes;
}

// Replies are parsed from the byte stream as they come; each is compared once it is whole.
class ReplyReader {
  public:
    // Keeps a reference, so the requests must outlive the reader.
    explicit ReplyReader(const std::vector<Words>& requests) : requests_(requests) {}

    bool done() const { return next_ == requests_.size(); }

    // Takes bytes from the stream; returns "" or the first mismatch.
    std::string take(const char* bytes, std::size_t count) {
        buffer_.append(bytes, count);
        // The buffer always starts at a reply's first byte. A reply is a four-byte count of
        // payload bytes followed by the payload: one of two words has the count 8 and is compared
        // once 12 bytes are there. One call may complete several replies or none.
        while (!done() && buffer_.size() >= 4) {
            const std::uint32_t length = countAt(0);
            if (buffer_.size() < 4 + std::size_t{length})
                break;
            const std::string problem = compare(length);
            if (!problem.empty())
                return problem;
            buffer_.erase(0, 4 + std::size_t{length});
            ++next_;
        }
        return "";
    }

  private:
    // Reads the count most significant byte first, so 00 00 01 04 is 260. Without the cast, a byte
    // of 0x80 or more could be sign-extended and overwrite the higher bits.
    std::uint32_t countAt(std::size_t at) const {
        std::uint32_t count = 0;
        for (std::size_t i = 0; i < 4; ++i)
            count = (count << 8) | static_cast<unsigned char>(buffer_[at + i]);
        return count;
    }

    std::string compare(std::uint32_t length) const {
        const Words expected = expectedEcho(requests_[next_]);
        const std::string where = "reply " + std::to_string(next_) + " to a request of " +
                                  std::to_string(requests_[next_].size()) + " words";
        // Has to come before the copy below, which writes length bytes into a buffer sized for the
        // expected words.
        if (length != 4 * expected.size())
            return where + " has " + std::to_string(length) + " bytes instead of " +
                   std::to_string(4 * expected.size());
        Words got(expected.size());
        std::memcpy(got.data(), buffer_.data() + 4, length);
        // The lengths are known to be equal here, so reaching the end of expected means that every
        // word matched.
        const auto [mine, theirs] = std::mismatch(expected.begin(), expected.end(), got.begin());
        if (mine == expected.end())
            return "";
        char detail[128];
        std::snprintf(detail, sizeof detail, ": word %zu is %08x instead of %08x",
                      static_cast<std::size_t>(mine - expected.begin()), *theirs, *mine);
        return where + " differs from the echo of its request" + detail;
    }

    const std::vector<Words>& requests_;
    std::string buffer_;
    std::size_t next_ = 0;
};

}  // namespace

Words expectedEcho(const Words& request) {
    // The simulator's default pages hold a reply of up to 4,091 words, and the bridge carries a
    // reply of any length that the window holds, so every test request comes back whole.
    return request;
}

// Half of the requests have at most 16 words, so short frames are frequent even with a large
// maximum: for 2048, one half has 1 to 16 words and the other 1 to 2048. maxWords must be at least
// 1, or the remainder below divides by zero. The same generator state gives the same request.
Words randomRequest(std::mt19937& random, std::size_t maxWords) {
    const bool small = random() % 2 == 0;
    const std::size_t limit = small ? std::min<std::size_t>(16, maxWords) : maxWords;
    Words words(1 + random() % limit);
    for (auto& word : words)
        word = static_cast<std::uint32_t>(random());
    return words;
}

Exchange exchangePipelined(int descriptor, const std::vector<Words>& requests,
                           milliseconds timeout) {
    std::string outgoing;
    for (const auto& request : requests)
        outgoing += testsupport::encodeFrame(request);
    ReplyReader replies(requests);
    std::size_t sent = 0;
    // One deadline for the whole exchange; replies that trickle in do not extend it, nor do
    // interrupted polls.
    const auto deadline = Clock::now() + timeout;
    char buffer[65536];
    while (!replies.done()) {
        // Reading goes on while requests are still being sent. If it waited until all were out,
        // unread replies could fill the buffers, the bridge could stop taking requests, and both
        // sides would wait for each other. POLLOUT is dropped once all is sent, since a writable
        // socket would make poll return at once every time.
        const short events = static_cast<short>(POLLIN | (sent < outgoing.size() ? POLLOUT : 0));
        pollfd watch{descriptor, events, 0};
        const int ready = ::poll(&watch, 1, remainingMs(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            return {Exchange::kTimedOut, "no reply within " + std::to_string(timeout.count()) +
                                             " ms (" + std::to_string(sent) + " of " +
                                             std::to_string(outgoing.size()) +
                                             " request bytes sent)"};
        }
        if (watch.revents & POLLOUT) {
            const ssize_t n = ::send(descriptor, outgoing.data() + sent, outgoing.size() - sent,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return {Exchange::kConnectionEnded, std::string("send: ") + std::strerror(errno)};
            if (n > 0)
                sent += static_cast<std::size_t>(n);
        }
        // Hang-up and error also lead to recv, which returns replies that are still queued before
        // it tells how the connection ended.
        if (watch.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::recv(descriptor, buffer, sizeof buffer, MSG_DONTWAIT);
            // Only reached while replies are outstanding, because the loop ends with the last one:
            // a close after that is not an error.
            if (n == 0)
                return {Exchange::kConnectionEnded, "the bridge closed the connection"};
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return {Exchange::kConnectionEnded,
                        std::string("receive: ") + std::strerror(errno)};
            if (n > 0) {
                std::string problem = replies.take(buffer, static_cast<std::size_t>(n));
                if (!problem.empty())
                    return {Exchange::kWrongReply, std::move(problem)};
            }
        }
    }
    return {};
}

namespace {

// A socket of kind, bound to its source address, not yet connected; -1 on failure.
int socketOfKind(const ConnectionKind& kind, int flags) {
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | flags, 0);
    if (descriptor < 0)
        return -1;
    if (kind.smallBuffers) {
        // Set before connect, so that the window the client offers is small from the start.
        const int small = 1;
        ::setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ::setsockopt(descriptor, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }
    sockaddr_in source{};
    source.sin_family = AF_INET;
    // The port is chosen at connect, where a port that is waiting out its closing time toward
    // another destination may be taken again: bound alone, every such port of the address is
    // taken, and suites that churn connections side by side use up all of them in seconds.
    const int late = 1;
    ::setsockopt(descriptor, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &late, sizeof late);
    if (::inet_pton(AF_INET, kind.source.c_str(), &source.sin_addr) != 1 ||
        ::bind(descriptor, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

sockaddr_in loopbackPort(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

}  // namespace

int connectAs(const ConnectionKind& kind, int port) {
    const int descriptor = socketOfKind(kind, 0);
    if (descriptor < 0)
        return -1;
    const sockaddr_in address = loopbackPort(port);
    if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

int connectWithSmallBuffers(int port) {
    return connectAs(ConnectionKind{"127.0.0.1", true}, port);
}

void enlargeSendBuffer(int descriptor) {
    // Asks for 4 MiB; the kernel may grant less, up to its own limit for the system.
    const int large = 4 << 20;
    ::setsockopt(descriptor, SOL_SOCKET, SO_SNDBUF, &large, sizeof large);
}

// Returns true only when no byte could be sent for the length of stall. It returns false when the
// limit passes, the connection fails or all maxRequests frames went out. After true the last frame
// may be cut anywhere, so no new frame can follow on this connection.
bool floodWithoutReading(int descriptor, const Words& request, int maxRequests, milliseconds stall,
                         milliseconds limit) {
    const std::string frame = testsupport::encodeFrame(request);
    const auto deadline = Clock::now() + limit;
    // A socket with small buffers may report room that a send then does not find: a stall is
    // time without a byte sent, whatever poll says.
    auto lastProgress = Clock::now();
    for (int n = 0; n < maxRequests; ++n) {
        std::size_t sent = 0;
        while (sent < frame.size()) {
            if (Clock::now() - lastProgress >= stall)
                return true;
            if (Clock::now() >= deadline)
                return false;
            pollfd watch{descriptor, POLLOUT, 0};
            // Waits at most 5 ms, so that stall and deadline are checked often even when the
            // socket never has room.
            if (::poll(&watch, 1, 5) < 0 || (watch.revents & (POLLERR | POLLHUP | POLLNVAL)))
                return false;
            if ((watch.revents & POLLOUT) == 0)
                continue;
            const ssize_t result = ::send(descriptor, frame.data() + sent, frame.size() - sent,
                                          MSG_NOSIGNAL | MSG_DONTWAIT);
            if (result < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            if (result > 0) {
                sent += static_cast<std::size_t>(result);
                lastProgress = Clock::now();
            } else {
                // Room reported but none found: wait a little instead of spinning.
                std::this_thread::sleep_for(milliseconds(1));
            }
        }
    }
    return false;
}

namespace {

// Reads replies slowly from descriptor, sending requests meanwhile as the socket takes them;
// read counts the reply bytes as they come and reads the reads, and a set stop ends it.
void readSlowly(int descriptor, const std::string& outgoing, SlowReading reading,
                milliseconds duration, std::atomic<std::size_t>& read, std::atomic<int>& reads,
                const std::atomic<bool>& stop) {
    std::size_t sent = 0;
    // chunk must not be 0: recv into an empty buffer returns 0, which the loop takes for the end
    // of the connection. chunk and pause set the pace, so 1000 bytes every 100 ms read at most
    // about 10,000 bytes a second.
    std::string buffer(reading.chunk, '\0');
    const auto deadline = Clock::now() + duration;
    while (Clock::now() < deadline && !stop.load()) {
        if (sent < outgoing.size()) {
            // One attempt per round, without waiting, so a full socket never delays the reading.
            // Errors are left to recv.
            const ssize_t n = ::send(descriptor, outgoing.data() + sent, outgoing.size() - sent,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                sent += static_cast<std::size_t>(n);
        }
        const ssize_t n = ::recv(descriptor, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n == 0)
            break;
        if (n > 0)
            read += static_cast<std::size_t>(n);
        // Counts attempts, those that found nothing included, so it shows that the loop is alive
        // even when no reply bytes come.
        ++reads;
        // In steps, so that a stop ends the pause.
        const auto pauseEnd = std::min(Clock::now() + reading.pause, deadline);
        while (Clock::now() < pauseEnd && !stop.load())
            std::this_thread::sleep_for(std::min(milliseconds(5), reading.pause));
    }
}

std::string framesOf(const Words& request, int count) {
    std::string frames;
    for (int i = 0; i < count; ++i)
        frames += testsupport::encodeFrame(request);
    return frames;
}

// Requests that the bridge has not taken for this long: its send of a reply is blocked.
constexpr milliseconds kBlockedSendNoticed{300};
// More requests than a flood ever needs: the bridge parks a few megabytes of replies.
constexpr int kMostFloodRequests = 1 << 16;

}  // namespace

// Runs readSlowly on the caller's thread with a stop that is never set, so it lasts for duration
// unless the bridge closes the connection first. The result counts raw stream bytes, the replies'
// four-byte counts included; their content is not checked.
std::size_t readRepliesSlowly(int descriptor, const Words& request, int requests, std::size_t chunk,
                              milliseconds pause, milliseconds duration) {
    std::atomic<std::size_t> read{0};
    std::atomic<int> reads{0};
    const std::atomic<bool> never{false};
    readSlowly(descriptor, framesOf(request, requests), SlowReading{chunk, pause}, duration, read,
               reads, never);
    return read.load();
}

// When the connection fails no thread is started, and stop() has nothing to join. Otherwise the
// thread starts in the body, after all members are initialised. It holds a copy of request, which
// may be gone before it ends, and a pointer to this object, which therefore has to stay in place
// until the join.
SlowReader::SlowReader(int port, const Words& request, SlowReading reading, milliseconds limit)
    : connection_(connectWithSmallBuffers(port)) {
    if (connection_.get() < 0)
        return;
    thread_ = std::thread([this, request, reading, limit] { run(request, reading, limit); });
}

void SlowReader::run(const Words& request, SlowReading reading, milliseconds limit) {
    // Only the receive buffer is to stay small: replies then back up soon, while requests can
    // still go out in quantity.
    enlargeSendBuffer(connection_.get());
    if (floodWithoutReading(connection_.get(), request, kMostFloodRequests, kBlockedSendNoticed,
                            limit)) {
        reading_ = true;
        // Nothing more is sent, because the flood may have stopped inside a frame. limit applies
        // to the flood and to the reading separately, so the thread can run for up to about twice
        // as long.
        readSlowly(connection_.get(), "", reading, limit, read_, reads_, stopped_);
    }
    // Set on both paths, so that waitUntilReading does not sit out its limit when the flood never
    // stalled.
    finished_ = true;
}

// Destroying a std::thread that is still joinable would end the program.
SlowReader::~SlowReader() {
    stop();
}

bool SlowReader::waitUntilReading(milliseconds limit) const {
    // finished_ only cuts the wait short; the second look at reading_ decides the result, so a
    // flood that ended without a stall gives false.
    return testsupport::eventually([&] { return reading_.load() || finished_.load(); }, limit) &&
           reading_.load();
}

// Can be called again: the second call finds no thread to join and returns the same count.
// stopped_ is looked at by the slow reading but not by the flood, so a join during the flood lasts
// until that ends.
std::size_t SlowReader::stop() {
    stopped_ = true;
    if (thread_.joinable())
        thread_.join();
    return read_.load();
}

Descriptor::~Descriptor() {
    if (descriptor_ >= 0)
        ::close(descriptor_);
}

namespace {

int startConnect(int port, const ConnectionKind& kind) {
    const int descriptor = socketOfKind(kind, SOCK_NONBLOCK);
    if (descriptor < 0)
        return -1;
    const sockaddr_in address = loopbackPort(port);
    if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

// poll reports a socket as writable whether its connect succeeded or failed; SO_ERROR tells the
// two apart.
bool established(int descriptor) {
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

}  // namespace

std::vector<Descriptor> connectBurst(int port, int count, milliseconds limit,
                                     const ConnectionKind& kind) {
    std::vector<pollfd> pending;
    for (int i = 0; i < count; ++i) {
        const int descriptor = startConnect(port, kind);
        if (descriptor >= 0)
            pending.push_back({descriptor, POLLOUT, 0});
    }
    std::vector<Descriptor> connections;
    const auto deadline = Clock::now() + limit;
    while (!pending.empty() && Clock::now() < deadline) {
        if (::poll(pending.data(), pending.size(), remainingMs(deadline)) <= 0)
            continue;
        std::vector<pollfd> still;
        for (const pollfd& p : pending) {
            if (p.revents == 0) {
                still.push_back(p);
            } else if (established(p.fd)) {
                connections.emplace_back(p.fd);
            } else {
                ::close(p.fd);
            }
        }
        pending.swap(still);
    }
    for (const pollfd& p : pending)
        ::close(p.fd);
    // Back to blocking, as the other helpers expect.
    for (const Descriptor& connection : connections) {
        const int flags = ::fcntl(connection.get(), F_GETFL);
        ::fcntl(connection.get(), F_SETFL, flags & ~O_NONBLOCK);
    }
    return connections;
}

const char* nameOf(Misbehaviour kind) {
    // Without a default label a compiler can warn when a new kind has no name; the "?" below is
    // for values outside the enumeration.
    switch (kind) {
        case Misbehaviour::kCloseMidFrame:
            return "close mid-frame";
        case Misbehaviour::kSendGarbage:
            return "send garbage";
        case Misbehaviour::kHalfCountStall:
            return "half a count, then stall";
        case Misbehaviour::kNeverReadReplies:
            return "never read replies";
    }
    return "?";
}

// The same seed and kind repeat the same sequence of lengths and bytes, so a failing run can be
// repeated.
Misbehaver::Misbehaver(int port, Misbehaviour kind, std::uint32_t seed)
    : port_(port), kind_(kind), random_(seed) {}

// False means only that no connection could be made. What becomes of the sending is not reported,
// and a failed round is counted in rounds_ as well.
bool Misbehaver::round() {
    using namespace std::chrono_literals;
    ++rounds_;
    if (kind_ == Misbehaviour::kNeverReadReplies) {
        Descriptor connection(connectWithSmallBuffers(port_));
        if (connection.get() < 0)
            return false;
        // At most 4,096 requests of 8 KiB of words each, 32 MiB in all, but it normally ends
        // sooner, once nothing has been taken for 300 ms.
        floodWithoutReading(connection.get(), Words(2048, 0x0BADF00Du), 4096, 300ms, 5s);
        // Kept, because the Descriptor would otherwise close the connection at the end of the
        // round and the bridge would no longer have a client that does not read.
        unread_.push_back(std::move(connection));
        return true;
    }
    FrameClient client;
    if (!client.connect(port_, 2s))
        return false;
    switch (kind_) {
        case Misbehaviour::kCloseMidFrame: {
            const std::size_t words = 1 + random_() % 2048;
            std::string frame = testsupport::encodeFrame(Words(words, 0xC0FFEEu));
            // Leaves at least one byte and always cuts at least one: an 8-byte frame is cut to
            // between 1 and 7 bytes.
            frame.resize(1 + random_() % (frame.size() - 1));
            client.sendBytes(frame);
            break;
        }
        case Misbehaviour::kSendGarbage:
            client.sendBytes(randomBytes(random_, 1 + random_() % 1024));
            break;
        case Misbehaviour::kHalfCountStall:
            // The length is given because a string made from the literal alone would end at its
            // first zero byte and be empty. Two bytes are half of a frame's count, and holding the
            // client leaves the bridge waiting for the rest.
            client.sendBytes(std::string("\0\0", 2));
            held_.push_back(std::move(client));
            break;
        // Handled before the switch, since it needs a socket with small buffers instead of a
        // FrameClient.
        case Misbehaviour::kNeverReadReplies:
            break;
    }
    return true;
}

std::uint64_t floodAllWithoutReading(const std::vector<Descriptor>& connections,
                                     const Words& request, int copies, milliseconds stall,
                                     milliseconds limit) {
    std::string frames;
    for (int n = 0; n < copies; ++n)
        frames += testsupport::encodeFrame(request);
    std::vector<std::size_t> sent(connections.size(), 0);
    std::vector<bool> ended(connections.size(), false);
    const auto deadline = Clock::now() + limit;
    auto lastProgress = Clock::now();
    for (bool busy = true;
         busy && Clock::now() - lastProgress < stall && Clock::now() < deadline;) {
        busy = false;
        bool moved = false;
        for (std::size_t i = 0; i < connections.size(); ++i) {
            if (ended[i] || sent[i] == frames.size())
                continue;
            const ssize_t n = ::send(connections[i].get(), frames.data() + sent[i],
                                     frames.size() - sent[i], MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent[i] += static_cast<std::size_t>(n);
                moved = true;
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                ended[i] = true;  // closed by the bridge
            }
            busy = busy || (!ended[i] && sent[i] < frames.size());
        }
        if (moved)
            lastProgress = Clock::now();
        else
            std::this_thread::sleep_for(milliseconds(5));
    }
    const std::size_t frameBytes = frames.size() / static_cast<std::size_t>(copies);
    std::uint64_t whole = 0;
    for (const std::size_t bytes : sent)
        whole += bytes / frameBytes;
    return whole;
}

bool closedByPeer(int descriptor) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return true;
    return info.tcpi_state == TCP_CLOSE_WAIT || info.tcpi_state == TCP_CLOSE;
}

}  // namespace reliability

/*
 * Answers IPbus packets over UDP on a loopback port and misbehaves where a test asks for it,
 * mostly by packet ID. The constructor opens the socket and starts a thread in serve(), which
 * reads one datagram at a time, has takeFrom() work out the reply and the log entry under the
 * mutex, and sends after releasing it. Below takeFrom(), take() sorts packets by type and hands
 * them to takeControl(), takeStatus() or takeResend(). Fault setters and log readers use the same
 * mutex, so a test may call them while the thread runs, but a fault must be set before its packet
 * arrives.
 */
#include "FaultyUdpTarget.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace benchtest {
namespace {

// More than the largest UDP payload over IPv4, 65507 bytes, so no datagram is cut short.
constexpr std::size_t kDatagramBytes = 65536;
// One such byte goes into history_ for a handled packet, and takeStatus() reports them.
constexpr std::uint8_t kEventControl = 0x10;
constexpr std::uint8_t kEventStatus = 0x11;
constexpr std::uint8_t kEventResend = 0x12;
constexpr std::uint8_t kEventDropped = 0x20;

// The target reads headers on its own, not with the client's helpers, so that a mistake in those
// cannot hide on both sides of a test.
std::uint16_t idOf(std::uint32_t header) {
    // The ID sits in bits 8 to 23: 0x200019f0 gives 0x0019, which is 25.
    return static_cast<std::uint16_t>((header >> 8) & 0xffff);
}

std::uint32_t typeOf(std::uint32_t header) {
    return header & 0xf;
}

// A header cannot pass in both byte orders: its low byte starts with 0xf, and swapped that becomes
// the top digit, where a 2 is needed. 0x200000f1 passes, 0xf1000020 does not. The detection of the
// sender's byte order rests on this.
bool isHeader(std::uint32_t word) {
    return (word >> 28) == 2 && ((word >> 4) & 0xf) == 0xf;
}

std::uint32_t swap(std::uint32_t word) {
    return __builtin_bswap32(word);
}

// Index 0 is always the newest entry. One removal is enough, as the list grows by one at a time.
template <typename T>
void pushNewest(std::deque<T>& recent, T value, std::size_t keep) {
    recent.push_front(value);
    if (recent.size() > keep)
        recent.pop_back();
}

}  // namespace

FaultyUdpTarget::FaultyUdpTarget() : FaultyUdpTarget(Settings{}) {}

// The register space is sized in words, so an mtuBytes of 1500 gives 375. A firstId close to
// 0xffff lets a test reach the wrap of the sequence quickly.
FaultyUdpTarget::FaultyUdpTarget(Settings settings)
    : settings_(settings),
      registers_(std::make_unique<IpbusTarget>(settings.mtuBytes / 4)),
      nextExpected_(settings.firstId) {
    socket_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // The port stays 0, so the kernel picks a free one, and getsockname() writes it back here for
    // port_.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int pipeEnds[2] = {-1, -1};
    // The calls run left to right and stop at the first failure. The pipe comes last, so the throw
    // never leaves its ends open.
    if (!socket_.valid() ||
        ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        throw std::runtime_error("FaultyUdpTarget: cannot listen");
    }
    const int bytes = 4 << 20;
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    // Without this option receive() finds no time stamp and leaves the time at zero.
    const int on = 1;
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    port_ = ntohs(address.sin_port);
    wakeRead_.reset(pipeEnds[0]);
    wakeWrite_.reset(pipeEnds[1]);
    // Started last, because serve() uses the socket, the pipe and the settings from its first
    // moment.
    thread_ = std::thread(&FaultyUdpTarget::serve, this);
}

FaultyUdpTarget::~FaultyUdpTarget() {
    // The byte makes the pipe readable, which ends serve() even while it is blocked in poll(). The
    // join must finish before the members the thread uses are destroyed.
    const char wake = 0;
    (void)!::write(wakeWrite_.get(), &wake, 1);
    thread_.join();
}

// Calls add up: 2 and then 1 for the same ID lose the next three packets with it.
void FaultyUdpTarget::loseRequest(std::uint16_t id, unsigned times) {
    std::lock_guard<std::mutex> lock(mutex_);
    lostRequests_[id] += times;
}

// The request still runs and its reply is kept. Resends draw on the same count, so 2 loses the
// direct reply and the first resent one.
void FaultyUdpTarget::loseReply(std::uint16_t id, unsigned times) {
    std::lock_guard<std::mutex> lock(mutex_);
    lostReplies_[id] += times;
}

// Holds one corruption per ID, the latest, and spends it on the direct reply; the kept copy stays
// correct for a resend.
void FaultyUdpTarget::corruptReply(std::uint16_t id, Corruption how) {
    std::lock_guard<std::mutex> lock(mutex_);
    corruptions_[id] = how;
}

void FaultyUdpTarget::restartAfter(std::uint16_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    restartAfter_ = id;
}

void FaultyUdpTarget::duplicateReply(std::uint16_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    duplicatedReplies_[id] += 1;
}

// Packets are still processed and logged, only no reply leaves. forget() does not lift it.
void FaultyUdpTarget::silence() {
    std::lock_guard<std::mutex> lock(mutex_);
    silent_ = true;
}

void FaultyUdpTarget::silenceAfter(std::uint16_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    silenceAfter_ = id;
}

// Deafness falls on the source port that sends this control packet, so the same client on a new
// port is heard again.
void FaultyUdpTarget::deafenAt(std::uint16_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    deafenAt_ = id;
}

std::vector<FaultyUdpTarget::Arrival> FaultyUdpTarget::arrivals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_;
}

// Gives the arrivals in order, such as "C1 S R2x". arrivals() takes the lock, so the caller must
// not hold it.
std::string FaultyUdpTarget::log() const {
    std::string text;
    for (const Arrival& a : arrivals())
        text += (text.empty() ? "" : " ") + a.what;
    return text;
}

// The count is of all arrivals since the start, not of new ones; false means the time ran out
// first.
bool FaultyUdpTarget::waitForArrivals(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return arrivals_.size() >= count; });
}

std::uint16_t FaultyUdpTarget::nextExpectedId() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return nextExpected_;
}

// One datagram and the time the kernel took it in, which on loopback is the time it was sent.
ssize_t FaultyUdpTarget::receive(std::vector<char>& buffer, sockaddr_in& from,
                                 std::chrono::nanoseconds& at) const {
    iovec part{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // poll() may report a datagram that the kernel then discards. A blocking read would hang there
    // and miss the wake-up from the destructor.
    const ssize_t n = ::recvmsg(socket_.get(), &message, MSG_DONTWAIT);
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); n >= 0 && c != nullptr;
         c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            at = std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec);
        }
    }
    return n;
}

void FaultyUdpTarget::serve() {
    std::vector<char> buffer(kDatagramBytes);
    std::vector<std::uint32_t> reply;
    pollfd ready[2] = {{wakeRead_.get(), POLLIN, 0}, {socket_.get(), POLLIN, 0}};
    for (;;) {
        // The pipe is looked at first, so a stop wins over waiting datagrams.
        if (::poll(ready, 2, -1) < 0 || ready[0].revents != 0)
            return;
        sockaddr_in from{};
        std::chrono::nanoseconds at{};
        const ssize_t n = receive(buffer, from, at);
        if (n < 0)
            continue;
        const socklen_t length = sizeof from;
        Datagram in;
        // Leftover bytes are dropped: 10 bytes give 2 words, and the datagram then counts as not
        // whole, so it is logged but not answered.
        in.words.resize(static_cast<std::size_t>(n) / 4);
        std::memcpy(in.words.data(), buffer.data(), in.words.size() * 4);
        // A first byte of 0x2_ on the wire means a big-endian header. The test for n > 0 keeps an
        // empty datagram from being judged by the bytes of the one before.
        Arrival arrival{"?", n > 0 && (static_cast<unsigned char>(buffer[0]) >> 4) == 2,
                        ntohs(from.sin_port), at};
        reply.clear();
        int copies = 0;
        {
            // Processing and logging share one lock, so a test that sees the arrival also sees the
            // state it led to. The reply may not have left yet.
            std::lock_guard<std::mutex> lock(mutex_);
            copies = takeFrom(arrival.sourcePort, in, n % 4 == 0, reply, arrival.what);
            arrivals_.push_back(arrival);
        }
        arrived_.notify_all();
        for (int i = 0; i < copies && !reply.empty(); ++i) {
            ::sendto(socket_.get(), reply.data(), reply.size() * 4, 0,
                     reinterpret_cast<const sockaddr*>(&from), length);
        }
    }
}

// A silent target still takes what comes; one deaf to a port takes nothing from it.
int FaultyUdpTarget::takeFrom(std::uint16_t port, const Datagram& in, bool whole,
                              std::vector<std::uint32_t>& reply, std::string& what) {
    // Copied before the packet is processed, so the reply to the very packet that sets silent_ in
    // takeControl() still goes out.
    const bool silent = silent_;
    const std::string kind = whole ? classify(in) : "?";
    if (deafenAt_ != 0 && kind == "C" + std::to_string(deafenAt_)) {
        deafenAt_ = 0;
        deafPort_ = port;
    }
    if (port == deafPort_) {
        what = kind + "-";
        return 0;
    }
    copies_ = 1;
    if (whole)
        take(in, reply, what);
    return silent ? 0 : copies_;
}

// What a packet is by its header alone, for the log: "S", "C<id>", "R<id>" or "?".
std::string FaultyUdpTarget::classify(const Datagram& in) {
    if (in.words.empty())
        return "?";
    const std::uint32_t header = isHeader(in.words[0]) ? in.words[0] : swap(in.words[0]);
    if (!isHeader(header))
        return "?";
    switch (typeOf(header)) {
        case 0:
            return "C" + std::to_string(idOf(header));
        case 1:
            return "S";
        case 2:
            return "R" + std::to_string(idOf(header));
        default:
            return "?";
    }
}

void FaultyUdpTarget::take(const Datagram& in, std::vector<std::uint32_t>& reply,
                           std::string& what) {
    if (in.words.empty())
        return;
    // The words stay as they came; only the byte order is noted, for toWire() to use in both
    // directions.
    Datagram packet = in;
    packet.swapped = !isHeader(in.words[0]);
    const std::uint32_t header = packet.swapped ? swap(in.words[0]) : in.words[0];
    if (!isHeader(header))
        return;
    const std::uint32_t type = typeOf(header);
    if (type == 0) {
        takeControl(packet, header, reply, what);
    } else if (type == 1 && in.words.size() == 16) {
        what = "S";
        takeStatus(reply);
        toWire(packet, reply);
    } else if (type == 2 && in.words.size() == 1) {
        takeResend(header, reply, what);
    }
}

void FaultyUdpTarget::toWire(const Datagram& in, std::vector<std::uint32_t>& words) {
    if (in.swapped)
        std::transform(words.begin(), words.end(), words.begin(), swap);
}

void FaultyUdpTarget::takeControl(const Datagram& in, std::uint32_t header,
                                  std::vector<std::uint32_t>& reply, std::string& what) {
    const std::uint16_t id = idOf(header);
    what = "C" + std::to_string(id);
    // Comes before any record is made, so a lost request shows in the log but not in a status
    // reply.
    if (consume(lostRequests_, id)) {
        what += "-";
        return;
    }
    pushNewest(received_, header, 4);
    // ID 0 is taken at any time and does not advance the sequence. With 6 expected, a repeated 5
    // and an early 7 are both dropped, so no numbered request runs twice.
    if (id != 0 && id != nextExpected_) {
        what += "x";
        pushNewest(history_, kEventDropped, 16);
        return;
    }
    answer(in, header, reply);
    pushNewest(sent_, header, 4);
    pushNewest(history_, kEventControl, 16);
    if (id != 0) {
        // After 0xffff comes 1, since 0 is outside the sequence.
        nextExpected_ = nextExpected_ == 0xffff ? 1 : static_cast<std::uint16_t>(nextExpected_ + 1);
        // Kept before any corruption or loss is applied, so a later resend delivers the correct
        // reply.
        kept_.push_back({id, reply});
        toWire(in, kept_.back().words);
        if (kept_.size() > settings_.buffers)
            kept_.pop_front();
    }
    const auto corruption = corruptions_.find(id);
    if (corruption != corruptions_.end()) {
        corrupt(corruption->second, reply);
        corruptions_.erase(corruption);
    }
    toWire(in, reply);
    if (consume(lostReplies_, id))
        reply.clear();
    if (consume(duplicatedReplies_, id))
        copies_ = 2;
    if (id != 0 && id == restartAfter_) {
        restartAfter_ = 0;
        forget();
    }
    if (id != 0 && id == silenceAfter_)
        silent_ = true;
}

// The real answer, from a register space that takes packet ID 0 as always in sequence; the
// reply then gets the request's own header back, in host order.
void FaultyUdpTarget::answer(const Datagram& in, std::uint32_t header,
                             std::vector<std::uint32_t>& reply) {
    std::vector<std::uint32_t> request(in.words);
    toWire(in, request);
    // Clears the ID, turning 0x200019f0 into 0x200000f0, so that only this class judges the
    // sequence.
    request[0] = header & ~0x00ffff00u;
    registers_->process(request.data(), request.size(), reply);
    if (!reply.empty())
        reply[0] = header;
}

void FaultyUdpTarget::takeStatus(std::vector<std::uint32_t>& reply) {
    reply.assign(16, 0);
    reply[0] = 0x200000f1;
    reply[1] = settings_.mtuBytes;
    reply[2] = settings_.buffers;
    reply[3] = 0x200000f0 | (std::uint32_t{nextExpected_} << 8);
    // Four events share a word, the newest in the lowest byte of word 4: entry 5 lands in word 5,
    // shifted by 8. The limit of 16 entries fills words 4 to 7 exactly.
    for (std::size_t i = 0; i < history_.size(); ++i)
        reply[4 + i / 4] |= std::uint32_t{history_[i]} << (8 * (i % 4));
    std::copy(received_.begin(), received_.end(), reply.begin() + 8);
    std::copy(sent_.begin(), sent_.end(), reply.begin() + 12);
    // Recorded after the reply is filled, so a status request does not list itself.
    pushNewest(history_, kEventStatus, 16);
}

// The kept reply goes again as it went the first time, in its request's byte order.
void FaultyUdpTarget::takeResend(std::uint32_t header, std::vector<std::uint32_t>& reply,
                                 std::string& what) {
    const std::uint16_t id = idOf(header);
    what = "R" + std::to_string(id);
    const auto kept =
        std::find_if(kept_.begin(), kept_.end(), [id](const Kept& k) { return k.id == id; });
    // Only the newest settings_.buffers replies are kept, so an older ID is refused just like an
    // unknown one.
    if (id == 0 || kept == kept_.end()) {
        what += "x";
        return;
    }
    reply = kept->words;
    pushNewest(history_, kEventResend, 16);
    if (consume(lostReplies_, id))
        reply.clear();
}

bool FaultyUdpTarget::consume(std::map<std::uint16_t, unsigned>& faults, std::uint16_t id) {
    const auto fault = faults.find(id);
    if (fault == faults.end())
        return false;
    // Spent entries are removed, so an ID that is found always has a fault left.
    if (--fault->second == 0)
        faults.erase(fault);
    return true;
}

void FaultyUdpTarget::corrupt(Corruption how, std::vector<std::uint32_t>& reply) const {
    switch (how) {
        case Corruption::kFlipHeader:
            // Word 0 stays intact, so the reply still matches its request by ID and only the word
            // after it is wrong.
            reply[1] ^= 0x00010000u;
            break;
        case Corruption::kShortReply:
            reply.pop_back();
            break;
        case Corruption::kOtherByteOrder:
            // toWire() runs afterwards, so the reply ends up in the opposite order to its request,
            // whichever that was.
            std::transform(reply.begin(), reply.end(), reply.begin(), swap);
            break;
        case Corruption::kNotIpbus:
            reply[0] = 0x12345678;
            break;
    }
}

// The sequence starts again at 1, not at firstId. The registers, the log and the faults still
// pending are left as they are.
void FaultyUdpTarget::forget() {
    nextExpected_ = 1;
    kept_.clear();
    history_.clear();
    received_.clear();
    sent_.clear();
}

}  // namespace benchtest

#include "UdpSession.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "IpbusHeaders.h"
#include "SystemError.h"

namespace mbxbench {
namespace {

// The largest UDP payload, and a word more, so that a datagram too large for any reply shows.
constexpr std::size_t kReceiveWords = 65536 / 4 + 1;
constexpr std::uint32_t kStatusHeader = IpbusHeaders::packetHeader(0, IpbusHeaders::kStatus);

std::uint16_t following(std::uint16_t id) {
    return id == 0xffff ? 1 : static_cast<std::uint16_t>(id + 1);
}

ByteOrder otherThan(ByteOrder order) {
    return order == ByteOrder::kLittle ? ByteOrder::kBig : ByteOrder::kLittle;
}

bool isControlHeader(std::uint32_t word) {
    return IpbusHeaders::isPacketHeader(word) &&
           IpbusHeaders::packetType(word) == IpbusHeaders::kControl;
}

// What a datagram is whose first word is neither a control reply in the session's order nor a
// status reply in the status packets' order, as a phrase for the error line.
std::string describeForeign(std::uint32_t first, ByteOrder order, ByteOrder statusOrder) {
    const std::string header = hexWord(inOrder(first, order));
    if (isControlHeader(inOrder(first, otherThan(order))))
        return "reply header " + header + " reads as a control header only in the other byte order";
    if (inOrder(first, otherThan(statusOrder)) == kStatusHeader)
        return "status reply came in the other byte order than its request";
    return "datagram header " + header + " is no IPbus 2.0 control or status reply";
}

}  // namespace

UdpSession::UdpSession(std::string client, std::string target, DatagramSocket socket,
                       const std::vector<Request>& pool, const Workload& workload, ByteOrder order,
                       unsigned inflight, std::chrono::milliseconds timeout, UdpRecovery recovery)
    : BenchSession(&workload),
      client_(std::move(client)),
      target_(std::move(target)),
      socket_(std::move(socket)),
      pool_(pool),
      order_(order),
      inflight_(inflight),
      timeout_(timeout),
      recovery_(recovery),
      in_(kReceiveWords) {
    for (const Request& r : pool_) {
        largestRequestBytes_ = std::max(largestRequestBytes_, r.payloadWords() * 4);
        largestReplyBytes_ = std::max(largestReplyBytes_, r.replyWords * 4);
        if (order_ == kHostOrder)
            continue;
        wire_.emplace_back(r.payload(), r.payload() + r.payloadWords());
        for (std::uint32_t& word : wire_.back())
            word = inOrder(word, order_);
    }
}

void UdpSession::runRequests(std::uint64_t count, bool record, const std::atomic<bool>& abort) {
    round_ = Round{count, 0, 0, record};
    lastHeard_ = Clock::now();
    while (round_.done < count) {
        if (abort.load(std::memory_order_relaxed))
            return;
        if (!ready_ && round_.sent < count)
            startSession();
        while (slots_.size() < window_ && round_.sent < count)
            sendNext();
        await(std::min(recoveryDeadline(), lastHeard_ + timeout_));
    }
}

std::string UdpSession::where() const {
    return client_ + ", request " + std::to_string(current_ + 1) + " to " + target_ + " " +
           socket_.endpoint() + ": ";
}

const Request& UdpSession::request(std::uint64_t sequence) const {
    return pool_[sequence % pool_.size()];
}

const std::uint32_t* UdpSession::wireWords(std::uint64_t sequence) const {
    if (wire_.empty())
        return request(sequence).payload();
    return wire_[sequence % wire_.size()].data();
}

// A status packet unanswered is sent again every attempt gap from the same port, until nothing
// heard for the time-out ends the run: another port would not make the target answer.
void UdpSession::startSession() {
    if (open_)
        socket_.reopen();
    open_ = true;
    ++recoveries().sessions;
    starting_ = true;
    current_ = next_;
    for (std::chrono::milliseconds wait = recovery_.replyWait; starting_;
         wait = recovery_.attemptGap) {
        sendStatus();
        const Clock::time_point deadline = lastAttempt_ + wait;
        while (starting_ && waitReadable(deadline))
            receiveAll();
        if (starting_)
            checkProgress("no reply to the status packet");
    }
    ready_ = true;
}

// The status reply's words: header, MTU in bytes, response buffers, next expected header, ...
void UdpSession::adopt(const std::uint32_t* status) {
    const std::uint32_t next = status[3];
    if (!isControlHeader(next) || IpbusHeaders::packetId(next) == 0) {
        throw std::runtime_error("status reply's next expected header is " + hexWord(next) +
                                 ", not one of a control packet with an ID from 1 to 0xffff");
    }
    checkFits(status[1]);
    nextId_ = IpbusHeaders::packetId(next);
    window_ = std::max(1u, std::min({status[2], inflight_, kMaxInflight}));
    setWindow(window_);
    starting_ = false;
}

void UdpSession::checkFits(std::uint32_t mtuBytes) const {
    const std::size_t largest = std::max(largestRequestBytes_, largestReplyBytes_);
    if (largest > mtuBytes) {
        throw std::runtime_error("packets of up to " + std::to_string(largest) +
                                 " bytes do not fit the " + std::to_string(mtuBytes) +
                                 " bytes that the target takes (the MTU of its status reply)");
    }
}

void UdpSession::sendNext() {
    Slot slot;
    slot.sequence = next_++;
    slot.id = nextId_;
    nextId_ = following(nextId_);
    slot.firstSent = Clock::now();
    slots_.push_back(slot);
    ++round_.sent;
    sendRequest(slots_.back());
}

// A datagram that does not leave is lost like any other: the recovery finds it. The times are
// taken once the datagram has gone, so that the next attempt is never due less than the wait
// after it, however long the send took.
void UdpSession::sendRequest(Slot& slot) {
    current_ = slot.sequence;
    const Request& r = request(slot.sequence);
    const std::uint32_t header = inOrder(IpbusHeaders::packetHeader(slot.id), order_);
    socket_.send(&header, 4, wireWords(slot.sequence) + 1, (r.payloadWords() - 1) * 4);
    slot.lastSent = Clock::now();
}

void UdpSession::sendStatus() {
    std::uint32_t packet[IpbusHeaders::kStatusWords] = {inOrder(kStatusHeader, kStatusOrder)};
    statusAsked_ = true;
    ++recoveries().statusPackets;
    socket_.send(packet, sizeof packet);
    lastAttempt_ = Clock::now();
}

void UdpSession::sendResend(std::uint16_t id) {
    const std::uint32_t packet =
        inOrder(IpbusHeaders::packetHeader(id, IpbusHeaders::kResend), kStatusOrder);
    ++recoveries().resendPackets;
    socket_.send(&packet, sizeof packet);
}

// Datagrams that keep coming (strays among them) never put off what is due at the deadline.
void UdpSession::await(Clock::time_point deadline) {
    if (waitReadable(deadline))
        receiveAll();
    if (Clock::now() >= deadline)
        onDeadline();
}

bool UdpSession::waitReadable(Clock::time_point deadline) const {
    pollfd p{socket_.descriptor(), POLLIN, 0};
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (ready > 0)
            return true;
        if (ready == 0)
            return false;
        if (errno != EINTR)
            throw std::runtime_error(errnoMessage("poll"));
    }
}

void UdpSession::receiveAll() {
    const std::size_t capacity = in_.size() * 4;
    while (const auto bytes = socket_.receive(in_.data(), capacity)) {
        const Clock::time_point arrived = Clock::now();
        lastHeard_ = arrived;
        if (*bytes > capacity - 4) {
            throw std::runtime_error("a datagram of " + std::to_string(*bytes) +
                                     " bytes came, larger than any UDP reply");
        }
        takeDatagram(*bytes, arrived);
    }
}

void UdpSession::takeDatagram(std::size_t bytes, Clock::time_point arrived) {
    if (bytes == 0 || bytes % 4 != 0) {
        blameOldest();
        throw std::runtime_error("a datagram of " + std::to_string(bytes) +
                                 " bytes came, not a whole number of words");
    }
    const std::uint32_t first = in_[0];
    if (isControlHeader(inOrder(first, order_))) {
        takeControlReply(bytes / 4, arrived);
        return;
    }
    if (inOrder(first, kStatusOrder) == kStatusHeader) {
        takeStatusReply(bytes / 4);
        return;
    }
    blameOldest();
    throw std::runtime_error(describeForeign(first, order_, kStatusOrder));
}

void UdpSession::takeControlReply(std::size_t words, Clock::time_point arrived) {
    std::uint32_t* reply = in_.data();
    for (std::size_t i = 0; i < words; ++i)
        reply[i] = inOrder(reply[i], order_);
    const std::uint16_t id = IpbusHeaders::packetId(reply[0]);
    const auto slot = std::find_if(slots_.begin(), slots_.end(),
                                   [id](const Slot& s) { return s.id == id && !s.answered; });
    if (slot == slots_.end()) {
        ++recoveries().strayReplies;
        return;
    }
    current_ = slot->sequence;
    const Request& r = request(slot->sequence);
    const std::uint32_t header = IpbusHeaders::packetHeader(id);
    if (reply[0] != header) {
        throw std::runtime_error("reply packet header is " + hexWord(reply[0]) + ", expected " +
                                 hexWord(header));
    }
    // The header is checked: the workload checks the rest against the request as it was made.
    reply[0] = r.payload()[0];
    finish(r, reply, words, arrived - slot->firstSent, round_.record, r.payloadWords() * 4,
           words * 4);
    slot->answered = true;
    ++round_.done;
    slideWindow();
}

void UdpSession::takeStatusReply(std::size_t words) {
    if (words != IpbusHeaders::kStatusWords) {
        throw std::runtime_error("status reply has " + std::to_string(words) + " words, expected " +
                                 std::to_string(IpbusHeaders::kStatusWords));
    }
    std::uint32_t status[IpbusHeaders::kStatusWords];
    for (std::size_t i = 0; i < words; ++i)
        status[i] = inOrder(in_[i], kStatusOrder);
    if (!statusAsked_) {
        ++recoveries().strayReplies;
        return;
    }
    statusAsked_ = false;
    if (starting_) {
        adopt(status);
        return;
    }
    recover(IpbusHeaders::packetId(status[3]));
}

UdpSession::Clock::time_point UdpSession::recoveryDeadline() const {
    if (slots_.empty())
        return Clock::time_point::max();
    if (attempts_ == 0)
        return slots_.front().lastSent + recovery_.replyWait;
    return lastAttempt_ + recovery_.attemptGap;
}

void UdpSession::onDeadline() {
    blameOldest();
    checkProgress("no reply");
    if (slots_.empty() || Clock::now() < recoveryDeadline())
        return;
    if (attempts_ == recovery_.attempts) {
        giveUp();
        return;
    }
    ++attempts_;
    sendStatus();
}

// The target still expecting the oldest in flight has lost that request, and with it dropped the
// later ones as out of order: all go again under their IDs. Otherwise it has taken the oldest and
// the reply was lost: the kept replies are asked for.
void UdpSession::recover(std::uint16_t nextExpected) {
    if (slots_.empty())
        return;
    const bool requestLost = nextExpected == slots_.front().id;
    for (Slot& slot : slots_) {
        if (slot.answered)
            continue;
        if (requestLost) {
            ++recoveries().resentRequests;
            sendRequest(slot);
        } else {
            sendResend(slot.id);
            slot.lastSent = Clock::now();
        }
    }
}

void UdpSession::giveUp() {
    for (const Slot& slot : slots_) {
        if (!slot.answered) {
            ++recoveries().givenUp;
            ++round_.done;
        }
    }
    slots_.clear();
    attempts_ = 0;
    statusAsked_ = false;
    ready_ = false;
}

void UdpSession::slideWindow() {
    bool moved = false;
    while (!slots_.empty() && slots_.front().answered) {
        slots_.pop_front();
        moved = true;
    }
    if (!moved)
        return;
    // A status reply still to come describes the target before this reply: it is not acted on.
    attempts_ = 0;
    statusAsked_ = false;
}

// A failure that no reply can be matched to is about the oldest request in flight.
void UdpSession::blameOldest() {
    current_ = slots_.empty() ? next_ : slots_.front().sequence;
}

void UdpSession::checkProgress(const char* what) const {
    if (Clock::now() - lastHeard_ < timeout_)
        return;
    throw std::runtime_error(std::string(what) + " within " + std::to_string(timeout_.count()) +
                             " ms");
}

}  // namespace mbxbench

#include "UDPTarget.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "Framing.h"
#include "Mailbox.h"
#include "SignalBlock.h"
#include "SystemError.h"
#include "TraceLog.h"

namespace {

using Counter = ServerStatistics::Counter ServerStatistics::*;

// What each reason for a drop is counted in, and the reason its line gives (none: counted only).
struct DropKind {
    Counter counter;
    const char* reason;
};

constexpr DropKind kDropKinds[] = {
    {&ServerStatistics::udpRefused, "not in an allowed network"},
    {&ServerStatistics::udpDroppedEmpty, "empty"},
    {&ServerStatistics::udpDroppedPartial, "not a whole number of 32-bit words"},
    {&ServerStatistics::udpDroppedNotIpbus, "not an IPbus 2.0 packet"},
    {&ServerStatistics::udpDroppedType, "unknown packet type"},
    {&ServerStatistics::udpDroppedLength, "status packet not of 16 words"},
    {&ServerStatistics::udpDroppedLength, "resend packet not of 1 word"},
    {&ServerStatistics::udpDroppedLarge, "larger than the mailbox page takes"},
    {&ServerStatistics::udpDroppedId, nullptr},
    {&ServerStatistics::udpDroppedNotKept, nullptr},
    {&ServerStatistics::udpDroppedResendLimit, "reply already sent again 5 times"},
};
static_assert(sizeof kDropKinds / sizeof kDropKinds[0] ==
                  static_cast<std::size_t>(UDPTarget::Drop::resendLimit) + 1,
              "one kind per reason");
static_assert(UDPEndpoint::kMostResends == 5, "the line names the bound");

const DropKind& kindOf(UDPTarget::Drop why) {
    return kDropKinds[static_cast<std::size_t>(why)];
}

// Every queued datagram of ControlHub's window fits, whatever their size: the kernel halves what
// it grants for its own bookkeeping and caps it at net.core.rmem_max.
constexpr int kReceiveBufferBytes = int{UDPEndpoint::kKeptReplies} * 65536;
// A receive that fails for lack of memory will fail again at once.
constexpr std::chrono::milliseconds kResourcePause(100);

constexpr std::uint32_t kIdBits = 0x00ffff00;

bool isPacketHeader(std::uint32_t word) {
    return (word & 0xff0000f0u) == 0x200000f0u;
}

std::uint32_t byteSwap(std::uint32_t word) {
    return __builtin_bswap32(word);
}

void count(ServerStatistics* counts, Counter counter) {
    ServerStatistics::count(counts->*counter);
}

std::uint64_t microsecondsSince(UDPTarget::Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(UDPTarget::Clock::now() - start)
            .count());
}

}  // namespace

UDPTarget::~UDPTarget() {
    finish();
}

void UDPTarget::open(const std::string& bindAddress, int port) {
    if (!wake.valid()) {
        wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!wake.valid())
            throw std::runtime_error(errnoMessage("Failed to create the UDP wake-up"));
        wakeDescriptor.store(wake.get());
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!bindAddress.empty() && ::inet_pton(AF_INET, bindAddress.c_str(), &address.sin_addr) <= 0)
        throw std::runtime_error("Invalid address/Address not supported.");
    FileDescriptor fresh(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fresh.valid())
        throw std::runtime_error(errnoMessage("Failed to create UDP socket"));
    // Best effort: without it a burst of large packets loses its last ones, which the client's
    // recovery then sends again.
    ::setsockopt(fresh.get(), SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes,
                 sizeof kReceiveBufferBytes);
    if (::bind(fresh.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error(errnoMessage("Failed to bind UDP socket"));
    socket = std::move(fresh);
}

void UDPTarget::start(const NetworkAllowList& allowList, ServerStatistics& statistics,
                      Transaction transact, PageSizeReader readPageSize) {
    allowed = allowList;
    counts = &statistics;
    transaction = std::move(transact);
    pageSize = std::move(readPageSize);
    datagramWords.resize(kMostDatagramWords + 1);
    // A stop that came before this start is answered by the finish that follows it.
    std::uint64_t pending = 0;
    while (::read(wake.get(), &pending, sizeof pending) > 0) {
    }
    stopping.store(false);
    // Stop signals belong to the thread that waits in accept. SIGBUS must stay open: a bus error
    // in the window, blocked, would end the process without the line that says where.
    const SignalBlock stopsBelongToTheMainThread(SignalBlock::Which::stopSignals);
    thread = std::thread(&UDPTarget::run, this);
}

void UDPTarget::stop() {
    const int savedErrno = errno;
    stopping.store(true);
    const int fd = wakeDescriptor.load();
    if (fd >= 0) {
        const std::uint64_t one = 1;
        const ssize_t ignored = ::write(fd, &one, sizeof one);
        (void)ignored;
    }
    errno = savedErrno;
}

void UDPTarget::finish() {
    stop();
    if (thread.joinable())
        thread.join();
    for (const std::string& line : drops.allSummaries())
        TraceLog::writeErrorLine(line);
    summariesDue.reset();
    socket.reset();
}

void UDPTarget::run() {
    // Short poll delays of the transactions must not be stretched by the default timer slack.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    Datagram datagram;
    while (!stopping.load()) {
        waitForDatagrams();
        while (!stopping.load() && receive(datagram)) {
            serve(datagram);
            // A flood that never lets the socket run dry must not hold the summaries back.
            writeSummaries(datagram.arrived);
        }
        writeSummaries(Clock::now());
    }
}

void UDPTarget::waitForDatagrams() {
    int timeout = -1;
    if (summariesDue) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*summariesDue - Clock::now()).count();
        timeout = static_cast<int>(std::max<long long>(0, left));
    }
    pollfd watched[2] = {{socket.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    // An interrupted poll, or a failed one, only brings the next look at the socket sooner.
    ::poll(watched, 2, timeout);
}

bool UDPTarget::receive(Datagram& datagram) {
    for (;;) {
        socklen_t length = sizeof datagram.from;
        const ssize_t size =
            ::recvfrom(socket.get(), datagramWords.data(), 4 * datagramWords.size(), MSG_DONTWAIT,
                       reinterpret_cast<sockaddr*>(&datagram.from), &length);
        if (size >= 0) {
            datagram.size = static_cast<std::size_t>(size);
            datagram.arrived = Clock::now();
            return true;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return false;
        TraceLog::writeErrorLine("Error: " + errnoMessage("Failed to receive a UDP packet"));
        std::this_thread::sleep_for(kResourcePause);
        return false;
    }
}

std::uint64_t UDPTarget::Datagram::source() const {
    return UDPEndpoints::key(ntohl(from.sin_addr.s_addr), ntohs(from.sin_port));
}

UDPTarget::Packet UDPTarget::inspect(const void* bytes, std::size_t size) {
    Packet packet;
    if (size == 0) {
        packet.problem = Drop::empty;
        return packet;
    }
    if (size % 4 != 0) {
        packet.problem = Drop::partialWord;
        return packet;
    }
    std::uint32_t first = 0;
    std::memcpy(&first, bytes, sizeof first);
    packet.swapped = !isPacketHeader(first);
    packet.header = packet.swapped ? byteSwap(first) : first;
    if (!isPacketHeader(packet.header)) {
        packet.problem = Drop::notIpbus;
        return packet;
    }
    packet.type = static_cast<PacketType>(packet.header & 0xf);
    if (packet.type == status && size != 4 * kStatusPacketWords)
        packet.problem = Drop::statusLength;
    else if (packet.type == resend && size != 4)
        packet.problem = Drop::resendLength;
    else if (packet.type != control && packet.type != status && packet.type != resend)
        packet.problem = Drop::unknownType;
    return packet;
}

std::uint32_t UDPTarget::mtuBytes(std::uint32_t pageWords) {
    const std::uint32_t words =
        std::min({Mailbox::replyRoom(pageWords), Mailbox::largestRequest(pageWords),
                  static_cast<std::uint32_t>(kMostDatagramWords)});
    return 4 * words;
}

const char* UDPTarget::reasonOf(Drop why) {
    return kindOf(why).reason;
}

void UDPTarget::serve(const Datagram& datagram) {
    if (!allowed.allows(ntohl(datagram.from.sin_addr.s_addr))) {
        drop(datagram, Drop::notAllowed);
        return;
    }
    const Packet packet = inspect(datagramWords.data(), datagram.size);
    if (packet.problem) {
        drop(datagram, *packet.problem);
        return;
    }
    if (packet.type == control)
        serveControl(datagram, packet);
    else if (packet.type == status)
        serveStatus(datagram, packet);
    else
        serveResend(datagram, packet);
}

void UDPTarget::serveControl(const Datagram& datagram, const Packet& packet) {
    const std::size_t words = datagram.size / 4;
    if (words > Mailbox::largestRequest(wordsPerPage)) {
        refreshPageSize(datagram.arrived);
        if (words > Mailbox::largestRequest(wordsPerPage)) {
            drop(datagram, Drop::tooLarge);
            return;
        }
    }
    UDPEndpoint& endpoint = endpoints.use(datagram.source(), datagram.arrived);
    countEndpoints();
    if (!endpoint.admit(packet.header)) {
        drop(datagram, Drop::unexpectedId);
        return;
    }
    request.assign(datagramWords.begin(),
                   datagramWords.begin() + static_cast<std::ptrdiff_t>(words));
    const std::uint32_t idBits = packet.swapped ? byteSwap(kIdBits) : kIdBits;
    const std::uint32_t forwarded = request[0] & ~idBits;
    request[0] = forwarded;
    try {
        // A request that never reached the mailbox (its reply wait ran out first) read no size.
        const std::uint32_t told = transaction(request, datagram.arrived, frame);
        if (told != 0)
            wordsPerPage = told;
    } catch (const std::exception&) {
        endpoint.failed();
        count(counts, &ServerStatistics::udpFailed);
        return;
    }
    const std::size_t bytes = frame.size() - Framing::kCountBytes;
    // No reply came (UDP has no empty frame), or one too large for any datagram.
    if (bytes == 0 || bytes > 4 * kMostDatagramWords) {
        endpoint.unanswered(packet.header);
        count(counts, &ServerStatistics::udpUnanswered);
        return;
    }
    char* const reply = &frame[Framing::kCountBytes];
    restoreHeader(reply, bytes, packet, forwarded);
    endpoint.answered(packet.header, reply, bytes);
    count(counts, &ServerStatistics::udpServed);
    send(datagram, reply, bytes);
    counts->udpTransactionMicroseconds.record(microsecondsSince(datagram.arrived));
}

// The firmware copied the header it was given; the client must find its own.
void UDPTarget::restoreHeader(char* reply, std::size_t bytes, const Packet& packet,
                              std::uint32_t forwarded) {
    std::uint32_t first = 0;
    if (bytes < sizeof first)
        return;
    std::memcpy(&first, reply, sizeof first);
    if (first != forwarded)
        return;
    const std::uint32_t original = packet.swapped ? byteSwap(packet.header) : packet.header;
    std::memcpy(reply, &original, sizeof original);
}

void UDPTarget::serveStatus(const Datagram& datagram, const Packet& packet) {
    refreshPageSize(std::nullopt);
    const UDPEndpoint* const known = endpoints.find(datagram.source(), datagram.arrived);
    countEndpoints();
    const UDPEndpoint& state = known ? *known : unknownSource;
    std::array<std::uint32_t, UDPEndpoint::kStatusWords> words =
        state.status(mtuBytes(wordsPerPage));
    if (packet.swapped)
        std::transform(words.begin(), words.end(), words.begin(), byteSwap);
    count(counts, &ServerStatistics::udpStatus);
    send(datagram, words.data(), sizeof words);
}

void UDPTarget::serveResend(const Datagram& datagram, const Packet& packet) {
    UDPEndpoint* const known = endpoints.find(datagram.source(), datagram.arrived);
    countEndpoints();
    UDPEndpoint::Resend outcome = UDPEndpoint::Resend::notKept;
    const std::string* const reply = known ? known->resend(packet.header, outcome) : nullptr;
    if (outcome == UDPEndpoint::Resend::limitReached) {
        drop(datagram, Drop::resendLimit);
    } else if (reply == nullptr) {
        drop(datagram, Drop::notKept);
    } else {
        count(counts, &ServerStatistics::udpResent);
        send(datagram, reply->data(), reply->size());
    }
}

// Every reply is counted before it goes, so that a client that holds it finds it counted.
void UDPTarget::send(const Datagram& datagram, const void* bytes, std::size_t size) const {
    // A reply that the kernel cannot take now is lost like any datagram; the client's recovery
    // asks for it again.
    ::sendto(socket.get(), bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL,
             reinterpret_cast<const sockaddr*>(&datagram.from), sizeof datagram.from);
}

void UDPTarget::drop(const Datagram& datagram, Drop why) {
    const DropKind& kind = kindOf(why);
    count(counts, kind.counter);
    if (kind.reason == nullptr)
        return;
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &datagram.from.sin_addr, ip, sizeof ip);
    const std::vector<std::string> lines =
        drops.refused(datagram.arrived, ip, ntohs(datagram.from.sin_port), kind.reason);
    for (const std::string& line : lines)
        TraceLog::writeErrorLine(line);
    // A new window ends after every other one, so only the first changes when summaries are due.
    if (!lines.empty() && !summariesDue)
        summariesDue = drops.nextEnd();
}

void UDPTarget::writeSummaries(Clock::time_point now) {
    if (!summariesDue || now < *summariesDue)
        return;
    for (const std::string& line : drops.summaries(now))
        TraceLog::writeErrorLine(line);
    summariesDue = drops.nextEnd();
}

void UDPTarget::refreshPageSize(const std::optional<Clock::time_point>& arrived) {
    try {
        wordsPerPage = pageSize(arrived);
    } catch (const std::exception&) {
        // The window is going, or the mailbox stays busy: the size last seen stands.
    }
}

void UDPTarget::countEndpoints() const {
    counts->udpEndpoints.store(static_cast<std::int64_t>(endpoints.size()),
                               std::memory_order_relaxed);
}

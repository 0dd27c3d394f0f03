#include "TCPEchoServer.h"

#include <sys/prctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <future>
#include <map>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <tuple>

#include "DescriptorLimit.h"
#include "Framing.h"
#include "OutputLog.h"
#include "SignalBlock.h"
#include "TraceLog.h"

namespace {

// How long the destructor waits for client threads to leave before it gives up and leaves the
// window mapped for the rest of the process. Woken by the shutdown of their connections, threads
// leave within milliseconds (4,000 of them in about a second under an emulator), so the wait is
// short; but it must not be cut short: a thread still on its way out when the process tears
// itself down throws into a statically linked program whose unwind tables are already gone, and
// the program aborts instead of ending in order.
constexpr std::chrono::milliseconds kClientDrainTime(10000);
// How long a reply send may make no progress at all before its client is given up. The send runs
// after the mailbox has been released, so a client that stops reading costs only its own thread
// and buffers; a reader that drains even a little at a time is never given up. Ten times the
// usual IPbus client's reply time-out (1 s): a client silent for that long has given up on this
// connection itself.
constexpr std::chrono::milliseconds kStalledClientTime(10000);
// A client whose host crashed or lost its network is noticed after 60 s of silence and six
// unanswered probes 10 s apart: its connection (and its place under the connection limit) is
// given up two minutes after the last sign of life. IPbus clients that merely idle answer the
// probes from their kernel and stay connected.
constexpr std::chrono::seconds kKeepAliveIdle(60);
constexpr std::chrono::seconds kKeepAliveInterval(10);
constexpr int kKeepAliveProbes = 6;
// A connection that holds storage of the memory budget gives it back when its next frame has not
// begun this long after its reply went out: a client that goes on sends it within a round trip.
constexpr std::chrono::milliseconds kIdleAfter(10);
// An accept that fails for lack of descriptors or memory will fail again at once.
constexpr std::chrono::milliseconds kResourcePause(100);

// Ends the UDP side however the set-up and the accept loop end: its lines come before start
// returns, and so before "Server stopped.", and its transactions before the window goes.
class FinishOnExit {
  public:
    explicit FinishOnExit(UDPTarget& target) : target_(target) {}
    ~FinishOnExit() { target_.finish(); }
    FinishOnExit(const FinishOnExit&) = delete;
    FinishOnExit& operator=(const FinishOnExit&) = delete;

  private:
    UDPTarget& target_;
};

bool isResourceShortage(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

std::string hexAddress(std::uint64_t address) {
    char text[19];
    std::snprintf(text, sizeof text, "0x%" PRIx64, address);
    return text;
}

std::uint64_t microsecondsSince(std::chrono::steady_clock::time_point start) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

}  // namespace

// What one connection's transactions work in, kept from request to request so that a steady stream
// of requests allocates nothing. Storage beyond a request of the usual size (TCPSocket's first
// receive step) and a reply that the mailbox's first read holds comes out of the memory budget of
// all connections, and is kept only while frames that need it keep coming: it goes back once a
// frame did not need it, or the connection waits for its next frame, and the request's goes back
// too when a reply's send has to wait for its client. So a client that never reads its replies
// holds the budget with one reply, and one that waits or sends small frames holds none of it.
struct TCPEchoServer::Buffers {
    explicit Buffers(FrameBudget& memory) : requestShare(memory), replyShare(memory) {}

    // Declared first, so that they are given back once the storage is.
    FrameBudget::Share requestShare;
    FrameBudget::Share replyShare;
    std::vector<std::uint32_t> request;
    std::string frame;
    Mailbox::Transaction transaction;

    // The reply's storage beyond the mailbox's first read of a reply page, its count included.
    static std::uint64_t replyCharge(std::size_t capacity) {
        constexpr std::size_t kFree =
            Framing::kCountBytes + 4 * std::size_t{Mailbox::kReplyReadWords};
        return capacity > kFree ? capacity - kFree : 0;
    }

    // Returns: false, with the reply's storage given back, when the budget cannot take it.
    bool chargeReply() {
        if (replyShare.resize(replyCharge(frame.capacity())))
            return true;
        releaseReply();
        return false;
    }

    bool holdsBudget() const { return requestShare.size() > 0 || replyShare.size() > 0; }

    // Gives back what the frame just served did not need (half of it or more).
    void releaseUnneeded() {
        if (requestShare.size() > 2 * TCPSocket::chargeFor(request.size()))
            releaseRequest();
        if (replyShare.size() > 2 * replyCharge(frame.size()))
            releaseReply();
    }

    void releaseRequest() {
        if (requestShare.size() == 0)
            return;
        std::vector<std::uint32_t>().swap(request);
        requestShare.resize(0);
    }

    void releaseReply() {
        if (replyShare.size() == 0)
            return;
        std::string().swap(frame);
        replyShare.resize(0);
    }
};

// The connections being served. Client threads hold it as well as the server, because a thread
// that is still on its way out when the server is destroyed (its drain gave up waiting) still
// forgets its connection here; a window that such threads might still reach lives here too, until
// the last of them ends.
struct TCPEchoServer::ClientRegistry {
    std::mutex mutex;
    std::condition_variable gone;
    // Each connection's descriptor, with its client's IPv4 address (host order).
    std::map<int, std::uint32_t> descriptors;
    // Connections open from each source address.
    std::map<std::uint32_t, long> perSource;
    // The memory the requests and replies of all connections may hold beyond a first step each.
    FrameBudget requestMemory;
    std::unique_ptr<MemoryWindow> abandonedWindow;
    // Declared after the window it works on, so that it goes first.
    std::unique_ptr<Mailbox> abandonedMailbox;
};

TCPEchoServer::TCPEchoServer()
    : clients(std::make_shared<ClientRegistry>()), stats(std::make_shared<ServerStatistics>()) {}

TCPEchoServer::TCPEchoServer(int listenPort)
    : port(listenPort),
      clients(std::make_shared<ClientRegistry>()),
      stats(std::make_shared<ServerStatistics>()) {}

TCPEchoServer::~TCPEchoServer() {
    stop();
    releaseWindowWhenIdle();
}

void TCPEchoServer::configure(int listenPort, std::uint64_t address, const std::string& device) {
    port = listenPort;
    memoryAddress = address;
    devicePath = device;
}

void TCPEchoServer::configureAccess(const std::string& address, const NetworkAllowList& networks,
                                    long limit, long perSource) {
    bindAddress = address;
    allowList = networks;
    connectionLimit = limit;
    perSourceSetting = perSource;
}

long TCPEchoServer::defaultPerSourceLimit(long connections) {
    return std::min(kDefaultPerSourceLimit, std::max(1L, connections / 2));
}

void TCPEchoServer::limitRequestMemory(std::uint64_t bytes) {
    clients->requestMemory.setTotal(bytes);
}

void TCPEchoServer::runAs(const UserAccount& user) {
    account = user;
}

void TCPEchoServer::start() {
    if (port == 0 || memoryAddress == 0) {
        throw std::out_of_range("Must set port and memory address");
    }
    // A stop (SIGINT) may come at any moment of the set-up and take the socket away, or even
    // before start, once the handler is in place; it is honoured: start then returns as after any
    // stop, instead of failing or serving. However start ends, it has answered every stop so far.
    const unsigned stopsBefore = stopsHonoured;
    try {
        setUpAndServe(stopsBefore);
    } catch (...) {
        stopsHonoured = stops.load();
        throw;
    }
    stopsHonoured = stops.load();
}

void TCPEchoServer::setUpAndServe(unsigned stopsBefore) {
    if (stops.load() != stopsBefore)
        return;
    // Started before the listening line, so that the bridge's own threads are all there when it
    // serves (within main's session, which outlasts the server, this one only counts).
    const OutputLog::Session output(verbose);
    const FinishOnExit udpFinished(udp);
    fitConnectionsToDescriptors();
    warnOfUnguardedLateReplies();
    perSourceLimit =
        perSourceSetting > 0 ? perSourceSetting : defaultPerSourceLimit(connectionLimit);
    try {
        openListeningSocket();
        TraceLog::writeLine("Server is listening on port " + std::to_string(port));
        if (udp.isOpen())
            TraceLog::writeLine("Server is listening on UDP port " + std::to_string(udpPort));
        auto fresh = std::make_unique<MemoryWindow>(memoryAddress, devicePath);
        fresh->verbose = traceWindow;
        auto freshMailbox = std::make_unique<Mailbox>(*fresh, releasing, mailboxSettings);
        {
            std::lock_guard<TimedLock> lock(deviceMutex);
            window.swap(fresh);
            mailbox.swap(freshMailbox);
        }
        // A mistyped address or device shows here, in the journal, before any client does.
        TraceLog::writeLine("Memory window: " + std::to_string(MemoryWindow::kSizeBytes) +
                            " bytes at " + hexAddress(memoryAddress) + " of " + devicePath);
        // Everything that needs root is done: the device is mapped, the port bound.
        if (account)
            account->becomeUser();
        startUdp();
    } catch (const std::runtime_error&) {
        if (stops.load() != stopsBefore)
            return;
        throw;
    }
    if (verbose)
        mailbox->writeStatusDump();

    running.store(true);
    if (stops.load() != stopsBefore)
        running.store(false);
    acceptLoop();
}

void TCPEchoServer::fitConnectionsToDescriptors() {
    const DescriptorLimit::Fit fit = DescriptorLimit::fit(connectionLimit);
    if (fit.connections >= connectionLimit)
        return;
    TraceLog::writeLine("Connection limit lowered from " + std::to_string(connectionLimit) +
                        " to " + std::to_string(fit.connections) +
                        " to fit the descriptor limit of " + std::to_string(fit.softLimit));
    connectionLimit = fit.connections;
}

void TCPEchoServer::warnOfUnguardedLateReplies() const {
    if (mailboxSettings.lateReplyWait.count() != 0 ||
        mailboxSettings.replyCheck != Mailbox::ReplyCheck::off)
        return;
    TraceLog::writeLine(
        "Late replies can reach other clients: -l 0 drops none, and no reply check (-k ipbus) "
        "holds them back");
}

void TCPEchoServer::openListeningSocket() {
    serverSocket.create();
    serverSocket.setReuseAddress();
    serverSocket.setAddress(bindAddress, port);
    // Before listen, so that every accepted connection inherits the buffers and the window that
    // its handshake announces fits them.
    serverSocket.setBufferSizes(kSendBufferBytes, kReceiveBufferBytes);
    serverSocket.bindSocket();
    // A burst of clients must not wait for SYN retransmissions: take the system's maximum.
    serverSocket.listenSocket(SOMAXCONN);
    // Bound here too, before the listening line: a port that is taken ends the start before the
    // bridge says it listens, and -u has not yet given up the right to bind a low port.
    if (udpPort != 0)
        udp.open(bindAddress, udpPort);
}

void TCPEchoServer::startUdp() {
    if (!udp.isOpen())
        return;
    auto buffers = std::make_shared<Buffers>(clients->requestMemory);
    auto transaction = [this, buffers](std::vector<std::uint32_t>& request,
                                       UDPTarget::Clock::time_point arrived, std::string& frame) {
        return runDatagram(*buffers, request, arrived, frame);
    };
    udp.start(allowList, *stats, transaction,
              [this](const std::optional<UDPTarget::Clock::time_point>& arrived) {
                  return readWordsPerPage(arrived);
              });
}

std::uint32_t TCPEchoServer::runDatagram(Buffers& b, std::vector<std::uint32_t>& request,
                                         UDPTarget::Clock::time_point arrived, std::string& frame) {
    b.request.swap(request);
    // A datagram has no connection to lose: nothing to ask before it is written.
    b.transaction = runLockedTransaction(b, arrived, Mailbox::GoneCheck{}, *stats);
    if (b.transaction.outcome == Mailbox::Outcome::refused)
        throw Mailbox::RefusedPage(b.transaction.refusal);
    if (verbose)
        traceAfterTransaction(b);
    frame.swap(b.frame);
    return b.transaction.wordsPerPage;
}

std::uint32_t TCPEchoServer::readWordsPerPage(
    const std::optional<std::chrono::steady_clock::time_point>& arrived) {
    // A control packet waits for the mailbox as its transaction would. A status packet must not
    // wait behind a transaction whose firmware is silent: its asker gives up on it after 20 ms.
    const auto until = arrived ? *arrived + mailboxSettings.replyWait
                               : TimedLock::Clock::now() + std::chrono::milliseconds(10);
    std::unique_lock<TimedLock> lock(deviceMutex, until);
    if (!lock.owns_lock())
        throw std::runtime_error("The mailbox is busy");
    if (releasing.load() || !mailbox)
        throw std::runtime_error("No memory window");
    return mailbox->readWordsPerPage();
}

void TCPEchoServer::stop() {
    running.store(false);
    stops.fetch_add(1);
    serverSocket.shutdownSocket();
    serverSocket.closeSocket();
    udp.stop();
}

void TCPEchoServer::acceptLoop() {
    while (running.load()) {
        try {
            admit(serverSocket.acceptClient());
        } catch (const std::runtime_error& error) {
            if (!running.load())
                return;
            const auto* socketError = dynamic_cast<const SocketError*>(&error);
            // A signal that does not stop the server (SIGUSR1) interrupts the accept only.
            if (socketError && socketError->error() == EINTR)
                continue;
            TraceLog::writeErrorLine(std::string("Error: ") + error.what());
            if (socketError && isResourceShortage(socketError->error())) {
                std::this_thread::sleep_for(kResourcePause);
            }
        }
    }
}

void TCPEchoServer::admit(const ClientInfo& client) {
    std::uint32_t source = 0;
    std::string refusal = refusalOf(client, source);
    if (refusal.empty())
        refusal = startClientThread(client, source);
    if (!refusal.empty()) {
        refuse(client, refusal);
        return;
    }
    ServerStatistics::count(stats->accepted);
}

std::string TCPEchoServer::refusalOf(const ClientInfo& client, std::uint32_t& source) const {
    if (!parseDottedIPv4(client.ip, source) || !allowList.allows(source))
        return "not in an allowed network";
    if (stats->openConnections.load() >= connectionLimit)
        return "connection limit of " + std::to_string(connectionLimit) + " reached";
    if (connectionsFrom(source) >= perSourceLimit) {
        return "connection limit of " + std::to_string(perSourceLimit) +
               " per source address reached";
    }
    return {};
}

long TCPEchoServer::connectionsFrom(std::uint32_t source) const {
    std::lock_guard<std::mutex> lock(clients->mutex);
    const auto found = clients->perSource.find(source);
    return found == clients->perSource.end() ? 0 : found->second;
}

void TCPEchoServer::refuse(const ClientInfo& client, const std::string& reason) {
    TCPSocket refused(client.descriptor);
    refused.closeSocket();
    ServerStatistics::count(stats->refused);
    OutputLog::refused(client.ip, client.port, reason);
}

std::string TCPEchoServer::startClientThread(const ClientInfo& client, std::uint32_t source) {
    const int descriptor = client.descriptor;
    {
        std::lock_guard<std::mutex> lock(clients->mutex);
        clients->descriptors.emplace(descriptor, source);
        ++clients->perSource[source];
    }
    // Counted before the thread starts, so that the next accept already sees it.
    stats->openConnections.fetch_add(1);
    // The thread serves once its client's line is out: a line of its own must not come first.
    // Should the line fail, the thread is told so, and gives the connection up unserved.
    std::promise<bool> announced;
    try {
        const SignalBlock clientThreadsIgnoreStops(SignalBlock::Which::stopSignals);
        // The thread holds its own share of the registry and the counts: it may outlive the
        // server.
        std::thread([this, registry = clients, counts = stats, client,
                     go = announced.get_future()]() mutable {
            if (go.get()) {
                serveClient(client, *registry, *counts);
                return;
            }
            counts->openConnections.fetch_sub(1);
            forgetClient(*registry, client.descriptor);
            TCPSocket unserved(client.descriptor);
        }).detach();
    } catch (const std::system_error& error) {
        forgetUnserved(descriptor);
        return "could not start its thread: " + error.code().message();
    } catch (...) {
        forgetUnserved(descriptor);
        TCPSocket unserved(descriptor);
        throw;
    }
    try {
        TraceLog::writeLine("Client connected: " + client.ip + ":" + std::to_string(client.port));
    } catch (...) {
        announced.set_value(false);
        throw;
    }
    announced.set_value(true);
    return {};
}

void TCPEchoServer::forgetUnserved(int descriptor) {
    stats->openConnections.fetch_sub(1);
    forgetClient(*clients, descriptor);
}

void TCPEchoServer::handleClient(int clientSocket) {
    ClientInfo client;
    client.descriptor = clientSocket;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(clientSocket, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
        peer.sin_family == AF_INET) {
        std::tie(client.ip, client.port) = TCPSocket::peerEndpoint(peer);
    }
    const std::shared_ptr<ClientRegistry> registry = clients;
    const std::shared_ptr<ServerStatistics> counts = stats;
    counts->openConnections.fetch_add(1);
    serveClient(client, *registry, *counts);
}

void TCPEchoServer::serveClient(const ClientInfo& client, ClientRegistry& registry,
                                ServerStatistics& counts) {
    const int clientSocket = client.descriptor;
    TCPSocket connection(clientSocket);
    // Short poll delays must not be stretched by the default 50 us timer slack.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    // A client that has stopped reading for good must not keep its thread and buffers for ever.
    connection.setSendTimeout(kStalledClientTime);
    try {
        connection.setNoDelay();
        connection.setKeepAlive(kKeepAliveIdle, kKeepAliveInterval, kKeepAliveProbes);
    } catch (const std::runtime_error&) {
        // A connection that is not TCP (a test's socketpair) has no Nagle to turn off.
    }
    Buffers buffers(registry.requestMemory);
    while (serveRequest(connection, client, buffers, counts)) {
    }
    // Forgotten before it is closed: once closed, accept may hand out the same number again.
    forgetClient(registry, clientSocket);
    connection.closeSocket();
    counts.openConnections.fetch_sub(1);
}

bool TCPEchoServer::serveRequest(TCPSocket& connection, const ClientInfo& client, Buffers& buffers,
                                 ServerStatistics& counts) {
    try {
        connection.receivePacket(buffers.request, buffers.requestShare);
        const auto received = std::chrono::steady_clock::now();
        ServerStatistics::count(counts.requests);
        ServerStatistics::count(counts.wordsIn, buffers.request.size());
        answerRequest(connection, buffers, received, counts);
        ServerStatistics::count(counts.wordsOut, buffers.frame.size() / 4 - 1);
        counts.transactionMicroseconds.record(microsecondsSince(received));
    } catch (const ConnectionClosed&) {
        reportClientEnd(client, counts.closed);
        return false;
    } catch (...) {
        reportClientEnd(client, counts.clientErrors);
        return false;
    }
    if (verbose)
        traceAfterTransaction(buffers);
    buffers.releaseUnneeded();
    // A client that goes on sends its next frame at once (or has sent it); one that waits longer
    // must not hold the budget meanwhile.
    if (buffers.holdsBudget() && !connection.readableWithin(kIdleAfter)) {
        buffers.releaseRequest();
        buffers.releaseReply();
    }
    return true;
}

void TCPEchoServer::answerRequest(TCPSocket& connection, Buffers& b,
                                  std::chrono::steady_clock::time_point arrival,
                                  ServerStatistics& counts) {
    b.transaction = runLockedTransaction(
        b, arrival, [&connection] { return connection.peerHasGone(); }, counts);
    if (b.transaction.outcome == Mailbox::Outcome::refused)
        throw Mailbox::RefusedPage(b.transaction.refusal);
    if (b.transaction.outcome == Mailbox::Outcome::clientGone)
        throw ConnectionClosed();
    // The mailbox is free once its reply page has been read: a client that reads its replies
    // slowly holds up nobody but itself.
    try {
        // The request's words are in the mailbox: a send that waits for a slow reader need not
        // hold their storage too.
        connection.sendAll(b.frame, [&b] { b.releaseRequest(); });
    } catch (const SocketError& error) {
        // A send that made no progress for the stall limit (or a peer that vanished with data
        // unacknowledged) gives the client up.
        if (error.error() == ETIMEDOUT)
            ServerStatistics::count(counts.droppedReaders);
        throw;
    }
}

Mailbox::Transaction TCPEchoServer::runLockedTransaction(
    Buffers& b, std::chrono::steady_clock::time_point arrival,
    const Mailbox::GoneCheck& clientGone, ServerStatistics& counts) {
    bool charged = true;
    const Mailbox::Transaction t = transactUnderLock(b, arrival, clientGone, charged);
    // Written once the mailbox is free: a log that takes its time holds up this request alone.
    Mailbox::writeLines(t);
    countOutcome(t, counts);
    if (!charged)
        throw std::runtime_error("Reply does not fit the memory left for replies");
    return t;
}

Mailbox::Transaction TCPEchoServer::transactUnderLock(Buffers& b,
                                                      std::chrono::steady_clock::time_point arrival,
                                                      const Mailbox::GoneCheck& clientGone,
                                                      bool& charged) {
    const std::vector<std::uint32_t>& request = b.request;
    std::string& frame = b.frame;
    // Asked here, outside the mailbox, so that nobody waits behind the request of a client that
    // has gone (the transaction asks again if the request has to wait).
    if (clientGone && clientGone())
        return Mailbox::clientHasGone();
    // A request still waiting for the mailbox when its reply wait is over is not written: its
    // client gets the bridge's clean failure in time, rather than its own time-out.
    std::unique_lock<TimedLock> lock(deviceMutex, arrival + mailboxSettings.replyWait);
    if (!lock.owns_lock())
        return Mailbox::expiredWaitingForTheMailbox(frame, arrival);
    if (releasing.load() || !mailbox)
        throw std::runtime_error("No memory window");
    if (verbose) {
        TraceLog::writeLine("Content of received packet is: ");
        dumpWords(request);
        mailbox->writeStatusDump();
    }
    Mailbox::Transaction t = mailbox->transact(request, frame, verbose, arrival, clientGone);
    const bool answered =
        t.outcome != Mailbox::Outcome::refused && t.outcome != Mailbox::Outcome::clientGone;
    // Charged before the mailbox is free, so that at most the one reply of the transaction that
    // holds it is ever outside the budget.
    if (answered && !b.chargeReply()) {
        charged = false;
        return t;
    }
    if (verbose && answered) {
        TraceLog::writeLine("Returning packet with content: ");
        dumpBytes(frame);
    }
    return t;
}

void TCPEchoServer::countOutcome(const Mailbox::Transaction& t, ServerStatistics& counts) {
    switch (t.outcome) {
        case Mailbox::Outcome::timedOut:
            ServerStatistics::count(counts.timeouts);
            break;
        case Mailbox::Outcome::expired:
            ServerStatistics::count(counts.unwrittenTimeouts);
            break;
        case Mailbox::Outcome::clientGone:
            ServerStatistics::count(counts.abandonedRequests);
            break;
        case Mailbox::Outcome::refused:
            ServerStatistics::count(counts.refusedPages);
            break;
        case Mailbox::Outcome::replied:
            break;
    }
    if (t.droppedLateReply)
        ServerStatistics::count(counts.lateReplies);
    ServerStatistics::count(counts.foreignReplies, t.foreignReplies);
}

void TCPEchoServer::traceAfterTransaction(const Buffers& b) {
    const Mailbox::Transaction& t = b.transaction;
    const std::uint32_t waited = t.delay * t.polls;
    TraceLog::writeLine("Time:" + std::to_string(waited) + " ns Waiting, Delay: " +
                        std::to_string(t.delay) + " Loops: " + std::to_string(t.polls));
    // Once the window has been released (a stop whose wait for the client threads gave up, or
    // a connection the server was not told of), there is no counter to show. While the stop
    // waits for this thread the window is still there.
    if (windowReleased.load())
        return;
    std::vector<std::uint32_t> status;
    {
        std::lock_guard<TimedLock> lock(deviceMutex);
        if (!mailbox)
            return;
        mailbox->readStatus(status);
    }
    TraceLog::writeLine("Replies:" + std::to_string(status[Mailbox::kNumberOfReplies]) +
                        " startedWith: " + std::to_string(t.baseline));
}

void TCPEchoServer::dumpBytes(const std::string& bytes) const {
    std::string text = "Buffer " + std::to_string(bytes.size()) + " bytes:\n";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        TraceLog::fillWithZeros();
        text += TraceLog::hexField(static_cast<unsigned char>(bytes[i]), 2);
        text += ' ';
        if ((i + 1) % 4 == 0)
            text += '\n';
    }
    text += '\n';
    TraceLog::writeBlock(text);
}

void TCPEchoServer::dumpWords(const std::vector<std::uint32_t>& words) const {
    std::string text = "Buffer " + std::to_string(4 * words.size()) + " bytes:\n";
    for (std::uint32_t word : words) {
        text += TraceLog::hexField(word, 16);
        text += '\n';
    }
    text += '\n';
    TraceLog::writeBlock(text);
}

void TCPEchoServer::reportClientEnd(const ClientInfo& client,
                                    ServerStatistics::Counter& how) const {
    if (releasing.load())
        return;
    ServerStatistics::count(how);
    // Written for every end, an ordinary close too: the line is what the operator knows. A host
    // that connects and leaves in a loop gets a few lines a second and a count of the rest.
    OutputLog::clientEnded(client.ip, client.descriptor);
}

void TCPEchoServer::forgetClient(ClientRegistry& registry, int descriptor) {
    std::lock_guard<std::mutex> lock(registry.mutex);
    const auto found = registry.descriptors.find(descriptor);
    if (found == registry.descriptors.end())
        return;
    const auto source = registry.perSource.find(found->second);
    if (source != registry.perSource.end() && --source->second <= 0)
        registry.perSource.erase(source);
    registry.descriptors.erase(found);
    if (registry.descriptors.empty())
        registry.gone.notify_all();
}

void TCPEchoServer::releaseWindowWhenIdle() {
    ClientRegistry& registry = *clients;
    std::unique_lock<std::mutex> lock(registry.mutex);
    releasing.store(true);
    for (const auto& connection : registry.descriptors)
        ::shutdown(connection.first, SHUT_RDWR);
    const bool idle = registry.gone.wait_for(lock, kClientDrainTime,
                                             [&registry] { return registry.descriptors.empty(); });
    lock.unlock();
    // Gone already once start has returned; with releasing set, a transaction it still runs
    // ends at its next poll.
    udp.finish();
    // With releasing set, a transaction that holds the mailbox ends at its next poll or send (its
    // connection is shut down), and none begins after it: once the mailbox is taken here, no
    // transaction touches the window again.
    std::lock_guard<TimedLock> device(deviceMutex);
    windowReleased.store(true);
    if (idle) {
        mailbox.reset();
        window.reset();
    } else {
        registry.abandonedWindow = std::move(window);
        registry.abandonedMailbox = std::move(mailbox);
    }
}

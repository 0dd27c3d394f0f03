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

#include "DescriptorLimit.h"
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
// An accept that fails for lack of descriptors or memory will fail again at once.
constexpr std::chrono::milliseconds kResourcePause(100);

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

// What one connection's transactions work in; kept from request to request so that a steady
// stream of requests allocates nothing.
struct TCPEchoServer::Buffers {
    explicit Buffers(FrameBudget& requestMemory) : requestShare(requestMemory) {}

    // The request's storage beyond its first step, out of the budget of all connections; declared
    // first, so that it is given back once the storage is.
    FrameBudget::Share requestShare;
    std::vector<std::uint32_t> request;
    std::string frame;
    Mailbox::Transaction transaction;

    // One unusually large request must not leave a connection holding its buffers: a thousand
    // idle connections would keep gigabytes.
    void releaseLargeStorage() {
        releaseIfLarge(request);
        if (frame.capacity() > 4 * kKeptWords)
            std::string().swap(frame);
    }

  private:
    static constexpr std::size_t kKeptWords = 16384;
    static void releaseIfLarge(std::vector<std::uint32_t>& words) {
        if (words.capacity() > kKeptWords)
            std::vector<std::uint32_t>().swap(words);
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
    // The memory the requests of all connections may hold beyond a first step each.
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
    // serves; every line of the loop is out before start returns, and so before "Server stopped.".
    const AcceptLog::Session logging(acceptLog);
    fitConnectionsToDescriptors();
    warnOfUnguardedLateReplies();
    perSourceLimit =
        perSourceSetting > 0 ? perSourceSetting : defaultPerSourceLimit(connectionLimit);
    try {
        openListeningSocket();
        TraceLog::writeLine("Server is listening on port " + std::to_string(port));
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
    serverSocket.bindSocket();
    // A burst of clients must not wait for SYN retransmissions: take the system's maximum.
    serverSocket.listenSocket(SOMAXCONN);
}

void TCPEchoServer::stop() {
    running.store(false);
    stops.fetch_add(1);
    serverSocket.shutdownSocket();
    serverSocket.closeSocket();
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
            acceptLog.error(std::string("Error: ") + error.what());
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
    acceptLog.refused(client.ip, client.port, reason);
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
        std::thread([this, registry = clients, counts = stats, descriptor,
                     go = announced.get_future()]() mutable {
            if (go.get()) {
                serveClient(descriptor, *registry, *counts);
                return;
            }
            counts->openConnections.fetch_sub(1);
            forgetClient(*registry, descriptor);
            TCPSocket unserved(descriptor);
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
        acceptLog.connected(client.ip, client.port);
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
    const std::shared_ptr<ClientRegistry> registry = clients;
    const std::shared_ptr<ServerStatistics> counts = stats;
    counts->openConnections.fetch_add(1);
    serveClient(clientSocket, *registry, *counts);
}

void TCPEchoServer::serveClient(int clientSocket, ClientRegistry& registry,
                                ServerStatistics& counts) {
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
    while (serveRequest(connection, clientSocket, buffers, counts)) {
    }
    // Forgotten before it is closed: once closed, accept may hand out the same number again.
    forgetClient(registry, clientSocket);
    connection.closeSocket();
    counts.openConnections.fetch_sub(1);
}

bool TCPEchoServer::serveRequest(TCPSocket& connection, int clientSocket, Buffers& buffers,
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
        reportClientEnd(clientSocket, counts.closed);
        return false;
    } catch (...) {
        reportClientEnd(clientSocket, counts.clientErrors);
        return false;
    }
    if (verbose)
        traceAfterTransaction(buffers);
    buffers.releaseLargeStorage();
    return true;
}

void TCPEchoServer::answerRequest(TCPSocket& connection, Buffers& b,
                                  std::chrono::steady_clock::time_point arrival,
                                  ServerStatistics& counts) {
    b.transaction = runLockedTransaction(
        b.request, b.frame, arrival, [&connection] { return connection.peerHasGone(); }, counts);
    if (b.transaction.outcome == Mailbox::Outcome::refused)
        throw Mailbox::RefusedPage(b.transaction.refusal);
    if (b.transaction.outcome == Mailbox::Outcome::clientGone)
        throw ConnectionClosed();
    // The mailbox is free once its reply page has been read: a client that reads its replies
    // slowly holds up nobody but itself.
    try {
        connection.sendAll(b.frame);
    } catch (const SocketError& error) {
        // A send that made no progress for the stall limit (or a peer that vanished with data
        // unacknowledged) gives the client up.
        if (error.error() == ETIMEDOUT)
            ServerStatistics::count(counts.droppedReaders);
        throw;
    }
}

Mailbox::Transaction TCPEchoServer::runLockedTransaction(
    const std::vector<std::uint32_t>& request, std::string& frame,
    std::chrono::steady_clock::time_point arrival, const Mailbox::GoneCheck& clientGone,
    ServerStatistics& counts) {
    const Mailbox::Transaction t = transactUnderLock(request, frame, arrival, clientGone);
    // Written once the mailbox is free: a log that takes its time holds up this request alone.
    Mailbox::writeLines(t);
    countOutcome(t, counts);
    return t;
}

Mailbox::Transaction TCPEchoServer::transactUnderLock(const std::vector<std::uint32_t>& request,
                                                      std::string& frame,
                                                      std::chrono::steady_clock::time_point arrival,
                                                      const Mailbox::GoneCheck& clientGone) {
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

void TCPEchoServer::reportClientEnd(int clientSocket, ServerStatistics::Counter& how) const {
    if (releasing.load())
        return;
    ServerStatistics::count(how);
    // Written for every end, an ordinary close too: the line is what the operator knows.
    TraceLog::writeErrorLine("Error handling client on socket " + std::to_string(clientSocket));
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

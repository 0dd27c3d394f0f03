#include "TCPEchoServer.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <set>
#include <stdexcept>
#include <thread>

#include "TraceLog.h"

namespace {

// How long the destructor waits for client threads to leave the window before it gives up and
// leaves the window mapped for the rest of the process.
constexpr std::chrono::milliseconds kClientDrainTime(500);
// How long a reply send may make no progress before its client is given up: long enough for the
// largest reply over a slow link, short enough that the other clients (who give up after 1 s by
// default) are not failed by a client that has stopped reading.
constexpr std::chrono::milliseconds kStalledClientTime(500);
// An accept that fails for lack of descriptors or memory will fail again at once.
constexpr std::chrono::milliseconds kResourcePause(100);
// A sleep shorter than this lasts far longer than asked (the kernel's wake-up latency), so such
// waits spin on the clock instead.
constexpr std::uint32_t kSpinBelowNs = 20000;
// Firmware that answers at all answers within microseconds, so the first polls of a transaction
// follow their delay closely. A transaction still waiting after kPromptPolls polls (or
// kPromptPollTime) polls at most every kPatientPollNs from then on: its 10,001 polls then give the
// firmware about half a second, as long as a poll loop of default-slack sleeps always gave it,
// instead of a time-out within a fraction of a millisecond that would hand the client a stale
// reply page because the firmware (or the machine) was busy for a moment.
constexpr std::uint32_t kPromptPolls = 1000;
constexpr auto kPromptPollTime = std::chrono::milliseconds(2);
constexpr std::uint32_t kPatientPollNs = 50000;
constexpr std::uint32_t kPollsPerClockCheck = 16;

// Blocks SIGINT on the calling thread for the life of the object. Threads started meanwhile
// inherit the block, so that SIGINT is always taken by the main thread, whose accept it ends.
class InterruptBlock {
  public:
    InterruptBlock() {
        sigset_t interrupt;
        sigemptyset(&interrupt);
        sigaddset(&interrupt, SIGINT);
        pthread_sigmask(SIG_BLOCK, &interrupt, &previous);
    }
    ~InterruptBlock() { pthread_sigmask(SIG_SETMASK, &previous, nullptr); }
    InterruptBlock(const InterruptBlock&) = delete;
    InterruptBlock& operator=(const InterruptBlock&) = delete;

  private:
    sigset_t previous;
};

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Waits at least ns nanoseconds; a signal does not shorten the wait.
void waitAtLeast(std::uint32_t ns) {
    if (ns < kSpinBelowNs) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(ns);
        while (std::chrono::steady_clock::now() < until)
            cpuRelax();
        return;
    }
    timespec remaining{static_cast<time_t>(ns / 1000000000u), static_cast<long>(ns % 1000000000u)};
    while (::nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
    }
}

bool isResourceShortage(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

const char* const kStatusLabels[4] = {
    "Number of Pages:   ",
    "Words per Page:    ",
    "Next Page Intex:   ",
    "Number of Replies: ",
};

}  // namespace

// What one connection's transactions work in; kept from request to request so that a steady
// stream of requests allocates nothing.
struct TCPEchoServer::Buffers {
    std::vector<std::uint32_t> request;
    std::vector<std::uint32_t> staging;
    std::vector<std::uint32_t> statusWord;
    std::vector<std::uint32_t> status;
    std::vector<std::uint32_t> reply;
    std::vector<std::uint32_t> replyTail;
    std::string frame;
    std::uint32_t delay = 0;
    std::uint32_t polls = 0;
    std::uint32_t baseline = 0;

    // One unusually large request must not leave a connection holding its buffers: a thousand
    // idle connections would keep gigabytes.
    void releaseLargeStorage() {
        releaseIfLarge(request);
        releaseIfLarge(staging);
        releaseIfLarge(reply);
        releaseIfLarge(replyTail);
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
    std::set<int> descriptors;
    std::unique_ptr<MemoryWindow> abandonedWindow;
};

TCPEchoServer::TCPEchoServer() : clients(std::make_shared<ClientRegistry>()) {}

TCPEchoServer::TCPEchoServer(int listenPort)
    : port(listenPort), clients(std::make_shared<ClientRegistry>()) {}

TCPEchoServer::~TCPEchoServer() {
    stop();
    releaseWindowWhenIdle();
}

void TCPEchoServer::configure(int listenPort, std::uint64_t address, const std::string& device) {
    port = listenPort;
    memoryAddress = address;
    devicePath = device;
}

void TCPEchoServer::start() {
    if (port == 0 || memoryAddress == 0) {
        throw std::out_of_range("Must set port and memory address");
    }
    // A stop (SIGINT) may come at any moment of the set-up and take the socket away; it is
    // honoured: start then returns as after any stop, instead of failing or serving.
    const unsigned stopsBefore = stops.load();
    try {
        openListeningSocket();
        TraceLog::writeLine("Server is listening on port " + std::to_string(port));
        auto fresh = std::make_unique<MemoryWindow>(memoryAddress, devicePath);
        {
            std::lock_guard<std::mutex> lock(deviceMutex);
            window.swap(fresh);
        }
    } catch (const std::runtime_error&) {
        if (stops.load() != stopsBefore)
            return;
        throw;
    }
    if (verbose)
        writeStatusDump();

    running.store(true);
    if (stops.load() != stopsBefore)
        running.store(false);
    acceptLoop();
}

void TCPEchoServer::openListeningSocket() {
    serverSocket.create();
    serverSocket.setReuseAddress();
    serverSocket.setAddress("", port);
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
            const ClientInfo client = serverSocket.acceptClient();
            TraceLog::writeLine("Client connected: " + client.ip + ":" +
                                std::to_string(client.port));
            startClientThread(client.descriptor);
        } catch (const std::runtime_error& error) {
            if (!running.load())
                return;
            TraceLog::writeErrorLine(std::string("Error: ") + error.what());
            const auto* socketError = dynamic_cast<const SocketError*>(&error);
            if (socketError && isResourceShortage(socketError->error())) {
                std::this_thread::sleep_for(kResourcePause);
            }
        }
    }
}

void TCPEchoServer::startClientThread(int descriptor) {
    {
        std::lock_guard<std::mutex> lock(clients->mutex);
        clients->descriptors.insert(descriptor);
    }
    try {
        InterruptBlock clientThreadsIgnoreInterrupts;
        // The thread holds its own share of the registry: it may outlive the server.
        std::thread([this, registry = clients, descriptor] {
            serveClient(descriptor, *registry);
        }).detach();
    } catch (...) {
        forgetClient(*clients, descriptor);
        TCPSocket unserved(descriptor);
        throw;
    }
}

void TCPEchoServer::handleClient(int clientSocket) {
    serveClient(clientSocket, *clients);
}

void TCPEchoServer::serveClient(int clientSocket, ClientRegistry& registry) {
    TCPSocket connection(clientSocket);
    // Short poll delays must not be stretched by the default 50 us timer slack.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    try {
        // The reply is sent while the mailbox is held for every client: one that has stopped
        // reading must not hold it for ever.
        connection.setSendTimeout(kStalledClientTime);
        connection.setNoDelay();
    } catch (const std::runtime_error&) {
        // A connection that is not TCP (a test's socketpair) has no Nagle to turn off.
    }
    Buffers buffers;
    while (serveRequest(connection, clientSocket, buffers)) {
    }
    // Forgotten before it is closed: once closed, accept may hand out the same number again.
    forgetClient(registry, clientSocket);
    connection.closeSocket();
}

bool TCPEchoServer::serveRequest(TCPSocket& connection, int clientSocket, Buffers& buffers) {
    try {
        connection.receivePacket(buffers.request);
        transact(connection, buffers);
    } catch (...) {
        reportClientError(clientSocket);
        return false;
    }
    if (verbose)
        traceAfterTransaction(buffers);
    buffers.releaseLargeStorage();
    return true;
}

void TCPEchoServer::transact(TCPSocket& connection, Buffers& b) {
    std::lock_guard<std::mutex> lock(deviceMutex);
    if (releasing.load() || !window)
        throw std::runtime_error("No memory window");
    if (verbose) {
        TraceLog::writeLine("Content of received packet is: ");
        dumpWords(b.request);
        writeStatusDump();
    }

    window->read32(kNextPageIndex, 1, b.statusWord);
    const std::uint32_t nextPageIndex = b.statusWord[0];
    window->read32(kWordsPerPage, 1, b.statusWord);
    const std::uint32_t wordsPerPage = b.statusWord[0];
    const std::uint32_t page = pageBase(wordsPerPage, nextPageIndex);
    window->read32(kNumberOfReplies, 1, b.statusWord);
    b.baseline = b.statusWord[0];

    const std::size_t requestWords = b.request.size();
    const std::string problem = pageProblem(page, wordsPerPage, requestWords);
    if (!problem.empty()) {
        TraceLog::writeErrorLine("Error: " + problem);
        throw std::runtime_error(problem);
    }
    b.delay = static_cast<std::uint32_t>(requestWords - 1);
    b.request.insert(b.request.begin(), requestHeader(requestWords));
    window->write32(page, b.request, b.staging);

    b.polls = pollForReply(b.delay, b.baseline, b);

    window->read32(page + kReplyOffset, kReplyReadWords, b.reply);
    readReplyTail(page, b);
    takeReplyWords(b.reply);
    TCPSocket::formFrame(b.reply, b.frame);
    if (verbose) {
        TraceLog::writeLine("Returning packet with content: ");
        dumpBytes(b.frame);
    }
    connection.sendAll(b.frame);
}

std::uint32_t TCPEchoServer::pollForReply(std::uint32_t delay, std::uint32_t baseline, Buffers& b) {
    const auto patientFrom = std::chrono::steady_clock::now() + kPromptPollTime;
    std::uint32_t wait = delay;
    for (std::uint32_t polls = 1;; ++polls) {
        if (wait != 0)
            waitAtLeast(wait);
        window->read32(kNumberOfPages, 4, b.status);
        const std::uint32_t latest = b.status[kNumberOfReplies];
        if (latest != baseline) {
            if (verbose) {
                TraceLog::writeLine("Old Replies: " + std::to_string(baseline) +
                                    " new Replies: " + std::to_string(latest) +
                                    " after : " + std::to_string(polls) + "ms");
            }
            return polls;
        }
        if (polls == kPollLimit) {
            TraceLog::writeLine("Time out: Old Replies: " + std::to_string(baseline) +
                                " new Replies: " + std::to_string(latest) +
                                " after : " + std::to_string(kPollLimit) + "ms");
            return polls;
        }
        if (releasing.load(std::memory_order_relaxed)) {
            throw std::runtime_error("Server is shutting down");
        }
        if (wait < kPatientPollNs &&
            (polls == kPromptPolls || (polls % kPollsPerClockCheck == 0 &&
                                       std::chrono::steady_clock::now() >= patientFrom))) {
            wait = std::max(delay, kPatientPollNs);
        }
    }
}

void TCPEchoServer::readReplyTail(std::uint32_t page, Buffers& b) {
    const std::uint32_t length = replyLength(b.reply[0]);
    if (length < kReplyReadWords)
        return;
    // A reply longer than the first read goes on in the window; zero words would hand the client
    // corrupted data as if it were the firmware's. Only what lies past the window stays zero.
    const std::uint32_t tailStart = page + kReplyOffset + kReplyReadWords;
    if (tailStart >= MemoryWindow::kSizeWords)
        return;
    std::uint32_t count =
        std::min(length - (kReplyReadWords - 1), MemoryWindow::kSizeWords - tailStart);
    if (MemoryWindow::readRunEnd(tailStart, count) > MemoryWindow::kSizeBytes)
        --count;
    window->read32(tailStart, count, b.replyTail);
    b.reply.insert(b.reply.end(), b.replyTail.begin(), b.replyTail.end());
}

void TCPEchoServer::traceAfterTransaction(const Buffers& b) {
    const std::uint32_t waited = b.delay * b.polls;
    TraceLog::writeLine("Time:" + std::to_string(waited) + " ns Waiting, Delay: " +
                        std::to_string(b.delay) + " Loops: " + std::to_string(b.polls));
    std::vector<std::uint32_t> status;
    window->read32(kNumberOfPages, 4, status);
    TraceLog::writeLine("Replies:" + std::to_string(status[kNumberOfReplies]) +
                        " startedWith: " + std::to_string(b.baseline));
}

void TCPEchoServer::writeStatusDump() {
    std::vector<std::uint32_t> word;
    for (std::uint32_t index = 0; index < 4; ++index) {
        TraceLog::holdPrefix(kStatusLabels[index]);
        window->read32(index, 1, word);
        TraceLog::writeLine(std::to_string(word[0]));
    }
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

std::uint32_t TCPEchoServer::pageBase(std::uint32_t wordsPerPage, std::uint32_t nextPageIndex) {
    return wordsPerPage * nextPageIndex;
}

std::uint32_t TCPEchoServer::requestHeader(std::size_t requestWords) {
    return static_cast<std::uint32_t>(requestWords - 1) | 0x10000u;
}

std::uint32_t TCPEchoServer::replyLength(std::uint32_t replyHeader) {
    return (replyHeader & 0xFFFFu) + (replyHeader >> 16);
}

void TCPEchoServer::takeReplyWords(std::vector<std::uint32_t>& replyPage) {
    if (replyPage.empty())
        return;
    const std::uint32_t length = replyLength(replyPage[0]);
    replyPage.erase(replyPage.begin());
    replyPage.resize(length);
}

std::string TCPEchoServer::pageProblem(std::uint32_t page, std::uint32_t wordsPerPage,
                                       std::size_t requestWords) {
    const char* reason = nullptr;
    if (requestWords + 1 > wordsPerPage) {
        reason = "Request does not fit its mailbox page";
    } else if (MemoryWindow::writeRunEnd(page, requestWords + 1) > MemoryWindow::kSizeBytes) {
        reason = "Request page reaches past the memory window";
    } else if (MemoryWindow::readRunEnd(page + kReplyOffset, kReplyReadWords) >
               MemoryWindow::kSizeBytes) {
        reason = "Reply page reaches past the memory window";
    }
    if (reason == nullptr)
        return {};
    return std::string(reason) + " (page base " + std::to_string(page) + ", page size " +
           std::to_string(wordsPerPage) + " words, request " + std::to_string(requestWords) +
           " words)";
}

void TCPEchoServer::reportClientError(int clientSocket) const {
    if (releasing.load())
        return;
    TraceLog::writeErrorLine("Error handling client on socket " + std::to_string(clientSocket));
}

void TCPEchoServer::forgetClient(ClientRegistry& registry, int descriptor) {
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.descriptors.erase(descriptor);
    if (registry.descriptors.empty())
        registry.gone.notify_all();
}

void TCPEchoServer::releaseWindowWhenIdle() {
    ClientRegistry& registry = *clients;
    std::unique_lock<std::mutex> lock(registry.mutex);
    releasing.store(true);
    for (int descriptor : registry.descriptors)
        ::shutdown(descriptor, SHUT_RDWR);
    const bool idle = registry.gone.wait_for(lock, kClientDrainTime,
                                             [&registry] { return registry.descriptors.empty(); });
    lock.unlock();
    // With releasing set, a transaction that holds the mailbox ends at its next poll or send (its
    // connection is shut down), and none begins after it: once the mailbox is taken here, no
    // transaction touches the window again.
    std::lock_guard<std::mutex> device(deviceMutex);
    if (idle) {
        window.reset();
    } else {
        registry.abandonedWindow = std::move(window);
    }
}

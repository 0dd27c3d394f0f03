// TCPEchoServer is the bridge: it listens for TCP clients and turns every request frame of every
// client into one transaction with the firmware's mailbox, whose reply goes back to the same
// client as a frame.
//
// The server owns the listening socket and the memory window. Each accepted connection is served
// by a detached thread that owns the connection; the server tracks those connections (with their
// source addresses, for the limit per source) so that it can wake their threads and wait for them
// before it releases the window. The registry of
// connections is shared with the client threads, which keep it (and a window that the server had
// to abandon to them) alive for as long as one of them still runs, even after the server is gone.
//
// Thread-safety: start runs on one thread (the accept loop runs on it); stop may be called from a
// signal handler or any other thread. Mailbox transactions of all client threads are serialised
// by deviceMutex, from the first status read until the reply has been read out of the mailbox;
// no request waits for it longer than its own reply wait. Each client thread then writes its
// transaction's lines and sends its reply without the lock, so replies of one connection leave in
// the order of its requests, and a slow reader or a slow log holds up no one else.
//
// The accept loop closes clients outside the allow-list, beyond the connection limit or beyond the
// limit per source address at once, and so a client whose thread cannot be started. Requests and
// replies beyond a first step each come out of one memory budget (FrameBudget), and the kernel's
// buffers of each connection are bounded. No thread of the server waits for the output: its lines
// go to OutputLog. Counts of connections, requests and transaction times are kept in
// statistics(), which client threads share like the registry.
//
// With a UDP port the server also owns a UDPTarget, bound where the listening socket is and
// served by a thread of its own from the same allow-list. Its control packets run through
// runLockedTransaction like the requests of the client threads, one transaction at a time among
// all clients of both kinds; the thread is joined once the accept loop has ended, before the
// window is released.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Mailbox.h"
#include "MemoryWindow.h"
#include "NetworkAllowList.h"
#include "ServerStatistics.h"
#include "TCPSocket.h"
#include "TimedLock.h"
#include "UDPTarget.h"
#include "UserAccount.h"

class TCPEchoServer {
  public:
    // The most connections served at once unless configureAccess says otherwise.
    static constexpr long kDefaultConnectionLimit = 1024;
    // The most connections from one source address unless configureAccess says otherwise, and
    // never more than half the connection limit, so that one host leaves room for the others. A
    // DAQ host runs a few processes, and IPbus client software opens one connection per device.
    static constexpr long kDefaultPerSourceLimit = 64;
    // kDefaultPerSourceLimit, or half of connections when that is less (at least 1).
    static long defaultPerSourceLimit(long connections);

    TCPEchoServer();
    explicit TCPEchoServer(int port);
    // Stops the server, wakes its client threads and waits (briefly) for them to end before the
    // window is released. Threads still running after that wait keep the registry of connections
    // and the window alive themselves; no transaction touches the window any more.
    ~TCPEchoServer();
    TCPEchoServer(const TCPEchoServer&) = delete;
    TCPEchoServer& operator=(const TCPEchoServer&) = delete;

    // Stores the settings for the next start; no test and no other effect.
    void configure(int port, std::uint64_t memoryAddress,
                   const std::string& devicePath = "/dev/mem");

    // Who may connect, and where: bindAddress "" listens on every IPv4 interface; an empty
    // allowList serves everyone; a connection beyond connectionLimit, or beyond perSourceLimit
    // from one source address (0: defaultPerSourceLimit), is closed at once. Set before start.
    // Requires: connectionLimit >= 1; perSourceLimit >= 0; bindAddress empty or dotted IPv4.
    void configureAccess(const std::string& bindAddress, const NetworkAllowList& allowList,
                         long connectionLimit, long perSourceLimit = 0);
    // The memory that the requests and replies of all connections may hold beyond a first step
    // each (FrameBudget; default FrameBudget::kDefaultMiB MiB). A frame that would take more ends
    // its connection. Set before start.
    void limitRequestMemory(std::uint64_t bytes);
    // How transactions wait for the firmware and touch its mailbox. Set before start.
    void configureMailbox(const Mailbox::Settings& settings) { mailboxSettings = settings; }
    // Also serves IPbus over UDP on onPort (0: not), with the bind address and allow-list of
    // configureAccess. Set before start.
    void serveUdp(int onPort) { udpPort = onPort; }
    // Gives up root for account once the window is mapped and the port bound, before the first
    // client is accepted. Set before start.
    void runAs(const UserAccount& account);
    // Turns on the server's trace and the window's together. Set before start.
    void traceEverything() { verbose = traceWindow = true; }

    // Counts since the server was made; readable at any time from any thread.
    const ServerStatistics& statistics() const { return *stats; }

    // Listens (on every IPv4 interface unless configureAccess names one), maps the window, gives
    // up root when runAs asked for it, and runs the accept loop on the calling thread until stop.
    // A client outside the allow-list or over the connection limit is closed as soon as it is
    // accepted, before any thread starts for it. A stop during start ends it too.
    // Throws: std::out_of_range without port or address; std::runtime_error from the socket, the
    // window or the switch to the user.
    void start();

    // Ends the accept loop and the UDP side's thread. Async-signal-safe; client threads go on
    // serving.
    void stop();

    // Serves one connection until it fails or the client closes it; then closes it. The calling
    // thread holds the registry and the counts as the accept loop's threads do, so it may go on
    // once the server has been destroyed; it then touches the window no more.
    void handleClient(int clientSocket);

    // What the kernel may hold for each connection (it doubles both for its bookkeeping): replies
    // that the client has not taken yet, and requests that the bridge has not read yet. Without a
    // bound both grow as far as the system allows (net.ipv4.tcp_wmem, tcp_rmem: megabytes each),
    // and a thousand clients that stop reading would take gigabytes. A LAN at 1 Gbit/s needs far
    // less; over loopback, frames of up to 16,000 words keep their round trip, and block writes
    // of 16 packets in flight lose a tenth of their rate. A receive buffer smaller than a frame of
    // 16,000 words would take three times as long for it.
    static constexpr int kSendBufferBytes = 32 * 1024;
    static constexpr int kReceiveBufferBytes = 64 * 1024;

    // Trace dumps; they write whenever called (the caller tests verbose).
    void dumpBytes(const std::string& bytes) const;
    void dumpWords(const std::vector<std::uint32_t>& words) const;

    // Turns on the status, packet and timing trace. Set before start; nothing changes it later.
    bool verbose = false;

  private:
    struct Buffers;
    struct ClientRegistry;

    // start's steps, from the listening socket to the end of the accept loop; returns at once when
    // a stop has come since stopsBefore.
    void setUpAndServe(unsigned stopsBefore);
    // Raises the descriptor limit to fit the connection limit, or lowers the connection limit to
    // fit the descriptors, with a line that says so.
    void fitConnectionsToDescriptors();
    void openListeningSocket();
    void acceptLoop();
    // Serves client on a thread of its own, or refuses it.
    void admit(const ClientInfo& client);
    // Why client is not served, or "" when it is; source is its address (host order).
    std::string refusalOf(const ClientInfo& client, std::uint32_t& source) const;
    long connectionsFrom(std::uint32_t source) const;
    void refuse(const ClientInfo& client, const std::string& reason);
    // Registers the connection and starts its thread, which serves once the client's line is
    // written. Returns: "" or, when no thread could be started, the reason (nothing registered).
    std::string startClientThread(const ClientInfo& client, std::uint32_t source);
    // Undoes the registration of a connection whose thread did not start.
    void forgetUnserved(int descriptor);
    // Serves one request of the connection; false when the connection has ended.
    bool serveRequest(TCPSocket& connection, const ClientInfo& client, Buffers& buffers,
                      ServerStatistics& counts);
    // Runs the request's transaction, then sends its reply without holding the mailbox.
    // Throws: Mailbox::RefusedPage when the page cannot take the request; ConnectionClosed when
    // its client has gone; what the send throws.
    void answerRequest(TCPSocket& connection, Buffers& buffers,
                       std::chrono::steady_clock::time_point arrival, ServerStatistics& counts);
    // Runs the request in buffers through the mailbox and leaves its reply's frame in buffers,
    // charged to the memory budget; then, with the mailbox free, writes the transaction's lines
    // and counts it in counts. The request's reply wait runs from arrival: it waits for the
    // mailbox no longer than that, and gets the empty frame, unwritten, when the wait runs out
    // first. clientGone (when given) is asked before the request waits for the mailbox, and
    // again right before it is written if it has waited. Every way into the mailbox, TCP's and
    // UDP's, goes through here.
    // Throws: std::runtime_error when the window is gone (the server is stopping), or when the
    // budget cannot take the reply, whose storage is then given back.
    Mailbox::Transaction runLockedTransaction(Buffers& buffers,
                                              std::chrono::steady_clock::time_point arrival,
                                              const Mailbox::GoneCheck& clientGone,
                                              ServerStatistics& counts);
    // runLockedTransaction's part under the mailbox; charged is false when the reply could not
    // be charged.
    Mailbox::Transaction transactUnderLock(Buffers& buffers,
                                           std::chrono::steady_clock::time_point arrival,
                                           const Mailbox::GoneCheck& clientGone, bool& charged);
    static void countOutcome(const Mailbox::Transaction& transaction, ServerStatistics& counts);
    // Serves the UDP side, whose control packets run through runLockedTransaction.
    void startUdp();
    // The UDP side's transaction (see UDPTarget::Transaction), on buffers of its own.
    std::uint32_t runDatagram(Buffers& buffers, std::vector<std::uint32_t>& request,
                              std::chrono::steady_clock::time_point arrived, std::string& frame);
    // The firmware's words per page, read under the mailbox's lock: waiting for it as a request
    // that arrived then would, or briefly without arrived.
    // Throws: std::runtime_error once the window is going, or while the mailbox stays busy.
    std::uint32_t readWordsPerPage(
        const std::optional<std::chrono::steady_clock::time_point>& arrived);
    void traceAfterTransaction(const Buffers& buffers);
    // Says at start that late replies can reach other clients when nothing keeps them away.
    void warnOfUnguardedLateReplies() const;
    // Writes the line of a connection's end and counts it in how (closed, or a client error).
    void reportClientEnd(const ClientInfo& client, ServerStatistics::Counter& how) const;
    void serveClient(const ClientInfo& client, ClientRegistry& registry, ServerStatistics& counts);
    static void forgetClient(ClientRegistry& registry, int descriptor);
    void releaseWindowWhenIdle();

    TCPSocket serverSocket;
    int port = 0;
    std::uint64_t memoryAddress = 0;
    std::atomic<bool> running{false};
    std::unique_ptr<MemoryWindow> window;
    TimedLock deviceMutex;
    // The mailbox rules on window; replaced with it. Used under deviceMutex.
    std::unique_ptr<Mailbox> mailbox;
    Mailbox::Settings mailboxSettings;

    std::string devicePath = "/dev/mem";
    // Counts stops, so that start can tell that one came while it was setting up, or before.
    std::atomic<unsigned> stops{0};
    // The stops that a start has already answered; used by start alone.
    unsigned stopsHonoured = 0;
    // Set once the window is about to be released: client threads then end without a word.
    std::atomic<bool> releasing{false};
    // Set once it has been: a client thread that outlived the wait for it touches nothing more.
    std::atomic<bool> windowReleased{false};
    std::shared_ptr<ClientRegistry> clients;

    std::string bindAddress;
    NetworkAllowList allowList;
    long connectionLimit = kDefaultConnectionLimit;
    long perSourceSetting = 0;  // 0: the default for the connection limit
    // The limit per source address that start settled on.
    long perSourceLimit = kDefaultPerSourceLimit;
    std::optional<UserAccount> account;
    bool traceWindow = false;
    // Shared with the client threads, which may outlive the server (see the registry).
    std::shared_ptr<ServerStatistics> stats;
    int udpPort = 0;  // 0: no UDP side
    UDPTarget udp;
};

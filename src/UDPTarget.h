// UDPTarget serves IPbus 2.0 over UDP beside the TCP server, as a board's UDP target does: one
// datagram is one packet, in either byte order, and its reply goes to the address and port the
// packet came from, in the packet's byte order. Control packets run through the mailbox by the
// transaction that the server hands over, so they take their turn with the TCP clients' requests;
// status and resend packets are answered from the state kept for their source (UDPEndpoints),
// never through the mailbox.
//
// Of a control packet nothing is read but its packet header. On its way to the mailbox its packet
// ID becomes 0, as a TCP client sends it, so that firmware which keeps packet IDs of its own
// never sees the endpoints' sequences (they would collide there); the copy of the header that
// begins the reply gets the ID back.
//
// Bad datagrams never reach the mailbox: an empty one, one that is not whole 32-bit words, one
// whose first word is no IPbus 2.0 packet header in either order, an unknown packet type, a status
// packet not of 16 words or a resend packet not of 1, a control packet larger than the firmware's
// page takes. Each of them, a datagram from outside the allow-list and a resend beyond the bound
// is dropped and counted, with a line that RefusalLog limits to one a second per source and
// reason, and a count of the rest:
//   Dropped UDP packet from <ip>:<port>: <reason>
//   Dropped <n> more UDP packets from <ip> within 1 s: <reason>
// A control packet with an unexpected ID and a resend of a reply not kept are ordinary traffic
// of a client that recovers from loss: counted, without a line.
//
// The largest control packet follows the firmware's words per page: each transaction tells it,
// and the status block is read for it (one granule) for each status packet and before a control
// packet is dropped as too large, so that a page size the firmware changed is seen at once.
//
// The target owns its socket, the descriptor that wakes its thread, its thread (which takes no
// stop signal), the endpoints and its lines' rate limit; it counts into statistics it does not
// own.
// Thread-safety: open, start and finish are called from one thread; stop from any thread or a
// signal handler; everything else runs on the target's own thread, one datagram at a time.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FileDescriptor.h"
#include "NetworkAllowList.h"
#include "RefusalLog.h"
#include "ServerStatistics.h"
#include "UDPEndpoints.h"

class UDPTarget {
  public:
    using Clock = std::chrono::steady_clock;

    // Runs a control packet through the mailbox: request holds its words as they came (the
    // header first), arrived is when its datagram came. Leaves in frame the reply's frame, the
    // count then the reply's words, with a count of 0 when no reply came (a time-out). May
    // exchange request's storage for other storage.
    // Returns: the words per page that the firmware's status block gave, 0 when it was not read.
    // Throws: std::exception when the transaction failed before it ran.
    using Transaction = std::function<std::uint32_t(std::vector<std::uint32_t>& request,
                                                    Clock::time_point arrived, std::string& frame)>;
    // Reads the firmware's words per page: for a control packet that arrived then (it may wait
    // for the mailbox as its transaction would), or promptly, for a status packet (nothing).
    // Throws: std::exception when it cannot.
    using PageSizeReader =
        std::function<std::uint32_t(const std::optional<Clock::time_point>& arrived)>;

    // The largest payload of a datagram over IPv4, in whole words.
    static constexpr std::size_t kMostDatagramWords = 65507 / 4;
    static constexpr std::size_t kStatusPacketWords = 16;

    // Why a datagram is dropped.
    enum class Drop {
        notAllowed,
        empty,
        partialWord,
        notIpbus,
        unknownType,
        statusLength,
        resendLength,
        tooLarge,
        unexpectedId,
        notKept,
        resendLimit,
    };
    enum PacketType : std::uint32_t { control = 0, status = 1, resend = 2 };

    // What a datagram is, from its bytes alone.
    struct Packet {
        std::optional<Drop> problem;  // set: the datagram is dropped for this
        PacketType type = control;
        bool swapped = false;      // its words are in the other byte order than the host's
        std::uint32_t header = 0;  // the packet header, read in the packet's order
    };

    UDPTarget() = default;
    // Finishes.
    ~UDPTarget();
    UDPTarget(const UDPTarget&) = delete;
    UDPTarget& operator=(const UDPTarget&) = delete;

    // Binds the socket on bindAddress ("": every IPv4 interface) and port.
    // Throws: std::runtime_error "Failed to create UDP socket: ..." or "Failed to bind UDP socket:
    // ...".
    void open(const std::string& bindAddress, int port);
    bool isOpen() const { return socket.valid(); }

    // Serves on a thread of its own, which takes no stop signal, until stop: datagrams from
    // allowList's networks only, control packets through transaction, counted into counts, which
    // must outlive the thread. Requires: open. Throws: std::system_error when the thread cannot be
    // started.
    void start(const NetworkAllowList& allowList, ServerStatistics& counts, Transaction transaction,
               PageSizeReader pageSize);

    // Ends the thread once the datagram it serves is done. Async-signal-safe.
    void stop();

    // Stops the thread and waits for it, writes the summaries of the lines still counting, and
    // closes the socket. Nothing happens without a thread or a socket.
    void finish();

    // How a datagram of size bytes is taken. Requires: size >= 4 means bytes holds its first word.
    static Packet inspect(const void* bytes, std::size_t size);
    // The largest packet that pages of wordsPerPage words take both ways, in bytes, for a datagram.
    static std::uint32_t mtuBytes(std::uint32_t wordsPerPage);
    // The line's reason for why, or nullptr when why has no line.
    static const char* reasonOf(Drop why);

  private:
    struct Datagram {
        sockaddr_in from{};
        std::size_t size = 0;
        Clock::time_point arrived;
        std::uint64_t source() const;
    };

    void run();
    void waitForDatagrams();
    bool receive(Datagram& datagram);
    void serve(const Datagram& datagram);
    void serveControl(const Datagram& datagram, const Packet& packet);
    void serveStatus(const Datagram& datagram, const Packet& packet);
    void serveResend(const Datagram& datagram, const Packet& packet);
    static void restoreHeader(char* reply, std::size_t bytes, const Packet& packet,
                              std::uint32_t forwarded);
    void send(const Datagram& datagram, const void* bytes, std::size_t size) const;
    // The one place where a datagram is dropped: counted, and its line written as the rate
    // limit allows.
    void drop(const Datagram& datagram, Drop why);
    void writeSummaries(Clock::time_point now);
    // Keeps the size last seen when it cannot be read (the window is going, or a status packet
    // found the mailbox busy).
    void refreshPageSize(const std::optional<Clock::time_point>& arrived);
    void countEndpoints() const;

    FileDescriptor socket;
    FileDescriptor wake;
    // wake's descriptor as stop finds it: set once, before any thread could call stop.
    std::atomic<int> wakeDescriptor{-1};
    std::atomic<bool> stopping{false};
    std::thread thread;

    NetworkAllowList allowed;
    ServerStatistics* counts = nullptr;
    Transaction transaction;
    PageSizeReader pageSize;

    UDPEndpoints endpoints;
    // The state a source without an endpoint is told of; never changed.
    const UDPEndpoint unknownSource{};
    std::uint32_t wordsPerPage = 0;
    RefusalLog drops{{"Dropped", "UDP packet", "UDP packets"}};
    std::optional<Clock::time_point> summariesDue;
    // Kept from datagram to datagram, so that serving allocates nothing once they have grown.
    std::vector<std::uint32_t> datagramWords;
    std::vector<std::uint32_t> request;
    std::string frame;
};

// TCPSocket wraps one IPv4 stream socket: the server's listening socket or one client's
// connection. It also reads the request frames that carry packets on a connection (Framing).
//
// A TCPSocket owns its descriptor and closes it when destroyed; it is never copied. ClientInfo is
// what accepting a connection yields; it does not own the descriptor it names.
//
// Thread-safety: one thread uses a connection. The descriptor is atomic so that stop (which may
// run in a signal handler or on another thread) can shut down and close a listening socket while
// the accepting thread is blocked on it.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "FrameBudget.h"
#include "Framing.h"

// A failed socket call: the message is complete and ready to print; error() is the errno.
class SocketError : public std::runtime_error {
  public:
    SocketError(const std::string& message, int error) : std::runtime_error(message), err(error) {}
    int error() const { return err; }

  private:
    int err;
};

// The peer closed the connection where a frame would have begun: between frames, the ordinary
// end of a client. The message is that of any close.
class ConnectionClosed : public std::runtime_error {
  public:
    ConnectionClosed() : std::runtime_error("The connection has been closed by the peer.") {}
};

struct ClientInfo {
    int descriptor = -1;
    std::string ip;          // dotted decimal
    std::uint16_t port = 0;  // host byte order
};

class TCPSocket {
  public:
    // The largest request payload that receivePacket takes.
    static constexpr std::uint32_t kMaxFrameBytes = Framing::kMaxRequestBytes;
    // How long a frame may take from its first byte to its last. Clients send a frame at once
    // (the largest takes milliseconds even at 100 Mbit/s); one still unfinished after this comes
    // from a client that has crashed or lost its network, or from one that holds a connection
    // open on purpose. IPbus client software gives up on a request after 1 s by default.
    static constexpr std::chrono::milliseconds kFrameFinishTime{2000};

    // Takes ownership of descriptor (-1: no socket yet).
    explicit TCPSocket(int descriptor = -1);
    ~TCPSocket();
    TCPSocket(const TCPSocket&) = delete;
    TCPSocket& operator=(const TCPSocket&) = delete;

    // Sets the address for bindSocket/connectSocket; an empty text means every IPv4 interface.
    // The port's low 16 bits are used.
    // Throws: std::runtime_error "Invalid address/Address not supported."
    void setAddress(const std::string& text, int port);

    // Throws: std::runtime_error "Socket already created" or "Failed to create socket: ...".
    void create();
    // Lets a restarted server bind while its last run's connections wait out their closing time.
    void setReuseAddress();
    // Sends every reply segment at once instead of waiting for the previous one's ack.
    void setNoDelay();
    // Bounds the kernel's buffers of the socket (which it doubles for its bookkeeping) instead of
    // letting them grow with what a peer leaves unread; set on a listening socket, they hold for
    // every connection it accepts.
    // Throws: std::runtime_error "Failed to set SO_SNDBUF: ..." (or SO_RCVBUF).
    void setBufferSizes(int sendBytes, int receiveBytes);
    // Makes sendAll fail when it cannot move a single byte for this long, instead of blocking on;
    // a send that makes progress, however slowly, goes on. A byte moves when the socket takes it
    // or when the peer takes one that the socket held.
    void setSendTimeout(std::chrono::milliseconds timeout);
    // Probes a connection that has been silent for idle, every interval, and ends it after count
    // unanswered probes; data left unacknowledged ends it after the same total time.
    void setKeepAlive(std::chrono::seconds idle, std::chrono::seconds interval, int count);
    void bindSocket();               // Throws: "Failed to bind socket: ..."
    void listenSocket(int backlog);  // Throws: "Failed to listen on socket: ..."
    void connectSocket();            // Throws: "Connection to server failed: ..."

    // Blocks until a client connects.
    // Throws: std::runtime_error "Failed to accept client: ..." or what peerEndpoint throws (the
    // accepted connection is closed then).
    ClientInfo acceptClient();

    // Throws: std::runtime_error "Failed to convert IP address: ...".
    static std::pair<std::string, std::uint16_t> peerEndpoint(const sockaddr_in& peer);

    // Sends every byte, however many send calls the stream needs. beforeWaiting (when given) runs
    // once, when the send first has to wait for the peer to take bytes.
    // Throws: std::runtime_error "Failed to send data: ..." (never SIGPIPE), also when the send
    // timeout passes without progress ("...: Connection timed out").
    void sendAll(const std::string& bytes, const std::function<void()>& beforeWaiting = {});

    // Waits up to timeout for a byte to read (or the peer's close). Returns: whether one came.
    bool readableWithin(std::chrono::milliseconds timeout) const;

    // Receives exactly n bytes, however many segments they arrive in.
    // Throws: ConnectionClosed when the peer closes before the first byte, std::runtime_error
    // "Fewer bytes than expected" when it closes after some of them, "Failed to receive data: ..."
    // on an error.
    std::string receiveExact(std::uint64_t n);
    void receiveExact(void* buffer, std::size_t n);

    // Reads one frame into words (host order); 1 to 3 bytes after the last whole word are read
    // and dropped. words keeps its storage from call to call; beyond that, it grows with the bytes
    // that arrive, in doubling steps, never ahead of them by more than one step. It waits for a
    // frame's first byte without limit, and for the rest of the frame up to the frame finish time.
    // Throws: what receiveExact throws (ConnectionClosed only for a close before the frame's first
    // byte; a close within the frame is "The connection has been closed by the peer." as a plain
    // std::runtime_error), std::runtime_error for a frame of fewer than 4 bytes or of more than
    // kMaxFrameBytes (refused before anything is allocated), and "Frame not finished within <n>
    // ms".
    void receivePacket(std::vector<std::uint32_t>& words);
    std::vector<std::uint32_t> receivePacket();
    // As above, with the storage of words beyond the first receive step held in share, which
    // settles to it before the frame begins and grows with it.
    // Throws: as above, and std::runtime_error "Frame of <n> bytes does not fit the memory left for
    // requests" when the budget cannot take the next step.
    void receivePacket(std::vector<std::uint32_t>& words, FrameBudget::Share& share);

    // Whether the peer has gone, as far as the socket can tell without waiting: the connection was
    // reset (a closed client's kernel answers the first bytes sent to it so) or shut down both
    // ways. A peer that only shut its sending side has not gone: it may still read every reply.
    bool peerHasGone() const;

    // Wakes any thread blocked on the socket; the descriptor stays open. Async-signal-safe.
    void shutdownSocket();
    // Closes the descriptor if there is one; never throws (a failure is reported on standard
    // error). Async-signal-safe.
    void closeSocket();

    // What storage of capacity words costs a share: every byte beyond the first receive step.
    static std::uint64_t chargeFor(std::size_t capacity);

    // Requires: finishTime > 0. For tests; connections use kFrameFinishTime.
    void setFrameFinishTime(std::chrono::milliseconds finishTime) { frameFinishTime = finishTime; }

    int getDescriptor() const { return descriptor.load(); }
    sockaddr_in getAddress() const { return address; }

  private:
    // The first step of a frame's storage beyond what the caller's vector already holds: an IPbus
    // packet of the default size (350 words) fits.
    static constexpr std::size_t kFirstReceiveWords = 512;

    using Clock = std::chrono::steady_clock;

    // receivePacket, with or without a share.
    void receiveFrame(std::vector<std::uint32_t>& words, FrameBudget::Share* share);
    void receivePayload(std::vector<std::uint32_t>& words, std::uint32_t count,
                        const Clock::time_point& finishBy, FrameBudget::Share* share);
    // Gives words room for room words, out of share. Throws: as receivePacket with a share.
    static void growWithin(FrameBudget::Share& share, std::vector<std::uint32_t>& words,
                           std::size_t room, std::uint32_t count);
    // Receives at least atLeast and at most n bytes; returns how many. Without a deadline it
    // blocks as long as it takes; with one (within a frame), it fails once the deadline has passed
    // with bytes still missing. Throws as receiveExact; a close before the first byte is
    // ConnectionClosed only without a deadline.
    // Requires: 1 <= atLeast <= n.
    std::size_t receiveBefore(void* buffer, std::size_t n, const Clock::time_point* deadline,
                              std::size_t atLeast);
    void waitReadable(int fd, const Clock::time_point& deadline) const;
    // Where a send stands: when a byte last moved, and how many the socket's send queue held
    // then (-1: not looked at since).
    struct SendProgress {
        Clock::time_point last;
        int queued;
    };
    // Waits until the socket takes bytes again; bytes that leave the send queue meanwhile count
    // as progress. Throws: as sendAll, once sendStallLimit has passed without progress.
    void waitForRoom(int fd, SendProgress& progress) const;

    std::atomic<int> descriptor;
    sockaddr_in address{};
    std::chrono::milliseconds sendStallLimit{0};  // 0: a send blocks until it is done
    std::chrono::milliseconds frameFinishTime = kFrameFinishTime;
};

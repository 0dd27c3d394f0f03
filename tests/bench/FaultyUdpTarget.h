// FaultyUdpTarget is a small IPbus 2.0 target over UDP for the tests of the load generator's UDP
// transport, keeping its state as a board does, one for all clients: the next expected packet ID
// (from a chosen first one, wrapping from 0xffff to 1), the replies of its last B control
// packets for resend packets, and the status (MTU, B, next expected header, traffic history,
// the last 4 headers each way). The replies to control packets come from the simulator's
// IpbusTarget, so they are the real answers to the requests. On purpose it can lose the request
// or the reply of a chosen packet ID, corrupt a reply, restart (next expected back to 1, nothing
// kept) or fall silent after one, and it logs every datagram that comes, in order, so that a test
// can check what the client sent and when.
//
// It owns its socket, a wake-up pipe and one serving thread; the destructor wakes and joins it.
// Thread-safety: the faults may be set and the log read from any thread at any time.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FileDescriptor.h"
#include "IpbusTarget.h"

namespace benchtest {

enum class Corruption { kFlipHeader, kShortReply, kOtherByteOrder, kNotIpbus };

class FaultyUdpTarget {
  public:
    struct Settings {
        std::uint32_t buffers = 16;
        std::uint16_t firstId = 1;
        std::uint32_t mtuBytes = 16364;
    };

    // What came in one datagram and what the target made of it.
    struct Arrival {
        // "S" a status packet, "C<id>" a control packet taken, "R<id>" a resend answered;
        // "C<id>x" a control packet dropped as out of sequence, "R<id>x" a resend of a reply not
        // kept; "?" anything else; "-" after any of them when it was lost on purpose. IDs in
        // decimal.
        std::string what;
        bool bigEndian = false;
        std::uint16_t sourcePort = 0;
        // When the kernel took it in, on the real-time clock: on loopback, when it was sent. For
        // the gaps between arrivals, which the serving thread's own delays do not shorten.
        std::chrono::nanoseconds at{0};
    };

    // Listens on a free loopback port.
    // Throws: std::runtime_error when it cannot.
    explicit FaultyUdpTarget(Settings settings);
    FaultyUdpTarget();
    ~FaultyUdpTarget();
    FaultyUdpTarget(const FaultyUdpTarget&) = delete;
    FaultyUdpTarget& operator=(const FaultyUdpTarget&) = delete;

    int port() const { return port_; }

    // Loses the request of packet ID id, unanswered and not run, the next times times it comes.
    void loseRequest(std::uint16_t id, unsigned times = 1);
    // Runs the request of id but loses its reply the next times times it would be sent,
    // resends included.
    void loseReply(std::uint16_t id, unsigned times = 1);
    void corruptReply(std::uint16_t id, Corruption how);
    // After answering id, forgets everything: next expected 1, no reply kept, no history.
    void restartAfter(std::uint16_t id);
    // Sends the reply of id twice.
    void duplicateReply(std::uint16_t id);
    // After answering id, answers nothing more; silence() at once.
    void silenceAfter(std::uint16_t id);
    void silence();
    // Loses the request of id and from then on everything from the port it came from, as if that
    // client's path had gone: its next session, from another port, is served again.
    void deafenAt(std::uint16_t id);

    std::vector<Arrival> arrivals() const;
    // The arrivals' what, separated by blanks.
    std::string log() const;
    // Waits until at least count datagrams have come; false on time-out.
    bool waitForArrivals(std::size_t count, std::chrono::milliseconds timeout) const;
    std::uint16_t nextExpectedId() const;

  private:
    struct Datagram {
        std::vector<std::uint32_t> words;  // as they came, in the sender's order
        bool swapped = false;              // the sender's order is not the host's
    };

    ssize_t receive(std::vector<char>& buffer, sockaddr_in& from,
                    std::chrono::nanoseconds& at) const;
    void serve();
    // Returns how many times the reply goes.
    int takeFrom(std::uint16_t port, const Datagram& in, bool whole,
                 std::vector<std::uint32_t>& reply, std::string& what);
    static std::string classify(const Datagram& in);
    void take(const Datagram& in, std::vector<std::uint32_t>& reply, std::string& what);
    void takeControl(const Datagram& in, std::uint32_t header, std::vector<std::uint32_t>& reply,
                     std::string& what);
    void takeStatus(std::vector<std::uint32_t>& reply);
    void takeResend(std::uint32_t header, std::vector<std::uint32_t>& reply, std::string& what);
    void answer(const Datagram& in, std::uint32_t header, std::vector<std::uint32_t>& reply);
    // Puts host words into the order in came in, or the other way: the same swap.
    static void toWire(const Datagram& in, std::vector<std::uint32_t>& words);
    bool consume(std::map<std::uint16_t, unsigned>& faults, std::uint16_t id);
    void corrupt(Corruption how, std::vector<std::uint32_t>& reply) const;
    void forget();

    const Settings settings_;
    FileDescriptor socket_;
    int port_ = 0;
    FileDescriptor wakeRead_;
    FileDescriptor wakeWrite_;

    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<Arrival> arrivals_;
    std::map<std::uint16_t, unsigned> lostRequests_;
    std::map<std::uint16_t, unsigned> lostReplies_;
    std::map<std::uint16_t, Corruption> corruptions_;
    std::map<std::uint16_t, unsigned> duplicatedReplies_;
    int copies_ = 1;  // of the reply being made
    std::uint16_t restartAfter_ = 0;
    std::uint16_t silenceAfter_ = 0;
    bool silent_ = false;
    std::uint16_t deafenAt_ = 0;
    std::uint16_t deafPort_ = 0;  // 0: none

    // The target's own state, used by its thread under mutex_.
    std::unique_ptr<IpbusTarget> registers_;
    std::uint16_t nextExpected_;
    struct Kept {
        std::uint16_t id;
        std::vector<std::uint32_t> words;  // as sent, in the request's order
    };
    std::deque<Kept> kept_;
    std::deque<std::uint8_t> history_;  // newest first
    std::deque<std::uint32_t> received_;
    std::deque<std::uint32_t> sent_;

    std::thread thread_;
};

}  // namespace benchtest

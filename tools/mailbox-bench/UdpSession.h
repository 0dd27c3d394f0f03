// UdpSession is one client's conversation with an IPbus target over UDP, held as ControlHub holds
// one with a board. A session starts with a status packet and numbers its control packets from
// the next expected ID that the reply tells, wrapping from 0xffff to 1; it keeps min(B, inflight,
// 16) packets in flight (B: the target's response buffers) and matches each reply to its request
// by packet ID. A reply 20 ms late sets off a recovery: a status packet, then either every
// request in flight sent again (the target still expects the oldest, so the request was lost) or
// a resend packet for each of them, oldest first (a reply was lost). After 5 such attempts 21 ms
// apart the requests in flight are given up and a new session starts from a new source port.
// Control packets go in the chosen byte order, status and resend packets big-endian. The first
// word of every control packet is its packet header, whatever the workload put there, so that an
// echo's random words go too; every reply is checked by the workload as a reply over TCP is, an
// echo's word for word.
//
// The session owns its socket, its receive buffer and the requests' words in the wire's order;
// the pool and the workload belong to the caller and must outlive it. Thread-safety: one thread
// at a time runs a session; its results are read after run returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "BenchSession.h"
#include "DatagramSocket.h"
#include "WireOrder.h"
#include "Workload.h"

namespace mbxbench {

// How long a reply may be late and how a late one is chased; ControlHub's figures by default.
struct UdpRecovery {
    std::chrono::milliseconds replyWait{20};
    std::chrono::milliseconds attemptGap{21};
    unsigned attempts = 5;
};

class UdpSession : public BenchSession {
  public:
    // Packets in flight at most, whatever the target and the client allow.
    static constexpr unsigned kMaxInflight = 16;
    // Status and resend packets go big-endian, as the usual clients send them.
    static constexpr ByteOrder kStatusOrder = ByteOrder::kBig;

    // client and target name the session in messages ("client 2", "udp"). The run fails when
    // nothing at all comes from the target for timeout.
    // Requires: pool not empty; inflight >= 1.
    UdpSession(std::string client, std::string target, DatagramSocket socket,
               const std::vector<Request>& pool, const Workload& workload, ByteOrder order,
               unsigned inflight, std::chrono::milliseconds timeout, UdpRecovery recovery = {});

    // The socket's own port, which the target sees as this session's; a new one each session.
    std::uint16_t localPort() const { return socket_.localPort(); }

  private:
    struct Slot {
        std::uint64_t sequence = 0;
        std::uint16_t id = 0;
        Clock::time_point firstSent;
        // When the request, or a resend packet for its reply, last went: a reply is late from
        // then on, so that the next oldest is not chased again while its resent reply is coming.
        Clock::time_point lastSent;
        bool answered = false;
    };

    struct Round {
        std::uint64_t count = 0;
        std::uint64_t sent = 0;
        std::uint64_t done = 0;  // answered or given up
        bool record = false;
    };

    void runRequests(std::uint64_t count, bool record, const std::atomic<bool>& abort) override;
    std::string where() const override;

    const Request& request(std::uint64_t sequence) const;
    const std::uint32_t* wireWords(std::uint64_t sequence) const;

    void startSession();
    void adopt(const std::uint32_t* status);
    void checkFits(std::uint32_t mtuBytes) const;

    void sendNext();
    void sendRequest(Slot& slot);
    void sendStatus();
    void sendResend(std::uint16_t id);

    void await(Clock::time_point deadline);
    bool waitReadable(Clock::time_point deadline) const;
    void receiveAll();
    void takeDatagram(std::size_t bytes, Clock::time_point arrived);
    void takeControlReply(std::size_t words, Clock::time_point arrived);
    void takeStatusReply(std::size_t words);

    Clock::time_point recoveryDeadline() const;
    void onDeadline();
    void recover(std::uint16_t nextExpected);
    void giveUp();
    void slideWindow();
    void blameOldest();
    // Throws: std::runtime_error "<what> within T ms" once nothing has come for the time-out.
    void checkProgress(const char* what) const;

    std::string client_;
    std::string target_;
    DatagramSocket socket_;
    const std::vector<Request>& pool_;
    const ByteOrder order_;
    const unsigned inflight_;
    const std::chrono::milliseconds timeout_;
    const UdpRecovery recovery_;

    // The pool's packets in the wire's order, when that is not the host's.
    std::vector<std::vector<std::uint32_t>> wire_;
    std::size_t largestRequestBytes_ = 0;
    std::size_t largestReplyBytes_ = 0;
    std::vector<std::uint32_t> in_;

    bool open_ = false;      // a session has started on the socket
    bool ready_ = false;     // the current session has its status reply
    bool starting_ = false;  // its status packet waits for the reply
    unsigned window_ = 0;
    std::uint16_t nextId_ = 0;
    std::deque<Slot> slots_;  // oldest first; the first is never answered
    unsigned attempts_ = 0;   // recovery attempts for the oldest in flight
    bool statusAsked_ = false;
    Clock::time_point lastAttempt_;
    Clock::time_point lastHeard_;
    Round round_;
    std::uint64_t next_ = 0;     // sequence of the next request to send
    std::uint64_t current_ = 0;  // sequence that a failure is about
};

}  // namespace mbxbench

#include "TargetSession.h"

#include <poll.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "Framing.h"
#include "SystemError.h"

namespace mbxbench {
namespace {

// Room to take several pipelined replies with one receive, beyond the largest single frame.
constexpr std::size_t kBatchWords = 16384;

}  // namespace

TargetSession::TargetSession(std::string client, std::string target, BenchConnection connection,
                             const std::vector<Request>& pool, const Workload* workload,
                             std::size_t maxReplyWords, unsigned inflight,
                             std::chrono::milliseconds timeout)
    : BenchSession(workload),
      client_(std::move(client)),
      target_(std::move(target)),
      connection_(std::move(connection)),
      pool_(pool),
      maxReplyWords_(maxReplyWords),
      inflight_(inflight),
      timeout_(timeout),
      in_(1 + maxReplyWords + (inflight > 1 ? kBatchWords : 0)),
      sendTimes_(inflight) {
    if (inflight_ > 1)
        connection_.setNonBlocking();
}

void TargetSession::runRequests(std::uint64_t count, bool record, const std::atomic<bool>& abort) {
    if (inflight_ == 1)
        runBlocking(count, record, abort);
    else
        runPipelined(count, record, abort);
}

// The pool is reused in a circle: with 3 entries, sequence 7 gives entry 1. An empty pool would
// divide by zero.
const Request& TargetSession::request(std::uint64_t sequence) const {
    return pool_[sequence % pool_.size()];
}

std::string TargetSession::where() const {
    return client_ + ", request " + std::to_string(current_ + 1) + " to " + target_ + " " +
           connection_.endpoint() + ": ";
}

void TargetSession::runBlocking(std::uint64_t count, bool record, const std::atomic<bool>& abort) {
    for (std::uint64_t i = 0; i < count && !abort.load(std::memory_order_relaxed); ++i) {
        current_ = next_;
        const Request& r = request(next_);
        const Clock::time_point start = Clock::now();
        sendWhole(r);
        const std::size_t words = receiveOneReply(r);
        const Clock::time_point end = Clock::now();
        finishFrame(r, in_.data() + 1, words, end - start, record);
        ++next_;
    }
}

void TargetSession::sendWhole(const Request& r) {
    const char* bytes = reinterpret_cast<const char*>(r.frame.data());
    for (std::size_t sent = 0; sent < r.frameBytes();) {
        const std::size_t n = connection_.send(bytes + sent, r.frameBytes() - sent);
        if (n == 0)
            throw std::runtime_error("could not send within " + std::to_string(timeout_.count()) +
                                     " ms");
        sent += n;
    }
}

// With one request in flight nothing can follow the reply, so the first receive may ask for the
// whole buffer: most replies then take a single call.
std::size_t TargetSession::receiveOneReply(const Request& r) {
    const std::size_t capacity = in_.size() * 4;
    std::size_t have = 0;
    // Only the count word is needed at first. Once it says 40 bytes, need becomes 44, and later
    // receives ask for no more than the rest of that frame.
    std::size_t need = 4;
    bool counted = false;
    while (have < need) {
        const std::size_t n =
            connection_.receive(receiveBytes() + have, (counted ? need : capacity) - have);
        if (n == 0)
            throw std::runtime_error("no reply within " + std::to_string(timeout_.count()) + " ms");
        have += n;
        if (!counted && have >= 4) {
            need = 4 + replyBytes(in_[0], r);
            counted = true;
        }
    }
    if (have > need)
        throw std::runtime_error("more bytes arrived than the reply frame holds");
    return (need - 4) / 4;
}

void TargetSession::runPipelined(std::uint64_t count, bool record, const std::atomic<bool>& abort) {
    Window window;
    window.count = count;
    window.record = record;
    while (window.done < count) {
        if (abort.load(std::memory_order_relaxed))
            return;
        const bool sent = sendSome(window);
        const bool received = receiveSome(window);
        // Waits only after a pass that moved no bytes either way, so timeout_ limits silence on
        // the connection, not the life of one request.
        if (!sent && !received)
            waitReady(window);
    }
    // sent and done are offsets from next_, so it stays put until the whole round is answered.
    next_ += count;
}

bool TargetSession::sendSome(Window& w) {
    bool progress = false;
    while (w.sent - w.done < inflight_ && w.sent < w.count) {
        current_ = next_ + w.sent;
        const Request& r = request(current_);
        // Set again on each try until the first bytes leave, so waiting for a full socket is not
        // counted. At most inflight_ requests are outstanding, so their slots never clash: with 4
        // in flight, sequences 5 to 8 use slots 1, 2, 3 and 0.
        if (w.sendOffset == 0)
            sendTimes_[current_ % inflight_] = Clock::now();
        const char* bytes = reinterpret_cast<const char*>(r.frame.data());
        const std::size_t n = connection_.send(bytes + w.sendOffset, r.frameBytes() - w.sendOffset);
        if (n == 0)
            break;
        progress = true;
        w.sendOffset += n;
        // A frame cut short keeps its offset in the window, and the next call resumes it because
        // sent has not moved.
        if (w.sendOffset == r.frameBytes()) {
            w.sendOffset = 0;
            ++w.sent;
        }
    }
    return progress;
}

bool TargetSession::receiveSome(Window& w) {
    const std::size_t capacity = in_.size() * 4;
    current_ = next_ + w.done;
    // There is always room here: takeReplies leaves less than one whole frame behind, and in_ is a
    // batch larger than the longest frame.
    const std::size_t n = connection_.receive(receiveBytes() + w.have, capacity - w.have);
    if (n == 0)
        return false;
    // One time stands for every reply that this receive completes.
    const Clock::time_point arrived = Clock::now();
    w.have += n;
    const std::size_t used = takeReplies(w, arrived);
    std::memmove(receiveBytes(), receiveBytes() + used, w.have - used);
    w.have -= used;
    return true;
}

// Checks and records every whole reply at the front of the buffer; returns the bytes they took.
// Every frame is a whole number of words, so each one starts on a word boundary.
std::size_t TargetSession::takeReplies(Window& w, Clock::time_point arrived) {
    std::size_t used = 0;
    while (w.have - used >= 4) {
        current_ = next_ + w.done;
        if (w.done == w.sent)
            throw std::runtime_error("a reply arrived before its request was sent");
        const Request& r = request(current_);
        const std::size_t frameBytes = 4 + replyBytes(in_[used / 4], r);
        if (w.have - used < frameBytes)
            break;
        const std::uint32_t* reply = in_.data() + used / 4 + 1;
        finishFrame(r, reply, (frameBytes - 4) / 4, arrived - sendTimes_[current_ % inflight_],
                    w.record);
        used += frameBytes;
        ++w.done;
    }
    return used;
}

void TargetSession::waitReady(const Window& w) {
    // Must match the loop condition of sendSome. Asking for POLLOUT with the window full would
    // wake poll at once on a writable socket and make the loop spin.
    const bool wantSend = w.sent - w.done < inflight_ && w.sent < w.count;
    pollfd p{connection_.descriptor(), static_cast<short>(POLLIN | (wantSend ? POLLOUT : 0)), 0};
    for (;;) {
        const int ready = ::poll(&p, 1, static_cast<int>(timeout_.count()));
        if (ready > 0)
            return;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            throw std::runtime_error(errnoMessage("poll"));
        // Blames the oldest unanswered request or, with none outstanding, the one that could not
        // be sent.
        current_ = next_ + (w.sent > w.done ? w.done : w.sent);
        const std::string what = w.sent > w.done ? "no reply within " : "could not send within ";
        throw std::runtime_error(what + std::to_string(timeout_.count()) + " ms");
    }
}

// Refuses a count that cannot be a reply to r before anything is read into the buffer.
std::size_t TargetSession::replyBytes(std::uint32_t word, const Request& r) const {
    const std::uint32_t bytes = Framing::byteCount(word);
    if (bytes % 4 != 0)
        throw std::runtime_error("reply byte count " + std::to_string(bytes) +
                                 " is not a whole number of words");
    // This bound keeps the frame inside in_. A reply of the wrong length within it passes here and
    // is left to the check in finish.
    if (bytes / 4 > maxReplyWords_) {
        throw std::runtime_error("reply announces " + std::to_string(bytes / 4) +
                                 " words, expected " + std::to_string(r.replyWords));
    }
    return bytes;
}

void TargetSession::finishFrame(const Request& r, const std::uint32_t* reply, std::size_t words,
                                Clock::duration roundTrip, bool record) {
    finish(r, reply, words, roundTrip, record, r.frameBytes(), Framing::kCountBytes + words * 4);
}

}  // namespace mbxbench

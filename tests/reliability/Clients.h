// Clients of the bridge for load and fault tests: well-behaved ones whose every reply is checked
// against the echo firmware, and the misbehaving kinds a network delivers.
//
// Every wait is bounded. Each object belongs to one thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace reliability {

using std::chrono::milliseconds;
using testsupport::FrameClient;
using testsupport::Words;

// The reply the echo firmware's mailbox gives to request, as it reaches the client.
Words expectedEcho(const Words& request);

// A request of 1 to maxWords random words; small ones are as likely as the rest together, since
// real IPbus traffic is mostly short.
Words randomRequest(std::mt19937& random, std::size_t maxWords);

// How a pipelined exchange ended.
struct Exchange {
    enum Outcome {
        kVerified,         // every reply came and matched
        kWrongReply,       // a reply differed from the echo of its request
        kConnectionEnded,  // the bridge closed or reset the connection
        kTimedOut,         // a reply did not come in time
    };
    Outcome outcome = kVerified;
    std::string detail;  // what happened, for messages
    bool verified() const { return outcome == kVerified; }
};

// Sends every request and reads every reply on the connection at once (requests stay queued in
// the socket while replies come back, so a deep pipeline cannot deadlock on full buffers), and
// checks each reply against the echo of its request.
Exchange exchangePipelined(int descriptor, const std::vector<Words>& requests,
                           milliseconds timeout);

// A connection whose receive and send buffers are as small as the kernel allows, so that a
// client that does not read fills the bridge's side quickly. Returns -1 on failure.
int connectWithSmallBuffers(int port);

// How a connection is made: from which loopback address (any of 127.0.0.0/8, each a host of its
// own to the bridge), and with buffers as small as the kernel allows or as it chooses.
struct ConnectionKind {
    std::string source = "127.0.0.1";
    bool smallBuffers = false;
};

// A blocking connection of kind to the port. Returns -1 on failure.
int connectAs(const ConnectionKind& kind, int port);

// Lets descriptor queue megabytes of requests, whatever connectWithSmallBuffers set: a flood then
// outpaces the replies (and requests) that the bridge can park in its socket buffers, instead of
// trickling through a small send buffer until those are full.
void enlargeSendBuffer(int descriptor);

// Sends copies of request on descriptor without ever reading, until the bridge stops taking them
// for stall (its send of a reply is then blocked on this client's full buffers) or maxRequests
// were sent or limit passed. Returns true when the bridge stalled.
bool floodWithoutReading(int descriptor, const Words& request, int maxRequests, milliseconds stall,
                         milliseconds limit);

// Sends requests on descriptor (with small buffers) and reads their replies slowly, chunk bytes
// at a time with a pause between reads, for duration. Returns the reply bytes read.
std::size_t readRepliesSlowly(int descriptor, const Words& request, int requests, std::size_t chunk,
                              milliseconds pause, milliseconds duration);

// A client that opens a connection, misbehaves on it in one of the ways below and leaves the
// connection to be closed or held as the kind says.
enum class Misbehaviour {
    kCloseMidFrame,    // count and part of the payload, then close
    kSendGarbage,      // random bytes, then close
    kHalfCountStall,   // two bytes of a count, then hold the connection
    kNeverReadReplies  // requests whose replies are never read, then hold the connection
};
const char* nameOf(Misbehaviour kind);

// Owns a descriptor and closes it.
class Descriptor {
  public:
    explicit Descriptor(int descriptor = -1) : descriptor_(descriptor) {}
    ~Descriptor();
    Descriptor(Descriptor&& other) noexcept : descriptor_(other.descriptor_) {
        other.descriptor_ = -1;
    }
    Descriptor& operator=(Descriptor&&) = delete;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return descriptor_; }

  private:
    int descriptor_;
};

// How a slow reader reads: chunk bytes at a time with a pause between reads.
struct SlowReading {
    std::size_t chunk = 2048;
    milliseconds pause{250};
};

// A client on a thread of its own whose replies the bridge must send slowly: on a connection
// with small buffers (connectWithSmallBuffers) it first sends copies of request without reading,
// until the bridge stops taking them because its send of a reply is blocked (the bridge parks
// megabytes of replies in its socket buffers before that); then it reads the replies slowly, as
// reading says, until it is stopped or limit passes. Its progress can be watched meanwhile.
class SlowReader {
  public:
    SlowReader(int port, const Words& request, SlowReading reading, milliseconds limit);
    // Stops the reader and waits for its thread.
    ~SlowReader();
    SlowReader(const SlowReader&) = delete;
    SlowReader& operator=(const SlowReader&) = delete;

    // Waits until the bridge's send to this client is blocked and the slow reads have begun;
    // false when the bridge kept taking requests (or the connection failed) until limit.
    bool waitUntilReading(milliseconds limit) const;
    // The reply bytes read so far, and the slow reads made (a pause each, whether they found
    // bytes or not).
    std::size_t bytesRead() const { return read_.load(); }
    int reads() const { return reads_.load(); }
    // Stops the reader and returns the reply bytes it read.
    std::size_t stop();

  private:
    void run(const Words& request, SlowReading reading, milliseconds limit);

    Descriptor connection_;
    std::atomic<std::size_t> read_{0};
    std::atomic<int> reads_{0};
    std::atomic<bool> reading_{false};
    std::atomic<bool> stopped_{false};
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

// Starts count connections to the port at once (non-blocking connects from one thread, the most
// simultaneous a single client machine gets) and waits until every one is established or limit
// passes. The result holds the established ones.
std::vector<Descriptor> connectBurst(int port, int count, milliseconds limit,
                                     const ConnectionKind& kind = {});

// Sends up to copies copies of request on every one of connections without ever reading, round
// robin and without blocking, until each has taken them all or none has taken a byte for stall
// (the bridge's sends of replies to them are blocked, or it has closed them), or limit passes.
// Returns the requests sent whole.
std::uint64_t floodAllWithoutReading(const std::vector<Descriptor>& connections,
                                     const Words& request, int copies, milliseconds stall,
                                     milliseconds limit);

// Whether the bridge has closed the connection (or reset it), as the client's side of it shows
// without reading: the stream is at its end or in error.
bool closedByPeer(int descriptor);

class Misbehaver {
  public:
    Misbehaver(int port, Misbehaviour kind, std::uint32_t seed);
    // One round: connect, misbehave. Returns false when the connection could not be made.
    bool round();
    // Connections held open (stalled or never read), closed when the object goes.
    std::size_t held() const { return held_.size() + unread_.size(); }
    int rounds() const { return rounds_; }

  private:
    int port_;
    Misbehaviour kind_;
    std::mt19937 random_;
    std::vector<FrameClient> held_;
    std::vector<Descriptor> unread_;
    int rounds_ = 0;
};

}  // namespace reliability

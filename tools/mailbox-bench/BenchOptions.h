// BenchOptions is everything the command line of mailbox-bench says: where the target is, what
// to send, how much and how hard, and how to report it.
//
// parseBenchOptions turns the arguments into one; the object is a plain value that the run
// reads and never changes. Thread-safety: none needed, it is read-only once parsed.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "WireOrder.h"

namespace mbxbench {

// A command-line mistake; what() is the message without the program name.
class OptionError : public std::invalid_argument {
  public:
    explicit OptionError(const std::string& message) : std::invalid_argument(message) {}
};

// Echo: random words. Ipbus: a mix of IPbus reads and writes. BlockRead, BlockWrite: IPbus block
// transfers, every packet as full as --words allows.
enum class BenchMode { Echo, Ipbus, BlockRead, BlockWrite };

// How the bench reaches the bridge: TCP frames, UDP datagrams, or both in alternating rounds.
enum class Transport { Tcp, Udp, Both };

// The shares of the datagrams, in percent, that the relay drops, duplicates and holds back to
// reorder, each way.
struct RelayShares {
    double drop = 0;
    double duplicate = 0;
    double reorder = 0;
};

// Request size in 32-bit words, drawn uniformly from [min, max] for each request.
struct WordRange {
    std::uint32_t min = 350;
    std::uint32_t max = 350;
};

struct BenchOptions {
    std::string host = "127.0.0.1";
    int port = 0;
    Transport transport = Transport::Tcp;
    int udpPort = 0;
    // Of UDP control packets; status and resend packets always go big-endian.
    ByteOrder byteOrder = ByteOrder::kLittle;
    // Over UDP, how late a reply may be before it is chased; the attempts come a millisecond
    // more apart. ControlHub's 20 ms by default.
    unsigned udpWaitMs = 20;
    WordRange words;
    BenchMode mode = BenchMode::Echo;
    // Measured requests each client sends to each target; ignored when durationSeconds > 0.
    std::uint64_t requests = 10000;
    double durationSeconds = 0;
    unsigned clients = 1;
    unsigned inflight = 1;
    bool baseline = false;
    bool json = false;
    std::uint64_t seed = 1;
    // Unmeasured requests each client sends to each target before the measured rounds.
    std::uint64_t warmup = 100;
    // Requests each client sends to one target before the run switches to the other.
    std::uint64_t roundRequests = 200;
    unsigned timeoutMs = 1000;
    // Run only the framed echo server on host:port until interrupted.
    bool serve = false;
    // With serve: how long the echo server holds each reply, in microseconds.
    std::uint64_t holdMicroseconds = 0;
    // Run only the UDP relay from host:port to relayHost:relayPort until interrupted.
    bool relay = false;
    std::string relayHost;
    int relayPort = 0;
    RelayShares shares;
    bool help = false;

    bool usesTcp() const { return transport != Transport::Udp; }
    bool usesUdp() const { return transport != Transport::Tcp; }
};

// Throws: OptionError for an unknown option, a missing or malformed value, a value out of range
// or options that contradict each other. args excludes the program name.
BenchOptions parseBenchOptions(const std::vector<std::string>& args);

// The --help text.
std::string benchUsage();

}  // namespace mbxbench

#include "BenchOptions.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "BlockWorkload.h"
#include "CommandLine.h"
#include "Framing.h"

namespace mbxbench {
namespace {

constexpr std::uint32_t kMinIpbusWords = 3;  // packet header + one single-word read
// The largest UDP payload, 65,507 bytes, in whole words: a packet goes in one datagram.
constexpr std::uint32_t kMaxUdpWords = 16376;

std::string quoted(const std::string& text) {
    return "'" + text + "'";
}

// Accepts plain decimal digits only: a sign, blanks or a trailing unit would mean the user
// typed something else than they think, and strtoull would quietly accept them.
bool parseDecimal(const std::string& text, std::uint64_t& value) {
    // Nineteen digits is the cap because the largest such number, 9999999999999999999, still fits
    // in 64 bits, while some twenty-digit numbers do not. With this check first, strtoull below
    // can neither overflow nor stop early.
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != text.npos)
        return false;
    value = std::strtoull(text.c_str(), nullptr, 10);
    return true;
}

// Both bounds are inclusive and appear in the message, so "--clients 300" gives "--clients: '300'
// is not a number from 1 to 256". Callers that cast the result to a narrower type rely on max
// having been enforced here.
std::uint64_t parseNumber(const std::string& option, const std::string& text, std::uint64_t min,
                          std::uint64_t max) {
    std::uint64_t value = 0;
    if (!parseDecimal(text, value) || value < min || value > max) {
        throw OptionError(option + ": " + quoted(text) + " is not a number from " +
                          std::to_string(min) + " to " + std::to_string(max));
    }
    return value;
}

// Accepts the whole text as a finite decimal number, nothing before or after it.
bool parseReal(const std::string& text, double& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    const bool whole = !text.empty() && end != nullptr && *end == '\0' && errno == 0;
    return whole && std::isfinite(value);
}

double parseSeconds(const std::string& option, const std::string& text) {
    double value = 0;
    if (!parseReal(text, value) || value <= 0 || value > 86400) {
        throw OptionError(option + ": " + quoted(text) +
                          " is not a number of seconds above 0 and at most 86400");
    }
    return value;
}

// Reads "350" as the range 350 to 350 and "3-350" as 3 to 350. Only the first dash splits the
// text: "1-2-3" leaves "2-3" as the upper part, which parseDecimal refuses, and "-5" or "3-" leave
// one side empty, which it refuses too.
WordRange parseWords(const std::string& text) {
    const auto dash = text.find('-');
    // Without a dash the position is npos, and substr then takes the whole text.
    const std::string low = text.substr(0, dash);
    const std::string high = dash == text.npos ? low : text.substr(dash + 1);
    std::uint64_t min = 0;
    std::uint64_t max = 0;
    if (!parseDecimal(low, min) || !parseDecimal(high, max) || min < 1 || min > max ||
        max > Framing::kMaxRequestWords) {
        throw OptionError("--words: " + quoted(text) +
                          " is not N or MIN-MAX with 1 <= MIN <= MAX <= " +
                          std::to_string(Framing::kMaxRequestWords));
    }
    return {static_cast<std::uint32_t>(min), static_cast<std::uint32_t>(max)};
}

// The match is exact and case-sensitive. modeName in the report writes the same four words back,
// so a new mode has to be added in both places.
BenchMode parseMode(const std::string& text) {
    if (text == "echo")
        return BenchMode::Echo;
    if (text == "ipbus")
        return BenchMode::Ipbus;
    if (text == "block-read")
        return BenchMode::BlockRead;
    if (text == "block-write")
        return BenchMode::BlockWrite;
    throw OptionError("--mode: " + quoted(text) +
                      " is not echo or ipbus, nor block-read or block-write");
}

Transport parseTransport(const std::string& text) {
    if (text == "tcp")
        return Transport::Tcp;
    if (text == "udp")
        return Transport::Udp;
    if (text == "both")
        return Transport::Both;
    throw OptionError("--transport: " + quoted(text) + " is not tcp, udp or both");
}

ByteOrder parseByteOrder(const std::string& text) {
    if (text == "little")
        return ByteOrder::kLittle;
    if (text == "big")
        return ByteOrder::kBig;
    throw OptionError("--byte-order: " + quoted(text) + " is not little or big");
}

double parsePercent(const std::string& option, const std::string& text) {
    double value = 0;
    if (!parseReal(text, value) || value < 0 || value > 100)
        throw OptionError(option + ": " + quoted(text) + " is not a percentage from 0 to 100");
    return value;
}

// HOST:PORT, split at the last colon; the host is checked when the relay resolves it.
void parseRelayTo(const std::string& text, BenchOptions& o) {
    const auto colon = text.rfind(':');
    std::uint64_t port = 0;
    if (colon == text.npos || colon == 0 || !parseDecimal(text.substr(colon + 1), port) ||
        port < 1 || port > 65535) {
        throw OptionError("--relay-to: " + quoted(text) +
                          " is not HOST:PORT with a port from 1 to 65535");
    }
    o.relayHost = text.substr(0, colon);
    o.relayPort = static_cast<int>(port);
}

constexpr char kUsage[] = R"(Usage: mailbox-bench [--host H] --port P [options]
       mailbox-bench --transport udp|both [--host H] [--port P] --udp-port U [options]
       mailbox-bench --serve [--host H] --port P [--hold-us N]
       mailbox-bench --relay [--host H] --port P --relay-to H:P [--drop PCT]
                     [--duplicate PCT] [--reorder PCT] [--seed S])";
constexpr char kDescription[] =
    R"(Sends requests to a mailbox bridge (frames over TCP, IPbus packets over UDP), checks every
reply and reports round-trip percentiles and throughput.)";
constexpr char kFooter[] =
    R"(Exit status: 0 when every reply was verified, 1 on a wrong reply, a time-out, a
connection error or a request over UDP given up, 2 on bad options.
)";
constexpr std::size_t kHelpColumn = 24;

// The options, in the order and groups of the help text; each setter checks its value.
void defineOptions(CommandLine& line, BenchOptions& o) {
    line.group("Target");
    line.value(
        "--host", "H", [&o](const std::string& v) { o.host = v; },
        "address or name of the bridge (default 127.0.0.1)");
    line.value(
        "--port", "P",
        [&o](const std::string& v) {
            o.port = static_cast<int>(parseNumber("--port", v, 1, 65535));
        },
        "its TCP port (required, but not with --transport udp);\n"
        "with --serve or --relay the port to listen on");
    line.value(
        "--transport", "tcp|udp|both",
        [&o](const std::string& v) { o.transport = parseTransport(v); },
        "tcp: frames over TCP; udp: IPbus packets over UDP as\n"
        "ControlHub sends them (status first, packet IDs, recovery\n"
        "from loss), in echo mode each with a packet header first;\n"
        "both: TCP and UDP through the same bridge in alternating\n"
        "rounds, with the ratios udp/tcp (default tcp)");
    line.value(
        "--udp-port", "U",
        [&o](const std::string& v) {
            o.udpPort = static_cast<int>(parseNumber("--udp-port", v, 1, 65535));
        },
        "the bridge's UDP port (with --transport udp or both)");
    line.value(
        "--byte-order", "little|big",
        [&o](const std::string& v) { o.byteOrder = parseByteOrder(v); },
        "of UDP control packets (default little, as the usual\n"
        "clients send them); status and resend packets go\n"
        "big-endian");
    line.value(
        "--udp-wait-ms", "W",
        [&o](const std::string& v) {
            o.udpWaitMs = static_cast<unsigned>(parseNumber("--udp-wait-ms", v, 1, 60000));
        },
        "over UDP, a reply W ms late is chased, in up to 5\n"
        "attempts W + 1 ms apart (default 20, as ControlHub)");
    line.group("Load");
    line.value(
        "--words", "N|MIN-MAX", [&o](const std::string& v) { o.words = parseWords(v); },
        "words per request, fixed or drawn uniformly from a range\n"
        "(default 350; in ipbus mode packet size bound, default\n"
        "3-350; in block modes the payload size each way)");
    line.value(
        "--requests", "N",
        [&o](const std::string& v) { o.requests = parseNumber("--requests", v, 1, 1000000000); },
        "measured requests per client per target (default 10000)");
    line.value(
        "--duration", "SECONDS",
        [&o](const std::string& v) { o.durationSeconds = parseSeconds("--duration", v); },
        "run for this long instead of a number of requests");
    line.value(
        "--clients", "C",
        [&o](const std::string& v) {
            o.clients = static_cast<unsigned>(parseNumber("--clients", v, 1, 256));
        },
        "concurrent connections, each on its own thread (default 1);\n"
        "over UDP each one a source port, an endpoint of its own");
    line.value(
        "--inflight", "K",
        [&o](const std::string& v) {
            o.inflight = static_cast<unsigned>(parseNumber("--inflight", v, 1, 1024));
        },
        "requests in flight per connection (default 1; IPbus\n"
        "client software keeps up to 16); over UDP at most 16 and\n"
        "no more than the target's response buffers");
    line.value(
        "--mode", "echo|ipbus|block-read|block-write",
        [&o](const std::string& v) { o.mode = parseMode(v); },
        "echo: random words, the reply must equal the request\n"
        "(against mailbox-sim --mode echo); ipbus: IPbus 2.0\n"
        "read and write packets, the reply headers are checked\n"
        "(against mailbox-sim --mode ipbus); block-read,\n"
        "block-write: IPbus block transfers of a memory at\n"
        "0x100000, each packet as full as --words allows, as a\n"
        "client with max_payload_size = 4 x words sends them\n"
        "(against mailbox-sim --mode ipbus) (default echo)");
    line.value(
        "--seed", "S",
        [&o](const std::string& v) {
            o.seed = parseNumber("--seed", v, 0, 9999999999999999999ULL);
        },
        "seed of the request contents and of the relay's choices\n"
        "(default 1)");
    line.value(
        "--warmup", "N",
        [&o](const std::string& v) { o.warmup = parseNumber("--warmup", v, 0, 1000000000); },
        "unmeasured requests per client per target first (default 100)");
    line.value(
        "--timeout-ms", "T",
        [&o](const std::string& v) {
            o.timeoutMs = static_cast<unsigned>(parseNumber("--timeout-ms", v, 1, 600000));
        },
        "fail when a connection makes no progress for T ms, over\n"
        "UDP when nothing comes from the target (default 1000)");
    line.group("Baseline");
    line.flag("--baseline", o.baseline,
              "also start a framed TCP echo server in this process on\n"
              "loopback and measure it with the same requests, in\n"
              "alternating rounds; prints the ratios bridge/baseline");
    line.value(
        "--round-requests", "N",
        [&o](const std::string& v) {
            o.roundRequests = parseNumber("--round-requests", v, 1, 1000000000);
        },
        "requests per client in each round (default 200)");
    line.group("Output");
    line.flag("--json", o.json, "print one JSON object instead of the table");
    line.flag("--serve", o.serve,
              "run only the framed echo server on --host/--port until\n"
              "SIGINT or SIGTERM (a stand-in bridge for trying the tool)");
    line.value(
        "--hold-us", "N",
        [&o](const std::string& v) {
            o.holdMicroseconds = parseNumber("--hold-us", v, 0, 1000000);
        },
        "with --serve: hold each reply N microseconds, the thread\n"
        "busy meanwhile (what a slower server costs a client here)");
    line.group("Relay");
    line.flag("--relay", o.relay,
              "run only a UDP relay on --host/--port until SIGINT or\n"
              "SIGTERM: each datagram goes on to --relay-to, each answer\n"
              "back to its client, a share of them dropped, duplicated\n"
              "or reordered each way, reproducibly from --seed; prints\n"
              "the counts when it stops");
    line.value(
        "--relay-to", "H:P", [&o](const std::string& v) { parseRelayTo(v, o); },
        "with --relay: the UDP target, host and port");
    line.value(
        "--drop", "PCT", [&o](const std::string& v) { o.shares.drop = parsePercent("--drop", v); },
        "with --relay: percent of the datagrams dropped, each way\n"
        "(default 0)");
    line.value(
        "--duplicate", "PCT",
        [&o](const std::string& v) { o.shares.duplicate = parsePercent("--duplicate", v); },
        "with --relay: percent sent twice, each way (default 0)");
    line.value(
        "--reorder", "PCT",
        [&o](const std::string& v) { o.shares.reorder = parsePercent("--reorder", v); },
        "with --relay: percent held back to go after the next\n"
        "datagram of their client that way, each way (default 0)");
    line.flag("-h,--help", o.help, "print this help");
}

// Words the parser's error for the user. A flag written with a value falls through to the last
// line and is reported with its whole argument, as in "unknown option '--json=yes'".
std::string describeMistake(const ArgumentError& e) {
    switch (e.kind()) {
        case ArgumentError::Kind::kNotAnOption:
            return "unexpected argument " + quoted(e.argument());
        case ArgumentError::Kind::kMissingValue:
            return e.option() + " needs a value";
        case ArgumentError::Kind::kFlagWithValue:  // flags are whole words: "--json=yes" is none
        case ArgumentError::Kind::kUnknownOption:
            break;
    }
    return "unknown option " + quoted(e.argument());
}

void checkRelay(const CommandLine& line, const BenchOptions& o) {
    if (o.serve)
        throw OptionError("--serve and --relay exclude each other");
    if (!line.given("--port"))
        throw OptionError("--relay needs --port, the port it listens on");
    if (!line.given("--relay-to"))
        throw OptionError("--relay needs --relay-to, the target it forwards to");
    if (o.shares.drop + o.shares.duplicate + o.shares.reorder > 100)
        throw OptionError("--drop, --duplicate and --reorder add up to more than 100");
}

void checkUdp(const CommandLine& line, const BenchOptions& o) {
    if (!o.usesUdp()) {
        for (const char* option : {"--udp-port", "--byte-order", "--udp-wait-ms"}) {
            if (line.given(option))
                throw OptionError(std::string(option) + " needs --transport udp or both");
        }
        return;
    }
    if (!line.given("--udp-port"))
        throw OptionError("--transport udp and both need --udp-port");
    if (o.words.max > kMaxUdpWords) {
        throw OptionError("--transport udp sends each packet in one datagram: --words of at most " +
                          std::to_string(kMaxUdpWords));
    }
    if (o.baseline && !o.usesTcp())
        throw OptionError(
            "--baseline is measured beside the bridge over TCP: it needs --transport "
            "tcp or both");
}

void checkCombination(const CommandLine& line, const BenchOptions& o) {
    if (line.given("--hold-us") && !o.serve)
        throw OptionError("--hold-us needs --serve");
    for (const char* option : {"--relay-to", "--drop", "--duplicate", "--reorder"}) {
        if (line.given(option) && !o.relay)
            throw OptionError(std::string(option) + " needs --relay");
    }
    if (o.relay) {
        checkRelay(line, o);
        return;
    }
    if (!line.given("--port") && (o.usesTcp() || o.serve))
        throw OptionError("--port is required");
    if (line.given("--requests") && o.durationSeconds > 0)
        throw OptionError("--requests and --duration exclude each other");
    if (o.mode == BenchMode::Ipbus && o.words.min < kMinIpbusWords) {
        throw OptionError("--mode ipbus needs packets of at least " +
                          std::to_string(kMinIpbusWords) + " words");
    }
    if (o.mode == BenchMode::BlockRead && o.words.min < BlockWorkload::kMinReadWords) {
        throw OptionError("--mode block-read needs packets of at least " +
                          std::to_string(BlockWorkload::kMinReadWords) + " words");
    }
    if (o.mode == BenchMode::BlockWrite && o.words.min < BlockWorkload::kMinWriteWords) {
        throw OptionError("--mode block-write needs packets of at least " +
                          std::to_string(BlockWorkload::kMinWriteWords) + " words");
    }
    if (!o.serve)
        checkUdp(line, o);
}

}  // namespace

BenchOptions parseBenchOptions(const std::vector<std::string>& args) {
    BenchOptions options;
    CommandLine line(kUsage, kDescription, kFooter, kHelpColumn);
    defineOptions(line, options);
    try {
        line.parse(args);
    } catch (const ArgumentError& e) {
        throw OptionError(describeMistake(e));
    }
    // Help returns before the combination checks, so "--help" works without the otherwise required
    // --port.
    if (options.help)
        return options;
    // The built-in default is a fixed 350 words. Ipbus mode widens it to 3-350, but only when
    // --words was not given, so an explicit "--words 350" stays fixed. This must follow parse,
    // because --mode may come after --words or be absent.
    if (options.mode == BenchMode::Ipbus && !line.given("--words"))
        options.words = {kMinIpbusWords, 350};
    checkCombination(line, options);
    return options;
}

std::string benchUsage() {
    // The table needs an object to bind to, but nothing is parsed here, so no setter runs and the
    // object is dropped.
    BenchOptions unused;
    CommandLine line(kUsage, kDescription, kFooter, kHelpColumn);
    defineOptions(line, unused);
    return line.help();
}

}  // namespace mbxbench

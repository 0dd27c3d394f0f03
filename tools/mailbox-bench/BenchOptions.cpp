/*
 * Turns the arguments of mailbox-bench into a checked BenchOptions, and builds the help text from
 * the same option table. defineOptions registers a setter for each option that takes a value, and
 * the setters call the small parsers above it, which throw OptionError when a value is malformed
 * or out of range. parseBenchOptions runs that table over the arguments, rewrites the parser's
 * ArgumentError as an OptionError, and only then applies rules that span several options. Such
 * rules need the finished object plus the record of which options were given, so they cannot sit
 * in the setters.
 */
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

double parseSeconds(const std::string& option, const std::string& text) {
    char* end = nullptr;
    // strtod reports a range error only through errno and never clears it, so an old value must be
    // wiped before the call.
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    // The end pointer must have reached the terminator, which rejects trailing text such as "5s".
    // The separate test for empty text is needed because there the end pointer also rests on the
    // terminator.
    const bool whole = !text.empty() && end != nullptr && *end == '\0' && errno == 0;
    // strtod accepts "nan" and "inf" as words. A NaN would pass both comparisons, since each is
    // false for it, so isfinite has to catch it. Zero is refused, which lets the rest of the
    // program read durationSeconds > 0 as "a duration was given".
    if (!whole || !std::isfinite(value) || value <= 0 || value > 86400) {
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

constexpr char kUsage[] = R"(Usage: mailbox-bench [--host H] --port P [options]
       mailbox-bench --serve [--host H] --port P [--hold-us N])";
constexpr char kDescription[] =
    R"(Sends framed requests to a mailbox bridge, checks every reply and reports round-trip
percentiles and throughput.)";
constexpr char kFooter[] =
    R"(Exit status: 0 when every reply was verified, 1 on a wrong reply, a time-out or a
connection error, 2 on bad options.
)";
constexpr std::size_t kHelpColumn = 24;

// The options, in the order and groups of the help text; each setter checks its value.
void defineOptions(CommandLine& line, BenchOptions& o) {
    // The setters capture the options object by reference and run during parse, so the object must
    // live at least as long as the CommandLine is used for parsing.
    line.group("Target");
    line.value(
        "--host", "H", [&o](const std::string& v) { o.host = v; },
        "address or name of the bridge (default 127.0.0.1)");
    line.value(
        "--port", "P",
        [&o](const std::string& v) {
            o.port = static_cast<int>(parseNumber("--port", v, 1, 65535));
        },
        "its TCP port (required)");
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
        "concurrent connections, each on its own thread (default 1)");
    line.value(
        "--inflight", "K",
        [&o](const std::string& v) {
            o.inflight = static_cast<unsigned>(parseNumber("--inflight", v, 1, 1024));
        },
        "requests in flight per connection (default 1; IPbus\n"
        "client software keeps up to 16)");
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
            // The upper limit is the largest value parseDecimal can accept, nineteen nines, and
            // not the full 64-bit range.
            o.seed = parseNumber("--seed", v, 0, 9999999999999999999ULL);
        },
        "seed of the request contents (default 1)");
    line.value(
        "--warmup", "N",
        [&o](const std::string& v) { o.warmup = parseNumber("--warmup", v, 0, 1000000000); },
        "unmeasured requests per client per target first (default 100)");
    line.value(
        "--timeout-ms", "T",
        [&o](const std::string& v) {
            o.timeoutMs = static_cast<unsigned>(parseNumber("--timeout-ms", v, 1, 600000));
        },
        "fail when a connection makes no progress for T ms (default 1000)");
    line.group("Baseline");
    // A flag has no value to check, so it is bound straight to its bool instead of going through a
    // setter.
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

// Rules between options, tested in order, so the user sees the first one broken. given() is asked
// where the value alone cannot tell a default from a typed option: requests is 10000 either way.
void checkCombination(const CommandLine& line, const BenchOptions& o) {
    if (line.given("--hold-us") && !o.serve)
        throw OptionError("--hold-us needs --serve");
    // This holds for --serve as well, since the port is required whatever the run is to do.
    if (!line.given("--port"))
        throw OptionError("--port is required");
    if (line.given("--requests") && o.durationSeconds > 0)
        throw OptionError("--requests and --duration exclude each other");
    // Checking the lower bound is enough, because each request size is drawn from the range and
    // none can be smaller than min. So "--words 2-350" is refused in ipbus mode even though most
    // of its sizes would do.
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

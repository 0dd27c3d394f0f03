#include "BenchOptions.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>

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
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != text.npos)
        return false;
    value = std::strtoull(text.c_str(), nullptr, 10);
    return true;
}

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
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    const bool whole = !text.empty() && end != nullptr && *end == '\0' && errno == 0;
    if (!whole || !std::isfinite(value) || value <= 0 || value > 86400) {
        throw OptionError(option + ": " + quoted(text) +
                          " is not a number of seconds above 0 and at most 86400");
    }
    return value;
}

WordRange parseWords(const std::string& text) {
    const auto dash = text.find('-');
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

BenchMode parseMode(const std::string& text) {
    if (text == "echo")
        return BenchMode::Echo;
    if (text == "ipbus")
        return BenchMode::Ipbus;
    throw OptionError("--mode: " + quoted(text) + " is not echo or ipbus");
}

struct ParseState {
    BenchOptions options;
    bool portGiven = false;
    bool wordsGiven = false;
    bool requestsGiven = false;
    bool holdGiven = false;
};

using ValueHandler = std::function<void(ParseState&, const std::string&)>;
using FlagHandler = std::function<void(ParseState&)>;

const std::map<std::string, ValueHandler>& valueOptions() {
    static const std::map<std::string, ValueHandler> handlers = {
        {"--host", [](ParseState& s, const std::string& v) { s.options.host = v; }},
        {"--port",
         [](ParseState& s, const std::string& v) {
             s.options.port = static_cast<int>(parseNumber("--port", v, 1, 65535));
             s.portGiven = true;
         }},
        {"--words",
         [](ParseState& s, const std::string& v) {
             s.options.words = parseWords(v);
             s.wordsGiven = true;
         }},
        {"--requests",
         [](ParseState& s, const std::string& v) {
             s.options.requests = parseNumber("--requests", v, 1, 1000000000);
             s.requestsGiven = true;
         }},
        {"--duration",
         [](ParseState& s, const std::string& v) {
             s.options.durationSeconds = parseSeconds("--duration", v);
         }},
        {"--clients",
         [](ParseState& s, const std::string& v) {
             s.options.clients = static_cast<unsigned>(parseNumber("--clients", v, 1, 256));
         }},
        {"--inflight",
         [](ParseState& s, const std::string& v) {
             s.options.inflight = static_cast<unsigned>(parseNumber("--inflight", v, 1, 1024));
         }},
        {"--mode", [](ParseState& s, const std::string& v) { s.options.mode = parseMode(v); }},
        {"--seed",
         [](ParseState& s, const std::string& v) {
             s.options.seed = parseNumber("--seed", v, 0, 9999999999999999999ULL);
         }},
        {"--warmup",
         [](ParseState& s, const std::string& v) {
             s.options.warmup = parseNumber("--warmup", v, 0, 1000000000);
         }},
        {"--round-requests",
         [](ParseState& s, const std::string& v) {
             s.options.roundRequests = parseNumber("--round-requests", v, 1, 1000000000);
         }},
        {"--hold-us",
         [](ParseState& s, const std::string& v) {
             s.options.holdMicroseconds = parseNumber("--hold-us", v, 0, 1000000);
             s.holdGiven = true;
         }},
        {"--timeout-ms",
         [](ParseState& s, const std::string& v) {
             s.options.timeoutMs = static_cast<unsigned>(parseNumber("--timeout-ms", v, 1, 600000));
         }},
    };
    return handlers;
}

const std::map<std::string, FlagHandler>& flagOptions() {
    static const std::map<std::string, FlagHandler> handlers = {
        {"--baseline", [](ParseState& s) { s.options.baseline = true; }},
        {"--json", [](ParseState& s) { s.options.json = true; }},
        {"--serve", [](ParseState& s) { s.options.serve = true; }},
        {"--help", [](ParseState& s) { s.options.help = true; }},
        {"-h", [](ParseState& s) { s.options.help = true; }},
    };
    return handlers;
}

// Takes one argument (and its value, if it needs one); returns how many arguments it used.
std::size_t parseOne(ParseState& state, const std::vector<std::string>& args, std::size_t i) {
    const std::string& arg = args[i];
    const auto equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    if (const auto flag = flagOptions().find(arg); flag != flagOptions().end()) {
        flag->second(state);
        return 1;
    }
    const auto option = valueOptions().find(name);
    if (option == valueOptions().end()) {
        if (arg.rfind("-", 0) == 0)
            throw OptionError("unknown option " + quoted(arg));
        throw OptionError("unexpected argument " + quoted(arg));
    }
    if (equals != arg.npos) {
        option->second(state, arg.substr(equals + 1));
        return 1;
    }
    if (i + 1 >= args.size())
        throw OptionError(name + " needs a value");
    option->second(state, args[i + 1]);
    return 2;
}

void checkCombination(const ParseState& state) {
    const BenchOptions& o = state.options;
    if (state.holdGiven && !o.serve)
        throw OptionError("--hold-us needs --serve");
    if (!state.portGiven)
        throw OptionError("--port is required");
    if (state.requestsGiven && o.durationSeconds > 0)
        throw OptionError("--requests and --duration exclude each other");
    if (o.mode == BenchMode::Ipbus && o.words.min < kMinIpbusWords) {
        throw OptionError("--mode ipbus needs packets of at least " +
                          std::to_string(kMinIpbusWords) + " words");
    }
}

}  // namespace

BenchOptions parseBenchOptions(const std::vector<std::string>& args) {
    ParseState state;
    for (std::size_t i = 0; i < args.size();)
        i += parseOne(state, args, i);
    if (state.options.help)
        return state.options;
    if (state.options.mode == BenchMode::Ipbus && !state.wordsGiven)
        state.options.words = {kMinIpbusWords, 350};
    checkCombination(state);
    return state.options;
}

std::string benchUsage() {
    return R"(Usage: mailbox-bench [--host H] --port P [options]
       mailbox-bench --serve [--host H] --port P [--hold-us N]

Sends framed requests to a mailbox bridge, checks every reply and reports round-trip
percentiles and throughput.

Target:
  --host H              address or name of the bridge (default 127.0.0.1)
  --port P              its TCP port (required)

Load:
  --words N|MIN-MAX     words per request, fixed or drawn uniformly from a range
                        (default 350; in ipbus mode packet size bound, default 3-350)
  --requests N          measured requests per client per target (default 10000)
  --duration SECONDS    run for this long instead of a number of requests
  --clients C           concurrent connections, each on its own thread (default 1)
  --inflight K          requests in flight per connection (default 1; IPbus
                        client software keeps up to 16)
  --mode echo|ipbus     echo: random words, the reply must equal the request
                        (against mailbox-sim --mode echo); ipbus: IPbus 2.0
                        read and write packets, the reply headers are checked
                        (against mailbox-sim --mode ipbus) (default echo)
  --seed S              seed of the request contents (default 1)
  --warmup N            unmeasured requests per client per target first (default 100)
  --timeout-ms T        fail when a connection makes no progress for T ms (default 1000)

Baseline:
  --baseline            also start a framed TCP echo server in this process on
                        loopback and measure it with the same requests, in
                        alternating rounds; prints the ratios bridge/baseline
  --round-requests N    requests per client in each round (default 200)

Output:
  --json                print one JSON object instead of the table
  --serve               run only the framed echo server on --host/--port until
                        SIGINT or SIGTERM (a stand-in bridge for trying the tool)
  --hold-us N           with --serve: hold each reply N microseconds, the thread
                        busy meanwhile (what a slower server costs a client here)
  -h, --help            print this help

Exit status: 0 when every reply was verified, 1 on a wrong reply, a time-out or a
connection error, 2 on bad options.
)";
}

}  // namespace mbxbench

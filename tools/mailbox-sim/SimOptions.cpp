#include "SimOptions.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

namespace {

constexpr std::uint64_t kMaxMicroseconds = 60'000'000;  // a minute: longer is a typo

[[noreturn]] void fail(const std::string& message) {
    throw std::invalid_argument(message);
}

std::uint64_t parseUnsigned(const std::string& option, const std::string& text, int base,
                            std::uint64_t max) {
    std::string digits = text;
    if (base == 16 && digits.size() > 2 && digits[0] == '0' &&
        (digits[1] == 'x' || digits[1] == 'X')) {
        digits = digits.substr(2);
    }
    const auto isDigit = [base](unsigned char c) {
        return base == 16 ? std::isxdigit(c) != 0 : std::isdigit(c) != 0;
    };
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), isDigit)) {
        fail(option + " needs " + (base == 16 ? "a hexadecimal" : "a decimal") + " number, not '" +
             text + "'");
    }
    unsigned long long value = 0;
    try {
        value = std::stoull(digits, nullptr, base);
    } catch (const std::out_of_range&) {
        fail(option + " is out of range: " + text);
    }
    if (value > max)
        fail(option + " must be at most " + std::to_string(max) + ", not " + text);
    return value;
}

std::uint32_t parseWord(const std::string& option, const std::string& text, int base) {
    return static_cast<std::uint32_t>(
        parseUnsigned(option, text, base, std::numeric_limits<std::uint32_t>::max()));
}

std::chrono::microseconds parseMicroseconds(const std::string& option, const std::string& text) {
    return std::chrono::microseconds(parseUnsigned(option, text, 10, kMaxMicroseconds));
}

SimMode parseMode(const std::string& text) {
    if (text == "ipbus")
        return SimMode::kIpbus;
    if (text == "echo")
        return SimMode::kEcho;
    if (text == "silent")
        return SimMode::kSilent;
    fail("--mode must be ipbus, echo or silent, not '" + text + "'");
}

std::uint64_t parseAddress(const std::string& text) {
    const std::uint64_t address =
        parseUnsigned("--address", text, 16, std::numeric_limits<std::uint64_t>::max());
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pageSize > 0 && address % static_cast<std::uint64_t>(pageSize) != 0) {
        fail("--address " + text + " is not a multiple of the page size (" +
             std::to_string(pageSize) + " bytes)");
    }
    return address;
}

using ValueSetter = std::function<void(SimOptions&, const std::string&)>;
using FlagSetter = std::function<void(SimOptions&)>;

const std::map<std::string, ValueSetter>& valueOptions() {
    static const std::map<std::string, ValueSetter> options = {
        {"--file", [](SimOptions& o, const std::string& v) { o.file = v; }},
        {"--device", [](SimOptions& o, const std::string& v) { o.device = v; }},
        {"--address", [](SimOptions& o, const std::string& v) { o.address = parseAddress(v); }},
        {"--mode", [](SimOptions& o, const std::string& v) { o.mode = parseMode(v); }},
        {"--pages",
         [](SimOptions& o, const std::string& v) { o.pages = parseWord("--pages", v, 10); }},
        {"--words-per-page",
         [](SimOptions& o, const std::string& v) {
             o.wordsPerPage = parseWord("--words-per-page", v, 10);
         }},
        {"--counter-start",
         [](SimOptions& o, const std::string& v) {
             o.endpoint.counterStart = parseWord("--counter-start", v, 16);
         }},
        {"--delay-us",
         [](SimOptions& o, const std::string& v) {
             o.endpoint.replyDelay = parseMicroseconds("--delay-us", v);
         }},
        {"--delay-requests",
         [](SimOptions& o, const std::string& v) {
             o.endpoint.delayedRequests = parseWord("--delay-requests", v, 10);
         }},
        {"--poll-sleep-us",
         [](SimOptions& o, const std::string& v) {
             o.endpoint.pollSleep = parseMicroseconds("--poll-sleep-us", v);
         }},
        {"--settle-us",
         [](SimOptions& o, const std::string& v) {
             o.endpoint.settleTime = parseMicroseconds("--settle-us", v);
         }},
    };
    return options;
}

const std::map<std::string, FlagSetter>& flagOptions() {
    static const std::map<std::string, FlagSetter> options = {
        {"--help", [](SimOptions& o) { o.help = true; }},
        {"-h", [](SimOptions& o) { o.help = true; }},
        {"--use-page-zero", [](SimOptions& o) { o.usePageZero = true; }},
        {"--bad-page", [](SimOptions& o) { o.endpoint.badPage = true; }},
        {"--bad-reply-header", [](SimOptions& o) { o.endpoint.badReplyHeader = true; }},
        {"--busy-poll", [](SimOptions& o) { o.endpoint.busyPoll = true; }},
    };
    return options;
}

// Applies args[i] (and its value) to options and adds its name to seen; returns the index of
// the next argument.
std::size_t applyOption(const std::vector<std::string>& args, std::size_t i, SimOptions& options,
                        std::set<std::string>& seen) {
    const std::string& arg = args[i];
    const std::size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    seen.insert(name);
    if (const auto flag = flagOptions().find(name); flag != flagOptions().end()) {
        if (equals != std::string::npos)
            fail(name + " takes no value");
        flag->second(options);
        return i + 1;
    }
    const auto setter = valueOptions().find(name);
    if (setter == valueOptions().end())
        fail("unknown option '" + arg + "' (see --help)");
    if (equals != std::string::npos) {
        setter->second(options, arg.substr(equals + 1));
        return i + 1;
    }
    if (i + 1 >= args.size())
        fail(name + " needs a value");
    setter->second(options, args[i + 1]);
    return i + 2;
}

std::string hex(std::uint64_t value, int width = 0) {
    std::ostringstream out;
    out << "0x" << std::hex;
    if (width > 0) {
        out.width(width);
        out.fill('0');
    }
    out << value;
    return out.str();
}

}  // namespace

SimOptions parseSimOptions(const std::vector<std::string>& args) {
    SimOptions options;
    std::set<std::string> seen;
    for (std::size_t i = 0; i < args.size();)
        i = applyOption(args, i, options, seen);
    if (options.help)
        return options;
    // Which one is meant must be said: a file is created and sized, a device is real memory.
    if (!options.file.empty() && !options.device.empty())
        fail("--file and --device exclude each other");
    if (options.file.empty() && options.device.empty())
        fail("--file <path> or --device <path> is required (see --help)");
    if (seen.count("--address") == 0)
        fail("--address <hex> is required (see --help)");
    return options;
}

const char* modeName(SimMode mode) {
    switch (mode) {
        case SimMode::kEcho:
            return "echo";
        case SimMode::kSilent:
            return "silent";
        case SimMode::kIpbus:
            break;
    }
    return "ipbus";
}

std::string describe(const SimOptions& options, std::uint32_t firstPage) {
    const EndpointSettings& e = options.endpoint;
    std::ostringstream out;
    if (options.device.empty())
        out << "file=" << options.file;
    else
        out << "device=" << options.device;
    out << " address=" << hex(options.address) << " pages=" << options.pages
        << " words-per-page=" << options.wordsPerPage << " first-page=" << firstPage
        << " counter=" << hex(e.counterStart, 8) << " mode=" << modeName(options.mode);
    if (e.replyDelay.count() > 0)
        out << " delay-us=" << e.replyDelay.count();
    if (e.replyDelay.count() > 0 && e.delayedRequests > 0)
        out << " delay-requests=" << e.delayedRequests;
    if (e.pollSleep.count() > 0)
        out << " poll-sleep-us=" << e.pollSleep.count();
    if (e.busyPoll)
        out << " busy-poll";
    if (e.badPage)
        out << " bad-page";
    if (e.badReplyHeader)
        out << " bad-reply-header";
    return out.str();
}

std::string simUsage() {
    return R"(Usage: mailbox-sim --file <path> --address <hex> [options]
       mailbox-sim --device <path> --address <hex> [options]

Plays the firmware's side of the mailbox on a regular file, so that
"mailbox-bridge -m <hex> -d <path>" runs without a board.

Window (--file or --device):
  --file <path>             file standing in for physical memory; created when
                            missing, grown (sparse) to address + 512 KiB; anything
                            but a regular file is refused
  --device <path>           memory device holding the window instead, e.g. /dev/mem
                            on an emulated board: the existing character device is
                            mapped (O_SYNC) at the physical address, never created
                            or sized; the memory there is overwritten
  --address <hex>           byte offset of the window in the file or device, the
                            bridge's -m (optional 0x; a multiple of the system's
                            page size)
Mailbox:
  --pages <n>               pages, page 0 included (default 8)
  --words-per-page <n>      32-bit words from one page to the next; even, at least
                            64 (default 4096: a 2,048-word request and the bridge's
                            2,048-word reply read both fit)
  --use-page-zero           let page 0, where the status block lies, take requests
                            too; in a file the request overwrites the status block
  --counter-start <hex>     first value of the reply counter (default 0), e.g.
                            ffffffff to see it wrap to 0
Replies:
  --mode ipbus|echo|silent  ipbus (default): an IPbus 2.0 target with 64 Ki
                            registers at 0x0-0xffff; echo: the request's own words;
                            silent: never answer, so every request times out
  --delay-us <n>            wait n microseconds before each reply
  --delay-requests <n>      delay only the first n replies (default: all), e.g. one
                            reply that comes after the bridge has timed out
  --bad-page                designate a page outside the window
  --bad-reply-header        announce 131,070 reply words, whatever was written
Polling:
  --poll-sleep-us <n>       sleep n microseconds between polls (less processor
                            time, slower answers); by default it polls busily for
                            200 us after each request, naps 1 us between polls
                            for 50 ms after it, then sleeps 1 ms, and 5 ms once
                            idle for a second
  --busy-poll               poll busily all the time, idle or not (a processor
                            kept busy, the fastest first reply after a pause)
  --settle-us <n>           how long a request whose completeness the sentinel
                            cannot prove must stay unchanged (default 1000)
  -h, --help                show this text

Prints "mailbox-sim: ready ..." once the window can be used. Stops on SIGINT or
SIGTERM with a line counting requests, replies and injected time-outs.

Keep the file on tmpfs (/dev/shm) where you can: a page of a disk file faults
again after each writeback, which can outlast the bridge's short poll limit.
)";
}

/*
 * Turns the simulator's arguments into a checked SimOptions, and a SimOptions back into the text
 * of the ready line. One table of options, defineOptions(), serves both parsing and help:
 * parseSimOptions() and simUsage() each build a CommandLine and let the table bind it to an
 * options object. While the line is parsed, the setters run the number and mode parsers, which
 * refuse bad text by throwing std::invalid_argument. Rules that involve more than one option, or
 * an option's absence, are checked only after parsing.
 */
#include "SimOptions.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "CommandLine.h"

namespace {

constexpr std::uint64_t kMaxMicroseconds = 60'000'000;  // a minute: longer is a typo
// The bound also keeps the later conversion to bytes in range: runSimulator() shifts the value
// left by 20, so the largest one gives 2^40, well inside 64 bits.
constexpr std::uint64_t kMaxMemoryMiB = 1 << 20;         // a tebibyte: more is a typo

// Because it is marked noreturn, callers such as parseMode() may end in fail() without a return
// value.
[[noreturn]] void fail(const std::string& message) {
    throw std::invalid_argument(message);
}

// Strips an optional 0x in base 16, insists that only digits remain, then converts and compares
// with max. Messages quote the text as typed, prefix included. Zero is accepted, so a caller that
// needs at least 1 must check that itself.
std::uint64_t parseUnsigned(const std::string& option, const std::string& text, int base,
                            std::uint64_t max) {
    std::string digits = text;
    // More than two characters are required, so a bare "0x" keeps its x and is refused below as no
    // number. Just one prefix is removed: "0x10" becomes "10", while "0x0x10" becomes "0x10" and
    // fails on the x.
    if (base == 16 && digits.size() > 2 && digits[0] == '0' &&
        (digits[1] == 'x' || digits[1] == 'X')) {
        digits = digits.substr(2);
    }
    // Taking unsigned char matters: the <cctype> functions are undefined for negative values,
    // which a plain char can hold for non-ASCII bytes.
    const auto isDigit = [base](unsigned char c) {
        return base == 16 ? std::isxdigit(c) != 0 : std::isdigit(c) != 0;
    };
    // std::stoull alone is too lenient: it skips leading spaces, stops quietly at the first bad
    // character ("12abc" gives 12) and wraps "-1" to the largest value. The test for empty is
    // separate because all_of is true for an empty range.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), isDigit)) {
        fail(option + " needs " + (base == 16 ? "a hexadecimal" : "a decimal") + " number, not '" +
             text + "'");
    }
    unsigned long long value = 0;
    try {
        // With nothing but digits left, the remaining way to fail is a number too big for unsigned
        // long long, hence the single catch.
        value = std::stoull(digits, nullptr, base);
    } catch (const std::out_of_range&) {
        fail(option + " is out of range: " + text);
    }
    if (value > max)
        fail(option + " must be at most " + std::to_string(max) + ", not " + text);
    return value;
}

// The cast loses nothing because the bound is the largest 32-bit value: in base 16 "ffffffff"
// passes and "100000000" is refused.
std::uint32_t parseWord(const std::string& option, const std::string& text, int base) {
    return static_cast<std::uint32_t>(
        parseUnsigned(option, text, base, std::numeric_limits<std::uint32_t>::max()));
}

std::chrono::microseconds parseMicroseconds(const std::string& option, const std::string& text) {
    return std::chrono::microseconds(parseUnsigned(option, text, 10, kMaxMicroseconds));
}

// The match is exact and case-sensitive, so "Echo" is refused. Keep the names in step with
// modeName(), which maps the modes back.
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
    // A page size of -1, sysconf's answer on failure, skips the check instead of dividing by a
    // meaningless number. With 4096-byte pages, 0x40001000 passes, while 0x40000800 leaves a
    // remainder of 2048 and is refused.
    if (pageSize > 0 && address % static_cast<std::uint64_t>(pageSize) != 0) {
        fail("--address " + text + " is not a multiple of the page size (" +
             std::to_string(pageSize) + " bytes)");
    }
    return address;
}

constexpr char kUsage[] = R"(Usage: mailbox-sim --file <path> --address <hex> [options]
       mailbox-sim --device <path> --address <hex> [options])";
constexpr char kDescription[] =
    R"(Plays the firmware's side of the mailbox on a regular file, so that
"mailbox-bridge -m <hex> -d <path>" runs without a board.)";
constexpr char kFooter[] =
    R"(Prints "mailbox-sim: ready ..." once the window can be used. Stops on SIGINT or
SIGTERM with a line counting requests, replies and injected time-outs.

Keep the file on tmpfs (/dev/shm) where you can: a page of a disk file faults
again after each writeback, which can outlast the bridge's short poll limit.
)";
constexpr std::size_t kHelpColumn = 28;

// The options, in the order and groups of the help text; each setter checks its value.
void defineOptions(CommandLine& line, SimOptions& o) {
    // The setters hold references into the caller's SimOptions, not copies, so that object must
    // still exist when the line is parsed.
    EndpointSettings& e = o.endpoint;
    line.group("Window (--file or --device)");
    line.value(
        "--file", "<path>", [&o](const std::string& v) { o.file = v; },
        "file standing in for physical memory; created when\n"
        "missing, grown (sparse) to address + 512 KiB; anything\n"
        "but a regular file is refused");
    line.value(
        "--device", "<path>", [&o](const std::string& v) { o.device = v; },
        "memory device holding the window instead, e.g. /dev/mem\n"
        "on an emulated board: the existing character device is\n"
        "mapped (O_SYNC) at the physical address, never created\n"
        "or sized; the memory there is overwritten");
    line.value(
        "--address", "<hex>", [&o](const std::string& v) { o.address = parseAddress(v); },
        "byte offset of the window in the file or device, the\n"
        "bridge's -m (optional 0x; a multiple of the system's\n"
        "page size)");
    line.group("Mailbox");
    // Only the 32-bit range is checked here, so even 0 gets through; whether the count makes a
    // usable mailbox is decided when runSimulator() builds the MailboxGeometry.
    line.value(
        "--pages", "<n>", [&o](const std::string& v) { o.pages = parseWord("--pages", v, 10); },
        "pages, page 0 included (default 8)");
    line.value(
        "--words-per-page", "<n>",
        [&o](const std::string& v) { o.wordsPerPage = parseWord("--words-per-page", v, 10); },
        "32-bit words from one page to the next; even, at least\n"
        "64 (default 4096: a 2,048-word request and the bridge's\n"
        "2,048-word reply read both fit)");
    line.flag("--use-page-zero", o.usePageZero,
              "let page 0, where the status block lies, take requests\n"
              "too; in a file the request overwrites the status block");
    line.value(
        "--counter-start", "<hex>",
        [&e](const std::string& v) { e.counterStart = parseWord("--counter-start", v, 16); },
        "first value of the reply counter (default 0), e.g.\n"
        "ffffffff to see it wrap to 0");
    line.group("Replies");
    line.value(
        "--mode", "ipbus|echo|silent", [&o](const std::string& v) { o.mode = parseMode(v); },
        "ipbus (default): an IPbus 2.0 target whose registers\n"
        "fill the whole 32-bit address space; echo: the\n"
        "request's own words; silent: never answer, so every\n"
        "request times out");
    line.value(
        "--max-memory", "<MiB>",
        [&o](const std::string& v) {
            o.maxMemoryMiB = parseUnsigned("--max-memory", v, 10, kMaxMemoryMiB);
            // parseUnsigned() has an upper bound but no lower one, so zero needs its own test. The
            // field is already set by then, which does no harm: the exception keeps
            // parseSimOptions() from returning the options.
            if (o.maxMemoryMiB == 0)
                fail("--max-memory must be at least 1, not " + v);
        },
        "memory the registers written may take (default 256);\n"
        "a write past it gets a bus error (ipbus mode), with a\n"
        "line on standard error");
    line.value(
        "--delay-us", "<n>",
        [&e](const std::string& v) { e.replyDelay = parseMicroseconds("--delay-us", v); },
        "wait n microseconds before each reply");
    line.value(
        "--delay-requests", "<n>",
        [&e](const std::string& v) { e.delayedRequests = parseWord("--delay-requests", v, 10); },
        "delay only the first n replies (default: all), e.g. one\n"
        "reply that comes after the bridge has timed out");
    line.value(
        "--delay-every", "<n>",
        [&e](const std::string& v) { e.delayEvery = parseWord("--delay-every", v, 10); },
        "delay only every n-th reply (default: each), e.g. late\n"
        "replies now and then among prompt ones");
    line.value(
        "--drop-requests", "<n>",
        [&e](const std::string& v) { e.droppedRequests = parseWord("--drop-requests", v, 10); },
        "never answer the first n requests, as firmware that\n"
        "lost them, then answer as usual (default 0)");
    line.flag("--bad-page", e.badPage, "designate a page outside the window");
    line.flag("--bad-reply-header", e.badReplyHeader,
              "announce 131,070 reply words, whatever was written");
    line.group("Polling");
    line.value(
        "--poll-sleep-us", "<n>",
        [&e](const std::string& v) { e.pollSleep = parseMicroseconds("--poll-sleep-us", v); },
        "sleep n microseconds between polls (less processor\n"
        "time, slower answers); by default it polls busily for\n"
        "200 us after each request, naps 1 us between polls\n"
        "for 50 ms after it, then sleeps 1 ms, and 5 ms once\n"
        "idle for a second");
    line.flag("--busy-poll", e.busyPoll,
              "poll busily all the time, idle or not (a processor\n"
              "kept busy, the fastest first reply after a pause)");
    line.value(
        "--settle-us", "<n>",
        [&e](const std::string& v) { e.settleTime = parseMicroseconds("--settle-us", v); },
        "how long a request whose completeness the sentinel\n"
        "cannot prove must stay unchanged (default 1000)");
    line.flag("-h,--help", o.help, "show this text");
}

std::string describeMistake(const ArgumentError& e) {
    switch (e.kind()) {
        case ArgumentError::Kind::kFlagWithValue:
            return e.option() + " takes no value";
        case ArgumentError::Kind::kMissingValue:
            return e.option() + " needs a value";
        // Both kinds share the message after the switch, which quotes the whole argument since
        // there is no known option to name. Without a default case, compilers can warn when a new
        // kind is not handled.
        case ArgumentError::Kind::kNotAnOption:
        case ArgumentError::Kind::kUnknownOption:
            break;
    }
    return "unknown option '" + e.argument() + "' (see --help)";
}

// A width of 0 means no padding: 0x40000000 prints as such, and 0 with width 8 prints as
// 0x00000000. A value with more digits than the width is not cut.
std::string hex(std::uint64_t value, int width = 0) {
    std::ostringstream out;
    out << "0x" << std::hex;
    if (width > 0) {
        // Stream width applies to the next output only, so it is set after the "0x" is written;
        // set earlier, the prefix would use up the padding.
        out.width(width);
        out.fill('0');
    }
    out << value;
    return out.str();
}

}  // namespace

SimOptions parseSimOptions(const std::vector<std::string>& args) {
    SimOptions options;
    CommandLine line(kUsage, kDescription, kFooter, kHelpColumn);
    defineOptions(line, options);
    try {
        line.parse(args);
    } catch (const ArgumentError& e) {
        // Turns mistakes in the form of the line into the same exception type that the setters
        // throw for bad values, so callers see one kind of error.
        fail(describeMistake(e));
    }
    // This must come before the checks for required options, or --help by itself would be refused
    // for lacking a window and an address.
    if (options.help)
        return options;
    // Which one is meant must be said: a file is created and sized, a device is real memory.
    if (!options.file.empty() && !options.device.empty())
        fail("--file and --device exclude each other");
    // An empty path counts as not given, here and in openWindow(), which picks the device whenever
    // its path is not empty.
    if (options.file.empty() && options.device.empty())
        fail("--file <path> or --device <path> is required (see --help)");
    // Asks whether the option appeared rather than looking at its value, because 0 is both the
    // default and a valid address.
    if (!line.given("--address"))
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

// The window, geometry, counter and mode are always printed; the rest appears only when it is set
// and applies. The first page is passed in because the MailboxGeometry, not the options,
// determines it.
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
    // makeHandler() hands the bound to the IPbus target alone, so in the other modes it would say
    // nothing about the run.
    if (options.mode == SimMode::kIpbus)
        out << " max-memory=" << options.maxMemoryMiB << "MiB";
    if (e.replyDelay.count() > 0)
        out << " delay-us=" << e.replyDelay.count();
    // The two delay selectors are shown only beside a delay: "--delay-requests 1" without
    // --delay-us prints neither. Zero stands for no restriction and is left out.
    if (e.replyDelay.count() > 0 && e.delayedRequests > 0)
        out << " delay-requests=" << e.delayedRequests;
    if (e.replyDelay.count() > 0 && e.delayEvery > 0)
        out << " delay-every=" << e.delayEvery;
    if (e.droppedRequests > 0)
        out << " drop-requests=" << e.droppedRequests;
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
    // Exists only because defineOptions() needs an object to bind its setters to; no arguments are
    // parsed into it here.
    SimOptions unused;
    CommandLine line(kUsage, kDescription, kFooter, kHelpColumn);
    defineOptions(line, unused);
    return line.help();
}

// mailbox-bridge: carries IPbus packets between TCP (and UDP) clients and the firmware's mailbox
// in physical memory.
//
//   mailbox-bridge -p <port> -m <memory_address> [-d <memory device>] [-b <IPv4 address>]
//                  [-a <address>[/<prefix>]]... [-c <count>] [-s <count>] [-f <MiB>]
//                  [-u <user>] [-t <milliseconds>] [-l <milliseconds>] [-r <page|exact>]
//                  [-k <off|ipbus>] [-U <port>] [-v]
//   mailbox-bridge -h | --help | --version

#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <exception>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "BuildVersion.h"
#include "BusErrorReport.h"
#include "FrameBudget.h"
#include "InterruptReport.h"
#include "NetworkAllowList.h"
#include "OutputLog.h"
#include "SignalBlock.h"
#include "StatisticsReporter.h"
#include "TCPEchoServer.h"
#include "TraceLog.h"
#include "UserAccount.h"

TCPEchoServer gServer;

namespace {

const char kBothRequired[] = "Error: Both port and memory address must be specified and non-zero.";

// The most connections served at once, unless -c says otherwise.
constexpr long kDefaultConnectionLimit = TCPEchoServer::kDefaultConnectionLimit;
constexpr long kMaxConnectionLimit = 65536;
constexpr long kMaxRequestMiB = 65536;
// A wait beyond a minute outlasts every client's own time-out many times over, while every other
// client waits behind it.
constexpr long kMaxWaitMilliseconds = 60000;

struct Settings {
    int port = 0;
    std::string portText;
    std::uint64_t memoryAddress = 0;
    std::string devicePath = "/dev/mem";
    std::string bindAddress;  // empty: every IPv4 interface
    NetworkAllowList allowList;
    long connectionLimit = kDefaultConnectionLimit;
    long perSourceLimit = 0;  // 0: the default for the connection limit
    std::uint64_t requestMemory = FrameBudget::kDefaultMiB << 20;
    std::optional<UserAccount> runAs;
    Mailbox::Settings mailbox;
    int udpPort = 0;  // 0: no UDP side
    bool verbose = false;
};

// A command-line mistake: its message is the whole line to print.
struct CommandLineError {
    std::string line;
};

// -h or --version: its text goes to standard output and the program ends with status 0.
struct InformationRequest {
    std::string text;
};

CommandLineError badValue(const std::string& option, const std::string& text,
                          const std::string& expected) {
    return {"Error: Invalid value for " + option + ": \"" + text + "\" is not " + expected};
}

int parsePort(const std::string& text) {
    try {
        return std::stoi(text, nullptr, 10);
    } catch (const std::invalid_argument&) {
        throw badValue("-p", text, "a decimal port number");
    } catch (const std::out_of_range&) {
        throw badValue("-p", text, "a port number in the range 1 to 65535");
    }
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The whole text must be the number: firmware tools print addresses as 0xA000_0000, and reading
// such a value up to the underscore would map 0xA000, where other devices' registers live.
std::uint64_t parseAddress(const std::string& text) {
    std::size_t at = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        at = 2;
    if (at == text.size())
        throw badValue("-m", text, "a hexadecimal memory address");
    std::uint64_t value = 0;
    bool tooLarge = false;
    for (; at < text.size(); ++at) {
        const int digit = hexDigitValue(text[at]);
        if (digit < 0)
            throw badValue("-m", text, "a hexadecimal memory address");
        tooLarge = tooLarge || value > (UINT64_MAX >> 4);
        value = (value << 4) | static_cast<std::uint64_t>(digit);
    }
    if (tooLarge)
        throw badValue("-m", text, "a 64-bit hexadecimal memory address");
    return value;
}

std::string parseBindAddress(const std::string& text) {
    std::uint32_t ignored = 0;
    if (!parseDottedIPv4(text, ignored))
        throw badValue("-b", text, "a dotted IPv4 address");
    return text;
}

void parseAllowedNetwork(const std::string& text, NetworkAllowList& allowList) {
    switch (allowList.add(text)) {
        case NetworkAllowList::Problem::none:
            return;
        case NetworkAllowList::Problem::notAnAddress:
            throw badValue("-a", text, "a dotted IPv4 address with an optional /<prefix>");
        case NetworkAllowList::Problem::badPrefix:
            throw badValue("-a", text, "a network with a prefix length in the range 0 to 32");
    }
}

// Digits only: a number is no place for a typo to pass unnoticed. A value that is not digits
// gives the line of notANumber, one outside lowest to most the line of outOfRange.
// Requires: most has at most 6 digits.
long parseDigits(const std::string& option, const std::string& text, long lowest, long most,
                 const std::string& notANumber, const std::string& outOfRange) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        throw badValue(option, text, notANumber);
    if (text.size() > 6)
        throw badValue(option, text, outOfRange);
    const long value = std::stol(text);
    if (value < lowest || value > most)
        throw badValue(option, text, outOfRange);
    return value;
}

// noun names the value in the line of a mistake ("connection count": "... is not a decimal
// connection count").
long parseCount(const std::string& option, const std::string& text, long most,
                const std::string& noun) {
    return parseDigits(option, text, 1, most, "a decimal " + noun,
                       "a " + noun + " in the range 1 to " + std::to_string(most));
}

long parseConnectionLimit(const std::string& text) {
    return parseCount("-c", text, kMaxConnectionLimit, "connection count");
}

long parsePerSourceLimit(const std::string& text) {
    return parseCount("-s", text, kMaxConnectionLimit, "connection count");
}

std::uint64_t parseRequestMemory(const std::string& text) {
    return static_cast<std::uint64_t>(parseCount("-f", text, kMaxRequestMiB, "size in MiB")) << 20;
}

std::chrono::milliseconds parseMilliseconds(const std::string& option, const std::string& text,
                                            long lowest, const std::string& what) {
    return std::chrono::milliseconds(
        parseDigits(option, text, lowest, kMaxWaitMilliseconds, "a decimal number of milliseconds",
                    what + " in the range " + std::to_string(lowest) + " to " +
                        std::to_string(kMaxWaitMilliseconds) + " milliseconds"));
}

std::chrono::milliseconds parseReplyWait(const std::string& text) {
    return parseMilliseconds("-t", text, 1, "a reply wait");
}

std::chrono::milliseconds parseLateReplyWait(const std::string& text) {
    return parseMilliseconds("-l", text, 0, "a late-reply wait");
}

// Digits only, unlike -p, which has always read a port up to its first other character.
int parseUdpPort(const std::string& text) {
    return static_cast<int>(parseDigits("-U", text, 1, 65535, "a decimal port number",
                                        "a port number in the range 1 to 65535"));
}

// The one of two words that text is, exactly; any other text gives the line "... is not <first>
// or <second>".
template <typename Value>
Value parseEither(const std::string& option, const std::string& text,
                  const std::pair<const char*, Value>& first,
                  const std::pair<const char*, Value>& second) {
    if (text == first.first)
        return first.second;
    if (text == second.first)
        return second.second;
    throw badValue(option, text, std::string(first.first) + " or " + second.first);
}

Mailbox::AccessMode parseAccessMode(const std::string& text) {
    using Mode = Mailbox::AccessMode;
    return parseEither<Mode>("-r", text, {"page", Mode::page}, {"exact", Mode::exact});
}

Mailbox::ReplyCheck parseReplyCheck(const std::string& text) {
    using Check = Mailbox::ReplyCheck;
    return parseEither<Check>("-k", text, {"off", Check::off}, {"ipbus", Check::ipbus});
}

UserAccount parseUser(const std::string& text) {
    std::optional<UserAccount> account;
    try {
        account = UserAccount::lookup(text);
    } catch (const std::runtime_error& error) {
        throw CommandLineError{std::string("Error: ") + error.what()};
    }
    if (!account)
        throw badValue("-u", text, "a user of this system");
    return *account;
}

std::string helpText(const std::string& program) {
    const Mailbox::Settings defaults;
    return "Usage: " + program +
           " -p <port> -m <memory_address> [options]\n"
           "  -p <port>                TCP port to listen on, 1 to 65535 (required)\n"
           "  -m <memory_address>      physical address of the mailbox, hexadecimal, page "
           "aligned (required)\n"
           "  -d <memory device>       the device to map (default /dev/mem)\n"
           "  -b <IPv4 address>        listen on this address only (default: every IPv4 "
           "interface)\n"
           "  -a <address>[/<prefix>]  serve only clients in this network; repeatable (default: "
           "everyone)\n"
           "  -c <count>               serve at most this many connections at once (default " +
           std::to_string(kDefaultConnectionLimit) +
           ")\n"
           "  -s <count>               serve at most this many from one address (default " +
           std::to_string(TCPEchoServer::kDefaultPerSourceLimit) +
           ", at most half of -c)\n"
           "  -f <MiB>                 memory for large requests, all connections together "
           "(default " +
           std::to_string(FrameBudget::kDefaultMiB) +
           ")\n"
           "  -u <user>                run as this user once the mailbox is mapped and the port "
           "bound\n"
           "  -t <milliseconds>        wait this long for a reply, then send an empty one "
           "(default " +
           std::to_string(defaults.replyWait.count()) +
           ")\n"
           "  -l <milliseconds>        after a time-out, wait this long for its late reply "
           "(default " +
           std::to_string(defaults.lateReplyWait.count()) +
           ")\n"
           "  -r <page|exact>          mailbox reads: whole pages (default), or only the words "
           "needed\n"
           "  -k <off|ipbus>           send only replies whose IPbus headers fit their request "
           "(default off)\n"
           "  -U <port>                also serve IPbus over UDP on this port, 1 to 65535 "
           "(default: off)\n"
           "  -v                       trace packets, mailbox words and timings on standard "
           "output\n"
           "  -h, --help               show this help and exit\n"
           "  --version                show the version and exit\n"
           "SIGINT or SIGTERM stops the bridge in order; SIGUSR1 writes a line of statistics.\n";
}

// The options that take no value; true when option is one of them (and has been applied).
// Throws: InformationRequest for -h, --help and --version.
bool applyFlag(const std::string& option, const std::string& program, Settings& settings) {
    if (option == "-h" || option == "--help")
        throw InformationRequest{helpText(program)};
    if (option == "--version")
        throw InformationRequest{std::string("mailbox-bridge ") + MBX_BUILD_VERSION + "\n"};
    if (option != "-v")
        return false;
    settings.verbose = true;
    return true;
}

// The options that take a value; true when option is one of them (and has been applied).
bool applyOption(const std::string& option, const std::string& value, Settings& settings) {
    if (option == "-p") {
        settings.port = parsePort(value);
        settings.portText = value;
    } else if (option == "-m") {
        settings.memoryAddress = parseAddress(value);
    } else if (option == "-d") {
        settings.devicePath = value;
    } else if (option == "-b") {
        settings.bindAddress = parseBindAddress(value);
    } else if (option == "-a") {
        parseAllowedNetwork(value, settings.allowList);
    } else if (option == "-c") {
        settings.connectionLimit = parseConnectionLimit(value);
    } else if (option == "-s") {
        settings.perSourceLimit = parsePerSourceLimit(value);
    } else if (option == "-f") {
        settings.requestMemory = parseRequestMemory(value);
    } else if (option == "-u") {
        settings.runAs = parseUser(value);
    } else if (option == "-t") {
        settings.mailbox.replyWait = parseReplyWait(value);
    } else if (option == "-l") {
        settings.mailbox.lateReplyWait = parseLateReplyWait(value);
    } else if (option == "-r") {
        settings.mailbox.access = parseAccessMode(value);
    } else if (option == "-k") {
        settings.mailbox.replyCheck = parseReplyCheck(value);
    } else if (option == "-U") {
        settings.udpPort = parseUdpPort(value);
    } else {
        return false;
    }
    return true;
}

// Reads the options in order; the last value of each option wins, and -a adds up.
// Throws: CommandLineError, InformationRequest.
Settings parseCommandLine(int argc, char** argv) {
    if (argc <= 1)
        throw CommandLineError{kBothRequired};
    Settings settings;
    for (int i = 1; i < argc; i += 2) {
        const std::string option = argv[i];
        if (applyFlag(option, argv[0], settings)) {
            --i;
            continue;
        }
        if (i + 1 >= argc || !applyOption(option, argv[i + 1], settings)) {
            throw CommandLineError{std::string("Usage: ") + argv[0] +
                                   " -p <port> -m <memory_address>"};
        }
    }
    if (settings.port == 0 || settings.memoryAddress == 0)
        throw CommandLineError{kBothRequired};
    if (settings.port < 0 || settings.port > 65535) {
        throw badValue("-p", settings.portText, "a port number in the range 1 to 65535");
    }
    return settings;
}

void installInterruptHandler(void (*handler)(int, siginfo_t*, void*)) {
    struct sigaction action {};
    action.sa_sigaction = handler;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: the blocked accept must return when the handler has run.
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGINT, &action, nullptr);
    // Init systems and kill(1) stop a service with SIGTERM: the same orderly stop.
    sigaction(SIGTERM, &action, nullptr);
}

void ignoreSignal(int signum) {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(signum, &action, nullptr);
}

// What must hold before anything else of the bridge runs. A request for statistics (SIGUSR1) that
// comes while the bridge starts must not end it, which is the signal's default action; the
// reporter writes the line once there is a server to count. And neither the bridge nor anything
// it could run may ever gain privileges: each thread has a flag of its own, which a new thread
// takes from the thread that starts it, so it is set before the first thread starts.
void takePrecautionsFirst() {
    ignoreSignal(SIGUSR1);
    ::prctl(PR_SET_NO_NEW_PRIVS, 1UL, 0UL, 0UL, 0UL);
}

// Storage of a large frame goes back to the system as soon as it is freed. The allocator would
// otherwise raise this threshold after the first such frame and serve the next ones from the
// arenas of the client threads (one arena for every few threads), which keep what was freed: the
// memory of the process would follow the largest frames that every arena has seen, not what the
// connections hold.
void returnLargeFramesToTheSystem() {
    constexpr int kLargeFrameBytes = 128 * 1024;
    ::mallopt(M_MMAP_THRESHOLD, kLargeFrameBytes);
}

void takePrecautionsBeforeConstructors(int, char**, char**) {
    takePrecautionsFirst();
}

}  // namespace

// The earliest code that a program may run: before the constructors of the program and, when it
// is linked dynamically, of its libraries. A C library that does not run it leaves main to do it.
using StartUpFunction = void (*)(int, char**, char**);
__attribute__((section(".preinit_array"), used)) StartUpFunction gPrecautionsFirst =
    takePrecautionsBeforeConstructors;

// Runs in signal context, so nothing here may block: the line is only noted, and InterruptReport
// writes it once the server has stopped. Output that is blocked then delays the line, never the
// stop.
void onSignal(int signum, siginfo_t*, void* context) {
    InterruptReport::note(signum);
    gServer.stop();
    // The stop is under way and a further one has nothing to add. Taken, a storm of them would
    // run this handler again and again, and a sender faster than the handler (a slow board, an
    // emulator) would keep the stop itself from going on.
    SignalBlock::blockOnReturn(context, SignalBlock::Which::stopSignals);
}

namespace {

// Serves as settings say, with the output written by a thread of its own: a stalled log holds up
// no connection, and the stop for no longer than OutputLog::kFinishTime.
// Throws: std::system_error when the output's thread cannot be started.
int serve(const Settings& settings) {
    const OutputLog::Session output(settings.verbose);
    InterruptReport::start();
    gServer.configure(settings.port, settings.memoryAddress, settings.devicePath);
    gServer.configureAccess(settings.bindAddress, settings.allowList, settings.connectionLimit,
                            settings.perSourceLimit);
    gServer.limitRequestMemory(settings.requestMemory);
    gServer.configureMailbox(settings.mailbox);
    gServer.serveUdp(settings.udpPort);
    if (settings.runAs)
        gServer.runAs(*settings.runAs);
    if (settings.verbose)
        gServer.traceEverything();
    std::string failure;
    try {
        StatisticsReporter reporter(gServer.statistics());
        gServer.start();
    } catch (const std::exception& error) {
        failure = std::string("Error: ") + error.what() + "\n";
    }
    // A stop has nothing left to do now, also when start ended without one. Taken, a storm of
    // them would run the handler again and again, and hold up the last lines and the exit.
    SignalBlock::blockForGood(SignalBlock::Which::stopSignals);
    InterruptReport::finish();
    if (!failure.empty()) {
        OutputLog::writeLast(OutputLog::Stream::error, failure);
        return 1;
    }
    OutputLog::writeLast(OutputLog::Stream::out, "Server stopped.\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // First of all, where the C library has not done it before the constructors: a signal that
    // comes while the bridge starts must neither end it nor be lost. SIGUSR1 is ignored before
    // the stop handler goes in, so that once a stop is caught, so is SIGUSR1.
    takePrecautionsFirst();
    installInterruptHandler(onSignal);
    returnLargeFramesToTheSystem();
    // A reader of the output that goes away (a logger that exits) must not end the bridge: its
    // lines are dropped instead, and clients go on being served.
    ignoreSignal(SIGPIPE);
    BusErrorReport::install();

    Settings settings;
    try {
        settings = parseCommandLine(argc, argv);
    } catch (const CommandLineError& error) {
        TraceLog::writeErrorLine(error.line);
        return 1;
    } catch (const InformationRequest& request) {
        std::cout << request.text << std::flush;
        return 0;
    }

    try {
        return serve(settings);
    } catch (const std::system_error& error) {
        TraceLog::writeErrorLine(std::string("Error: ") + error.what());
        return 1;
    }
}

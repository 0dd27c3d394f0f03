// mailbox-bridge: carries IPbus packets between TCP clients and the firmware's mailbox in
// physical memory.
//
//   mailbox-bridge -p <port> -m <memory_address> [-d <memory device>]

#include <signal.h>

#include <climits>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

#include "BusErrorReport.h"
#include "InterruptReport.h"
#include "TCPEchoServer.h"
#include "TraceLog.h"

TCPEchoServer gServer;

namespace {

const char kBothRequired[] = "Error: Both port and memory address must be specified and non-zero.";

struct Settings {
    int port = 0;
    std::string portText;
    std::uint64_t memoryAddress = 0;
    std::string devicePath = "/dev/mem";
};

// A command-line mistake: its message is the whole line to print.
struct CommandLineError {
    std::string line;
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

// Reads the options in pairs; the last value of each option wins.
// Throws: CommandLineError.
Settings parseCommandLine(int argc, char** argv) {
    if (argc <= 1)
        throw CommandLineError{kBothRequired};
    Settings settings;
    for (int i = 1; i < argc; i += 2) {
        const std::string option = argv[i];
        const bool hasValue = i + 1 < argc;
        if (option == "-p" && hasValue) {
            settings.port = parsePort(argv[i + 1]);
            settings.portText = argv[i + 1];
        } else if (option == "-m" && hasValue) {
            settings.memoryAddress = parseAddress(argv[i + 1]);
        } else if (option == "-d" && hasValue) {
            settings.devicePath = argv[i + 1];
        } else {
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

void installInterruptHandler(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: the blocked accept must return when the handler has run.
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
}

// A reader of the output that goes away (a logger that exits) must not end the bridge: its lines
// are dropped instead, and clients go on being served.
void ignoreBrokenPipes() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace

// Runs in signal context, so nothing here may block: the line is only noted, and InterruptReport
// writes it. Output that is blocked then delays the line, never the stop.
void onSignal(int signum) {
    InterruptReport::note(signum);
    gServer.stop();
}

int main(int argc, char** argv) {
    Settings settings;
    try {
        settings = parseCommandLine(argc, argv);
    } catch (const CommandLineError& error) {
        TraceLog::writeErrorLine(error.line);
        return 1;
    }

    ignoreBrokenPipes();
    BusErrorReport::install();
    InterruptReport::start();
    installInterruptHandler(onSignal);
    gServer.configure(settings.port, settings.memoryAddress, settings.devicePath);
    try {
        gServer.start();
    } catch (const std::exception& error) {
        TraceLog::writeErrorLine(std::string("Error: ") + error.what());
        return 1;
    }
    InterruptReport::waitUntilWritten();
    TraceLog::writeLine("Server stopped.");
    return 0;
}

// mailbox-bench: load generator for mailbox-bridge. Sends framed requests over TCP or IPbus
// packets over UDP, checks every reply and reports round-trip percentiles and throughput,
// optionally against an in-process framed echo baseline; or stands in for a bridge (--serve) or
// a lossy network (--relay). See --help.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "BenchOptions.h"
#include "BenchReport.h"
#include "BenchRunner.h"
#include "FrameEchoServer.h"
#include "UdpRelay.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

void printLine(std::FILE* stream, const std::string& text) {
    std::fputs(text.c_str(), stream);
    std::fflush(stream);
}

// Blocks the stop signals in every thread (threads inherit the mask), so that the main thread
// can wait for one with awaitStop and no handler has to run in signal context.
sigset_t blockStopSignals() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    return stopSignals;
}

void awaitStop(const sigset_t& stopSignals) {
    int signo = 0;
    sigwait(&stopSignals, &signo);
}

int serve(const mbxbench::BenchOptions& options) {
    const sigset_t stopSignals = blockStopSignals();
    mbxbench::FrameEchoServer server(options.host, options.port,
                                     std::chrono::microseconds(options.holdMicroseconds));
    printLine(stdout, "mailbox-bench: echo server listening on " + options.host + ":" +
                          std::to_string(server.port()) + "\n");
    awaitStop(stopSignals);
    server.stop();
    return 0;
}

int relay(const mbxbench::BenchOptions& options) {
    const sigset_t stopSignals = blockStopSignals();
    mbxbench::UdpRelay relay(options.host, options.port, options.relayHost, options.relayPort,
                             options.shares, options.seed);
    printLine(stdout, "mailbox-bench: relay listening on " + options.host + ":" +
                          std::to_string(relay.port()) + ", forwarding to " + options.relayHost +
                          ":" + std::to_string(options.relayPort) + "\n");
    awaitStop(stopSignals);
    relay.stop();
    printLine(stdout, relay.summary());
    return 0;
}

int bench(const mbxbench::BenchOptions& options) {
    mbxbench::BenchRunner runner(options);
    const mbxbench::BenchResult result = runner.run();
    printLine(stdout, options.json ? mbxbench::formatJson(options, result)
                                   : mbxbench::formatTable(options, result));
    // The run went on past them, so the report stands; but a request without its reply fails
    // the run.
    const std::string givenUp = mbxbench::describeGivenUp(result);
    if (givenUp.empty())
        return 0;
    printLine(stderr, givenUp);
    return kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
    mbxbench::BenchOptions options;
    try {
        options = mbxbench::parseBenchOptions(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const mbxbench::OptionError& e) {
        printLine(stderr,
                  std::string("mailbox-bench: ") + e.what() + " (see mailbox-bench --help)\n");
        return kExitUsage;
    }
    if (options.help) {
        printLine(stdout, mbxbench::benchUsage());
        return 0;
    }
    try {
        if (options.serve)
            return serve(options);
        return options.relay ? relay(options) : bench(options);
    } catch (const std::exception& e) {
        printLine(stderr, std::string("mailbox-bench: ") + e.what() + "\n");
        return kExitFailure;
    }
}

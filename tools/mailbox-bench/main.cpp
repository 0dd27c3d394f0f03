// mailbox-bench: load generator for mailbox-bridge. Sends framed requests, checks every reply
// and reports round-trip percentiles and throughput, optionally against an in-process framed
// echo baseline. See --help.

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

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

void printLine(std::FILE* stream, const std::string& text) {
    std::fputs(text.c_str(), stream);
    std::fflush(stream);
}

// Blocks the stop signals in every thread (threads inherit the mask) and waits for one on the
// main thread, so that no handler has to run in signal context.
int serve(const mbxbench::BenchOptions& options) {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    mbxbench::FrameEchoServer server(options.host, options.port,
                                     std::chrono::microseconds(options.holdMicroseconds));
    printLine(stdout, "mailbox-bench: echo server listening on " + options.host + ":" +
                          std::to_string(server.port()) + "\n");
    int signo = 0;
    sigwait(&stopSignals, &signo);
    server.stop();
    return 0;
}

int bench(const mbxbench::BenchOptions& options) {
    mbxbench::BenchRunner runner(options);
    const mbxbench::BenchResult result = runner.run();
    printLine(stdout, options.json ? mbxbench::formatJson(options, result)
                                   : mbxbench::formatTable(options, result));
    return 0;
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
        return options.serve ? serve(options) : bench(options);
    } catch (const std::exception& e) {
        printLine(stderr, std::string("mailbox-bench: ") + e.what() + "\n");
        return kExitFailure;
    }
}

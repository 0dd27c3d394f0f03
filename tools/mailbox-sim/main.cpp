// mailbox-sim: the firmware's side of the mailbox, on a regular file, so that mailbox-bridge and
// its clients run and are tested without a board (or on a memory device, on an emulated board).
// See --help.
//
// The main thread owns everything and waits for SIGINT or SIGTERM with the signals blocked, so
// no handler runs in signal context; one polling thread runs the endpoint.
#include <signal.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "EchoHandler.h"
#include "IpbusTarget.h"
#include "MailboxEndpoint.h"
#include "MailboxGeometry.h"
#include "SharedWindow.h"
#include "SimOptions.h"
#include "WriteRefusalReport.h"

namespace {

// How often the main thread looks whether the polling thread has failed.
constexpr long kFailureCheckNanoseconds = 100'000'000;

sigset_t blockStopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Blocked before any thread starts, so every thread inherits the mask and the signals wait
    // for sigtimedwait below.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

// Returns the signal that asked for the stop, or 0 when the polling thread failed.
int waitForStop(const sigset_t& signals, const std::atomic<bool>& failed) {
    const timespec interval{0, kFailureCheckNanoseconds};
    while (!failed.load(std::memory_order_acquire)) {
        const int signo = sigtimedwait(&signals, nullptr, &interval);
        if (signo > 0)
            return signo;
    }
    return 0;
}

// Faults in every page the process has, its code and the polling thread's stack included, so
// that the first requests do not pay for page faults while the bridge counts its polls (for a
// one-word request it waits only some 100 microseconds). Best effort: without the privilege to
// lock this much memory the simulator runs all the same. Only current mappings are locked, so
// later allocations never fail for it.
void faultInEverything() {
    ::mlockall(MCL_CURRENT);
}

SharedWindow openWindow(const SimOptions& options) {
    if (options.device.empty())
        return SharedWindow(options.file, options.address, WindowBacking::kFile);
    return SharedWindow(options.device, options.address, WindowBacking::kDevice);
}

std::unique_ptr<PacketHandler> makeHandler(const SimOptions& options,
                                           const MailboxGeometry& geometry,
                                           WriteRefusalReport& refusals) {
    switch (options.mode) {
        case SimMode::kIpbus: {
            // Replies may fill their page: the bridge reads on past its first 2,048 words.
            auto target = std::make_unique<IpbusTarget>(geometry.replyCapacity(),
                                                        IpbusTarget::kDefaultResponseBuffers,
                                                        refusals.maxBytes());
            target->onRefusedWrite([&refusals](std::uint32_t address, std::uint32_t words) {
                refusals.refused(address, words);
            });
            return target;
        }
        case SimMode::kEcho:
            return std::make_unique<EchoHandler>(geometry.replyCapacity());
        case SimMode::kSilent:
            break;
    }
    return nullptr;
}

void printSummary(int signo, const EndpointStats& stats) {
    std::cout << "mailbox-sim: stopped by " << (signo == SIGINT ? "SIGINT" : "SIGTERM")
              << " requests=" << stats.requests << " replies=" << stats.replies
              << " timeouts-injected=" << stats.timeoutsInjected << " rejected=" << stats.rejected
              << std::endl;
}

int runSimulator(const SimOptions& options) {
    const sigset_t stopSignals = blockStopSignals();
    const MailboxGeometry geometry(options.pages, options.wordsPerPage, options.usePageZero);
    SharedWindow window = openWindow(options);
    WriteRefusalReport refusals(std::cerr, options.maxMemoryMiB << 20);
    const std::unique_ptr<PacketHandler> handler = makeHandler(options, geometry, refusals);
    EndpointSettings settings = options.endpoint;
    settings.silent = options.mode == SimMode::kSilent;
    MailboxEndpoint endpoint(window, geometry, settings, handler.get());
    endpoint.initialise();

    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
    std::string failure;
    std::thread poller([&] {
        try {
            endpoint.run(stop);
        } catch (const std::exception& e) {
            failure = e.what();
            failed.store(true, std::memory_order_release);
        }
    });
    faultInEverything();
    std::cout << "mailbox-sim: ready " << describe(options, geometry.firstPage()) << std::endl;
    const int signo = waitForStop(stopSignals, failed);
    stop.store(true, std::memory_order_release);
    poller.join();
    if (signo == 0)
        throw std::runtime_error(failure);
    printSummary(signo, endpoint.stats());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const SimOptions options = parseSimOptions(std::vector<std::string>(argv + 1, argv + argc));
        if (options.help) {
            std::cout << simUsage() << std::flush;
            return 0;
        }
        return runSimulator(options);
    } catch (const std::exception& e) {
        std::cerr << "mailbox-sim: " << e.what() << std::endl;
        return 1;
    }
}

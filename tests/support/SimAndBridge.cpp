/*
 * Runs a simulator and a bridge as child processes over one shared memory file, whose path device_
 * both get on their command lines. Each start builds an argument list, launches the program and
 * returns once its ready output is seen; a simulator that misses its deadline ends in an exception
 * carrying its status and output. The simulator or createDeviceFile has to make the file before a
 * bridge can map it. Stopping sends a signal and waits, but keeps the process object, so its
 * output can still be read.
 */
#include "SimAndBridge.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <stdexcept>

namespace testsupport {
namespace {

// A zero timeout makes waitExitCode a mere poll: no code means the child still runs.
std::string describe(const std::string& name, ChildProcess& child) {
    const auto code = child.waitExitCode(milliseconds(0));
    return name + (code ? " exited with status " + std::to_string(*code) : " running") +
           "\nstdout:\n" + child.stdoutText() + "\nstderr:\n" + child.stderrText();
}

}  // namespace

// dir_ is declared before device_, so the directory exists by the time its path is used here.
SimAndBridge::SimAndBridge() : device_(dir_.file("mem")) {}

// The bridge goes first, so that it never polls a mailbox whose firmware has gone.
SimAndBridge::~SimAndBridge() {
    bridge_.reset();
}

void SimAndBridge::startSimulator(const std::vector<std::string>& options, milliseconds timeout) {
    launchSimulator(options);
    awaitSimulator(timeout);
}

void SimAndBridge::launchSimulator(const std::vector<std::string>& options) {
    std::vector<std::string> argv = {simPath(), "--file", device_, "--address", kAddressHex};
    argv.insert(argv.end(), options.begin(), options.end());
    // The new process is created before the assignment destroys an earlier one.
    simulator_ = std::make_unique<ChildProcess>(argv);
}

void SimAndBridge::awaitSimulator(milliseconds timeout) {
    if (!simulator_->waitForStdout("mailbox-sim: ready", timeout))
        throw std::runtime_error("mailbox-sim did not get ready within " +
                                 std::to_string(timeout.count()) +
                                 " ms: " + describe("mailbox-sim", *simulator_));
}

void SimAndBridge::createDeviceFile() const {
    const std::vector<char> zeros(kWindowBytes, 0);
    const int descriptor = ::open(device_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Writing at offset kAddress leaves a hole below the window and makes a new file 0x40000000 +
    // 0x80000 = 0x40080000 bytes long. A short write counts as failure.
    const bool written = descriptor >= 0 && ::pwrite(descriptor, zeros.data(), zeros.size(),
                                                     static_cast<off_t>(kAddress)) ==
                                                static_cast<ssize_t>(zeros.size());
    if (descriptor >= 0)
        ::close(descriptor);
    if (!written)
        throw std::runtime_error("cannot create " + device_);
}

void SimAndBridge::startBridge(milliseconds timeout, ChildProcess::Stdout out,
                               const std::vector<std::string>& options) {
    const auto argvFor = [this, options](int port) {
        std::vector<std::string> argv = bridgeArgv(device_, kAddressHex)(port);
        argv.insert(argv.end(), options.begin(), options.end());
        return argv;
    };
    Listening started = startListening(argvFor, bridgeListeningLine, timeout,
                                       ChildProcess::Run::underEmulator, out);
    // Set only after startListening returns, so a throw leaves the earlier port and process in
    // place.
    port_ = started.port;
    bridge_ = std::move(started.process);
}

void SimAndBridge::startBridgeWithUdp(const std::vector<std::string>& options,
                                      milliseconds timeout) {
    // A UDP port of its own for every attempt: a start that failed may have failed on it.
    const auto argvFor = [this, options](int port) {
        // Kept in the member because readyLines reads it when called, and so expects the port of
        // the latest attempt.
        udpPort_ = freeUdpPort();
        std::vector<std::string> argv = bridgeArgv(device_, kAddressHex)(port);
        argv.insert(argv.end(), {"-U", std::to_string(udpPort_)});
        argv.insert(argv.end(), options.begin(), options.end());
        return argv;
    };
    const auto readyLines = [this](int port) {
        return bridgeListeningLine(port) + "Server is listening on UDP port " +
               std::to_string(udpPort_) + "\n";
    };
    Listening started = startListening(argvFor, readyLines, timeout);
    port_ = started.port;
    bridge_ = std::move(started.process);
}

std::optional<int> SimAndBridge::stopBridge(milliseconds timeout) {
    // Requires a started bridge, as bridge_ is dereferenced unchecked.
    bridge_->sendSignal(SIGINT);
    return bridge_->waitExitCode(timeout);
}

std::string SimAndBridge::stopSimulator(milliseconds timeout) {
    simulator_->sendSignal(SIGTERM);
    // The exit code is dropped; the wait lets the summary be written before the output is read.
    simulator_->waitExitCode(timeout);
    return simulator_->stdoutText();
}

std::string SimAndBridge::output() const {
    std::string text;
    if (simulator_)
        text += describe("mailbox-sim", *simulator_) + "\n";
    if (bridge_)
        text += describe("mailbox-bridge", *bridge_) + "\n";
    return text;
}

}  // namespace testsupport

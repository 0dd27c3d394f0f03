// SimAndBridge starts the two programs of an end-to-end test: mailbox-sim playing the firmware on
// a memory file in a MemoryDir, and mailbox-bridge on a free test port over that file.
//
// It owns the directory and both processes: what is still running when it goes is killed and
// reaped, and the directory removed. Not thread-safe: one thread drives it, client threads only
// use its port.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MemoryDir.h"
#include "TestSupport.h"

namespace testsupport {

class SimAndBridge {
  public:
    // The window's physical address as the bridge and the simulator are told it.
    static constexpr const char* kAddressHex = "40000000";
    static constexpr std::uint64_t kAddress = 0x40000000;
    // The bytes the bridge maps at kAddress.
    static constexpr std::size_t kWindowBytes = 0x80000;

    SimAndBridge();
    ~SimAndBridge();
    SimAndBridge(const SimAndBridge&) = delete;
    SimAndBridge& operator=(const SimAndBridge&) = delete;

    // Starts mailbox-sim on the memory file with options after its file and address, and waits
    // for "mailbox-sim: ready".
    // Throws: std::runtime_error with the simulator's exit status and output when it exits or is
    // not ready within timeout.
    void startSimulator(const std::vector<std::string>& options,
                        milliseconds timeout = milliseconds(10000));
    // The two halves of startSimulator, for a caller that sets up the starting thread (processor,
    // priority) only for as long as the process is created: children inherit both.
    void launchSimulator(const std::vector<std::string>& options);
    void awaitSimulator(milliseconds timeout);

    // Creates the memory file with its window written as zeros, for a test that plays the
    // firmware itself (mailbox-sim creates its file alone).
    // Throws: std::runtime_error when the file cannot be written.
    void createDeviceFile() const;

    // Starts mailbox-bridge over the memory file on a free test port (another one when that is
    // taken) and waits for its listening line; out says where its standard output goes, options
    // follow the port, address and device on its command line.
    // Throws: std::runtime_error as startListening does.
    void startBridge(milliseconds timeout = milliseconds(10000),
                     ChildProcess::Stdout out = ChildProcess::Stdout::toFile,
                     const std::vector<std::string>& options = {});
    // The same with -U on a free UDP port as well (another one, with another TCP port, when
    // either is taken); waits for its listening lines.
    void startBridgeWithUdp(const std::vector<std::string>& options = {},
                            milliseconds timeout = milliseconds(10000));

    // Sends SIGINT to the bridge and waits for its exit; its exit code as
    // ChildProcess::waitExitCode gives it.
    std::optional<int> stopBridge(milliseconds timeout);
    // Sends SIGTERM to the simulator, waits for its exit and returns its standard output, the
    // summary of what it served included.
    std::string stopSimulator(milliseconds timeout = milliseconds(10000));

    int port() const { return port_; }
    // The UDP port of startBridgeWithUdp; 0 without one.
    int udpPort() const { return udpPort_; }
    const std::string& device() const { return device_; }
    bool hasSimulator() const { return simulator_ != nullptr; }
    bool hasBridge() const { return bridge_ != nullptr; }
    // Requires: the program was started.
    ChildProcess& simulator() const { return *simulator_; }
    ChildProcess& bridge() const { return *bridge_; }

    // What both programs wrote, and whether they still run, for failure messages.
    std::string output() const;

  private:
    MemoryDir dir_;
    std::string device_;
    int port_ = 0;
    int udpPort_ = 0;
    std::unique_ptr<ChildProcess> simulator_;
    std::unique_ptr<ChildProcess> bridge_;
};

}  // namespace testsupport

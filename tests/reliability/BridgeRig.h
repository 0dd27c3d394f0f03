// What the reliability tests share: the simulated firmware and a bridge on its memory file, as
// SimAndBridge starts them; the bridge's resource figures and statistics as the kernel and the
// bridge report them; and checks that a sanitizer in a child process found nothing.
//
// Everything a rig starts is stopped by its destructor (the processes are killed and reaped, the
// directory removed). Not thread-safe: the test's main thread drives the rig while client threads
// only use its port.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SimAndBridge.h"
#include "TestSupport.h"

namespace reliability {

using std::chrono::milliseconds;
using testsupport::ChildProcess;
using testsupport::Words;

// A sanitizer build runs several times slower: time-outs that only guard against a hang are
// multiplied by this, while the bounds that the bridge must meet are never scaled.
int slowdown();
// Sanitizers keep freed memory and shadow memory resident, so resident-memory bounds hold only
// for a plain build.
bool sanitized();
// ThreadSanitizer runs several times slower than AddressSanitizer and starts a thread of its own.
bool threadSanitized();
// The programs run under an emulator (MBX_TEST_EMULATOR, for a cross build): several times
// slower, and the resident memory measured is the emulator's. The bounds that the bridge must
// meet on a board are measured and reported there, but not asserted.
bool emulated();
// Threads a sanitizer or emulator may start in the bridge's process besides the bridge's own.
int runtimeThreads();

struct ProcessStats {
    long residentKiB = 0;
    int threads = 0;
    int descriptors = 0;
};
// Read from /proc; nothing when the process is gone.
std::optional<ProcessStats> statsOf(int pid);
// The process's descriptors, one "<number> -> <what it is>" line each, for failure messages.
std::string descriptorsOf(int pid);

// How many threads of the process are inside the system call of this number (SYS_...); nothing
// when /proc does not show it (that needs the right to trace the process).
std::optional<int> threadsInSystemCall(int pid, long number);
// As above, for any of the system calls numbers.
std::optional<int> threadsInSystemCalls(int pid, const std::vector<long>& numbers);

// True when text holds what AddressSanitizer, LeakSanitizer, UndefinedBehaviorSanitizer or
// ThreadSanitizer write when they find a fault.
bool hasSanitizerReport(const std::string& text);
// Where the first such report begins, or npos.
std::size_t sanitizerReportStart(const std::string& text);

using testsupport::occurrences;

// Raises the soft limit on open descriptors so that at least count fit; children inherit it.
// Returns false when the hard limit is lower.
bool allowDescriptors(rlim_t count);

// The memory that the kernel holds for TCP, all sockets of the system together
// (/proc/net/sockstat), in KiB; nothing when /proc does not tell. Other programs' sockets count
// too: a figure to report, compared with one taken just before.
std::optional<long> tcpMemoryKiB();

// The memory that the kernel holds for the TCP sockets whose local port is port (ss -tm): bytes
// received and not yet read, bytes queued to send, and what each has set aside, all with the
// kernel's bookkeeping, in KiB; nothing when ss is not there to tell.
std::optional<long> socketMemoryKiB(int port);

// Prints "[ FIGURE ] name: value unit" and records the value in the test's XML report.
void reportFigure(const std::string& name, double value, const std::string& unit);

// Milliseconds since start, as a double for reports.
double millisecondsSince(std::chrono::steady_clock::time_point start);

// How a bridge ended.
struct ExitResult {
    std::optional<int> code;  // as ChildProcess::waitExitCode: nothing when it did not exit
    milliseconds elapsed{0};
};

class BridgeRig {
  public:
    // The window's physical address as the bridge and the simulator are told it.
    static constexpr const char* kAddressHex = testsupport::SimAndBridge::kAddressHex;
    static constexpr std::uint64_t kAddress = testsupport::SimAndBridge::kAddress;

    BridgeRig();
    ~BridgeRig();
    BridgeRig(const BridgeRig&) = delete;
    BridgeRig& operator=(const BridgeRig&) = delete;

    // Starts the simulator on the memory file and waits until it reports that the window is
    // ready. It runs like any process: between bursts of requests its polling sleeps, so a busy
    // machine wakes it within a millisecond or so. (Pinned to a processor at real-time priority,
    // as it once was, it starved whatever else the scheduler put on that processor, the tests'
    // own clients and bridges among them, by tens of milliseconds and up to the real-time
    // throttle.) Throws std::runtime_error with the simulator's output when it does not get
    // ready.
    void startSimulator(const std::vector<std::string>& options = {"--mode", "echo"});
    // Creates the memory file with its window written (startSimulator does so first); alone, for a
    // test that plays the firmware itself.
    void createDeviceFile();
    // Starts the bridge on a test port (on another one when that is taken) and waits until it
    // listens. Throws as startSimulator.
    // options follow the port, address and device.
    void startBridge(const std::vector<std::string>& options = {});
    // The same with -U on a free UDP port too.
    void startBridgeWithUdp(const std::vector<std::string>& options = {});

    // Sends SIGINT and waits up to limit for the bridge to exit.
    ExitResult interruptBridge(milliseconds limit);
    // Stops the simulator (SIGTERM) and returns its standard output, its summary included.
    std::string stopSimulator();

    int port() const { return programs_.port(); }
    int udpPort() const { return programs_.udpPort(); }
    const std::string& devicePath() const { return programs_.device(); }
    ChildProcess& bridge() { return programs_.bridge(); }
    ChildProcess& simulator() { return programs_.simulator(); }
    bool hasSimulator() const { return programs_.hasSimulator(); }
    ProcessStats bridgeStats() const;

    // Number of "Client connected:" lines the bridge has written.
    std::size_t connectionsReported() const;

    // Asks the bridge for a statistics line (SIGUSR1) and returns the count that its field name
    // holds ("timeouts", "dropped_readers", ...); nothing when no new line comes or it has no
    // such field.
    std::optional<std::uint64_t> statistic(const std::string& name);

    // Both children's standard error, for the sanitizer check and failure messages.
    std::string diagnostics() const;

  private:
    void awaitWindow();

    testsupport::SimAndBridge programs_;
};

}  // namespace reliability

// BenchRunner carries out one benchmark run: it connects every client to every target (the
// bridge over TCP, over UDP or both, and with --baseline an echo server it starts in this
// process), runs the warm-up and then measured rounds that alternate between the targets, prints
// a progress line on long runs and gathers the figures of each target.
//
// The runner owns the baseline server, the request pools, the sessions and one thread per
// client; its destructor stops and joins the threads before anything they use goes away.
// Thread-safety: run is called once, from one thread; the client threads are internal.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchOptions.h"
#include "BenchSession.h"
#include "FrameEchoServer.h"
#include "LatencyRecorder.h"
#include "RoundGate.h"
#include "Workload.h"

namespace mbxbench {

// The names of the targets in the report.
constexpr char kTcpTarget[] = "bridge";
constexpr char kUdpTarget[] = "udp";
constexpr char kBaselineTarget[] = "baseline";

struct TargetReport {
    std::string name;      // kTcpTarget, kUdpTarget or kBaselineTarget
    std::string endpoint;  // host:port
    LatencySummary latency;
    std::uint64_t requests = 0;
    std::uint64_t bytes = 0;    // request and reply frames (or datagrams) together
    double seconds = 0;         // wall time of this target's measured rounds
    RecoveryCounts recoveries;  // over UDP, all clients together
    unsigned window = 0;        // over UDP, the most packets a client may keep in flight

    double requestsPerSecond() const;
    // Megabytes (10^6 bytes) per second of request and reply frames together.
    double megabytesPerSecond() const;
};

struct BenchResult {
    // The bridge over TCP, over UDP, then the baseline: those that were measured.
    std::vector<TargetReport> targets;

    // The target of that name, or nullptr when it was not measured.
    const TargetReport* find(const std::string& name) const;
    // Requests given up over UDP, all targets together.
    std::uint64_t givenUp() const;
};

class BenchRunner {
  public:
    // Requires: options outlives the runner.
    explicit BenchRunner(const BenchOptions& options);
    ~BenchRunner();
    BenchRunner(const BenchRunner&) = delete;
    BenchRunner& operator=(const BenchRunner&) = delete;

    // Throws: std::runtime_error with a one-line message naming the client (and the request)
    // on a connection error, a time-out or a reply that fails its check.
    BenchResult run();

  private:
    enum class Kind { kTcp, kUdp, kBaseline };
    struct Target {
        std::string name;
        Kind kind;
        std::string host;
        int port;
        std::string endpoint() const { return host + ":" + std::to_string(port); }
    };

    void chooseTargets();
    std::unique_ptr<BenchSession> connect(const std::string& client, const Target& target,
                                          const std::vector<Request>& pool) const;
    void connectClients();
    void startThreads();
    void stopThreads();
    void clientLoop(std::size_t client);
    void recordFailure(const std::string& message);

    void runRounds();
    bool runRound(std::size_t target, std::uint64_t requests, bool record);
    void reportProgress();
    BenchResult collect() const;

    const BenchOptions& options_;
    std::unique_ptr<Workload> workload_;
    std::unique_ptr<FrameEchoServer> baseline_;
    std::vector<Target> targets_;
    std::vector<std::vector<Request>> pools_;                           // by client
    std::vector<std::vector<std::unique_ptr<BenchSession>>> sessions_;  // by client, target
    std::vector<double> targetSeconds_;
    RoundGate gate_;
    std::vector<std::thread> threads_;
    std::atomic<bool> abort_{false};
    std::mutex failureMutex_;
    std::string failure_;  // the first failure; guarded by failureMutex_

    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastProgress_;
};

}  // namespace mbxbench

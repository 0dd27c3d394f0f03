#include "BenchRunner.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "Framing.h"
#include "TargetSession.h"
#include "UdpSession.h"

namespace mbxbench {
namespace {

using Clock = std::chrono::steady_clock;

// Pool memory per client: enough distinct requests that contents vary, little enough that eight
// clients of the largest frames stay small.
constexpr std::size_t kPoolBytes = 4u << 20;
constexpr std::size_t kMinPool = 8;
constexpr std::size_t kMaxPool = 256;
// Spreads the clients' seeds apart, so that no two clients send the same words.
constexpr std::uint64_t kSeedStride = 0x9e3779b97f4a7c15ULL;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A frame is counted as four bytes plus four per word. At 350 words that is 1404 bytes, so 2987
// would fit and the upper limit gives 256; at 65536 words it is 262148 bytes and the pool holds
// 15.
std::size_t poolSize(std::uint32_t maxWords) {
    const std::size_t frameBytes = 4 + static_cast<std::size_t>(maxWords) * 4;
    return std::clamp(kPoolBytes / frameBytes, kMinPool, kMaxPool);
}

}  // namespace

double TargetReport::requestsPerSecond() const {
    return seconds > 0 ? static_cast<double>(requests) / seconds : 0;
}

double TargetReport::megabytesPerSecond() const {
    return seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0;
}

const TargetReport* BenchResult::find(const std::string& name) const {
    for (const TargetReport& t : targets) {
        if (t.name == name)
            return &t;
    }
    return nullptr;
}

std::uint64_t BenchResult::givenUp() const {
    std::uint64_t total = 0;
    for (const TargetReport& t : targets)
        total += t.recoveries.givenUp;
    return total;
}

BenchRunner::BenchRunner(const BenchOptions& options)
    : options_(options),
      workload_(makeWorkload(options.mode, options.words)),
      gate_(options.clients) {}

BenchRunner::~BenchRunner() {
    // Needed when run leaves by an exception while threads are waiting, since destroying a
    // joinable std::thread ends the program. After a normal run the list is already empty and
    // nothing happens.
    stopThreads();
}

BenchResult BenchRunner::run() {
    chooseTargets();
    targetSeconds_.assign(targets_.size(), 0);
    connectClients();
    startThreads();
    runRounds();
    stopThreads();
    if (!failure_.empty())
        throw std::runtime_error(failure_);
    return collect();
}

void BenchRunner::chooseTargets() {
    if (options_.usesTcp())
        targets_.push_back({kTcpTarget, Kind::kTcp, options_.host, options_.port});
    if (options_.usesUdp())
        targets_.push_back({kUdpTarget, Kind::kUdp, options_.host, options_.udpPort});
    if (options_.baseline) {
        baseline_ = std::make_unique<FrameEchoServer>("127.0.0.1", 0);
        targets_.push_back({kBaselineTarget, Kind::kBaseline, "127.0.0.1", baseline_->port()});
    }
}

std::unique_ptr<BenchSession> BenchRunner::connect(const std::string& client, const Target& target,
                                                   const std::vector<Request>& pool) const {
    const std::chrono::milliseconds timeout(options_.timeoutMs);
    if (target.kind == Kind::kUdp) {
        const std::chrono::milliseconds wait(options_.udpWaitMs);
        const UdpRecovery recovery{wait, wait + std::chrono::milliseconds(1), 5};
        return std::make_unique<UdpSession>(
            client, target.name, DatagramSocket(target.host, target.port), pool, *workload_,
            options_.byteOrder, options_.inflight, timeout, recovery);
    }
    // The baseline only echoes, so its replies are checked as echoes in either mode.
    const Workload* checker = target.kind == Kind::kTcp ? workload_.get() : nullptr;
    return std::make_unique<TargetSession>(
        client, target.name, BenchConnection(target.host, target.port, timeout), pool, checker,
        std::max<std::size_t>(workload_->maxReplyWords(), options_.words.max), options_.inflight,
        timeout);
}

void BenchRunner::connectClients() {
    const std::size_t pool = poolSize(options_.words.max);
    // Sessions keep references to their client's pool: the outer vector must never reallocate.
    pools_.reserve(options_.clients);
    for (unsigned c = 0; c < options_.clients; ++c) {
        const std::string client = "client " + std::to_string(c + 1);
        pools_.push_back(workload_->makeRequests(options_.seed + c * kSeedStride, pool));
        sessions_.emplace_back();
        for (const Target& target : targets_) {
            try {
                sessions_.back().push_back(connect(client, target, pools_.back()));
            } catch (const std::exception& e) {
                throw std::runtime_error(client + ": " + e.what());
            }
        }
    }
}

// Runs only after connectClients has finished, so sessions_ no longer grows while the threads
// index into it.
void BenchRunner::startThreads() {
    for (std::size_t c = 0; c < options_.clients; ++c)
        threads_.emplace_back(&BenchRunner::clientLoop, this, c);
}

void BenchRunner::stopThreads() {
    if (threads_.empty())
        return;
    // The gate must be stopped before the joins, or threads waiting for a round would never
    // return. The early return above makes a second call harmless.
    gate_.stop();
    for (std::thread& thread : threads_)
        thread.join();
    threads_.clear();
}

void BenchRunner::clientLoop(std::size_t client) {
    // Belongs to this thread and is passed to awaitRound every time, so it must outlive a single
    // pass of the loop.
    std::uint64_t seen = 0;
    for (;;) {
        const Round round = gate_.awaitRound(seen);
        if (round.stop)
            return;
        try {
            // After a failure elsewhere the client skips the work but still goes on to
            // finishRound.
            if (!abort_.load())
                sessions_[client][round.target]->run(round.requests, round.record, abort_);
        } catch (const std::exception& e) {
            recordFailure(e.what());
        }
        // Reached whether the session ran, was skipped or threw. The catch sits inside the loop
        // for this reason: a client that left early would be missing from the round.
        gate_.finishRound();
    }
}

void BenchRunner::recordFailure(const std::string& message) {
    std::lock_guard<std::mutex> lock(failureMutex_);
    // Only the first message is kept, as later ones are often just a consequence of the abort. run
    // reads failure_ without the lock, which is fine because the threads have been joined by then.
    if (failure_.empty())
        failure_ = message;
    abort_.store(true);
}

// Measured rounds alternate between the targets, and the one that goes first alternates too,
// so that drifting machine load and any first-round advantage fall on both alike.
void BenchRunner::runRounds() {
    start_ = Clock::now();
    lastProgress_ = start_;
    for (std::size_t t = 0; t < targets_.size() && options_.warmup > 0; ++t) {
        if (!runRound(t, options_.warmup, false))
            return;
    }
    const std::size_t targets = targets_.size();
    std::vector<std::uint64_t> left(targets, options_.requests);
    const Clock::time_point measureStart = Clock::now();
    for (std::uint64_t pair = 0;; ++pair) {
        for (std::size_t i = 0; i < targets; ++i) {
            const std::size_t t = (pair % 2 == 0) ? i : targets - 1 - i;
            const std::uint64_t n = options_.durationSeconds > 0
                                        ? options_.roundRequests
                                        : std::min(options_.roundRequests, left[t]);
            if (n > 0 && !runRound(t, n, true))
                return;
            left[t] -= std::min(n, left[t]);
        }
        reportProgress();
        const bool timeUp =
            options_.durationSeconds > 0 && secondsSince(measureStart) >= options_.durationSeconds;
        // Every target gets the same rounds, so all are done when the first is.
        const bool countDone = options_.durationSeconds <= 0 && left[0] == 0;
        if (timeUp || countDone)
            return;
    }
}

// Returns false once a client has failed.
bool BenchRunner::runRound(std::size_t target, std::uint64_t requests, bool record) {
    const Clock::time_point begin = Clock::now();
    gate_.runRound(Round{false, target, requests, record});
    // Warm-up rounds are left out of the time that the rates are divided by.
    if (record)
        targetSeconds_[target] += secondsSince(begin);
    return !abort_.load();
}

void BenchRunner::reportProgress() {
    const Clock::time_point now = Clock::now();
    if (now - start_ < std::chrono::seconds(2) || now - lastProgress_ < std::chrono::seconds(1))
        return;
    lastProgress_ = now;
    std::string line =
        "mailbox-bench: " + std::to_string(static_cast<long>(secondsSince(start_))) + " s";
    for (std::size_t t = 0; t < targets_.size(); ++t) {
        std::uint64_t requests = 0;
        for (const auto& sessions : sessions_)
            requests += sessions[t]->totals().requests;
        const double rate =
            targetSeconds_[t] > 0 ? static_cast<double>(requests) / targetSeconds_[t] : 0;
        char text[96];
        std::snprintf(text, sizeof text, ", %s %llu requests (%.0f/s)", targets_[t].name.c_str(),
                      static_cast<unsigned long long>(requests), rate);
        line += text;
    }
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

BenchResult BenchRunner::collect() const {
    BenchResult result;
    for (std::size_t t = 0; t < targets_.size(); ++t) {
        TargetReport report;
        report.name = targets_[t].name;
        report.endpoint = targets_[t].endpoint();
        report.seconds = targetSeconds_[t];
        LatencyRecorder all;
        for (const auto& sessions : sessions_) {
            const BenchSession& session = *sessions[t];
            const SessionTotals& totals = session.totals();
            all.append(session.latency());
            report.requests += totals.requests;
            report.bytes += totals.bytesSent + totals.bytesReceived;
            report.recoveries += totals.recoveries;
            report.window = std::max(report.window, totals.window);
        }
        report.latency = all.summarize();
        result.targets.push_back(std::move(report));
    }
    return result;
}

}  // namespace mbxbench

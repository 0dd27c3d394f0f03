// Soak: well-behaved clients with every reply checked against the echo firmware, for a bounded
// time, while other clients misbehave in every way a network allows. The bridge must go on
// serving the good clients correctly all along, keep its resident memory flat, and come back to
// its idle threads and descriptors when everyone has gone.

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "ReliabilityFixture.h"

namespace reliability {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kGoodClients = 32;
constexpr std::size_t kLargestRequest = 2048;
constexpr std::size_t kPipelineDepth = 16;
// Every fourth good client pipelines.
constexpr int kPipelineEvery = 4;
constexpr int kPhases = 4;
// Growth of resident memory from the end of the first phase to the end: one connection's
// buffers are a few tens of KiB, so a leak per request or per connection shows far above this.
constexpr long kFlatGrowthKiB = 16 * 1024;
// Misbehaving connections held open at once, per kind, and the pause between their rounds.
constexpr std::size_t kMostHeld = 16;
constexpr std::size_t kMostUnread = 2;
constexpr milliseconds kMisbehaviourPause{25};

class SoakTest : public ReliabilityTest {
  protected:
    struct Progress {
        std::atomic<std::uint64_t> verified[kPhases] = {};
        std::atomic<bool> failed{false};
        std::mutex mutex;
        std::string firstFailure;

        void fail(const std::string& what) {
            std::lock_guard<std::mutex> lock(mutex);
            if (firstFailure.empty())
                firstFailure = what;
            failed.store(true);
        }
        std::uint64_t total() const {
            std::uint64_t sum = 0;
            for (const auto& phase : verified)
                sum += phase.load();
            return sum;
        }
    };

    void SetUp() override {
        // Four times the default reply wait: 32 clients share the mailbox, and on a machine four
        // times slower a request waited past the default for its turn and got an empty reply.
        startEchoBridge({"-t", "2000"});
        idle = rig.bridgeStats();
        duration = std::chrono::seconds(secondsFromEnvironment("MBX_SOAK_SECONDS", 8));
        start = Clock::now();
        deadline = start + duration;
    }

    int phaseNow() const {
        const auto into = Clock::now() - start;
        return std::min(kPhases - 1, static_cast<int>(into * kPhases / duration));
    }

    void goodClient(int id) {
        FrameClient client;
        if (!client.connect(rig.port(), guard(5s))) {
            progress.fail("client " + std::to_string(id) + " could not connect");
            return;
        }
        std::mt19937 random(static_cast<std::uint32_t>(id));
        const std::size_t depth = id % kPipelineEvery == 0 ? kPipelineDepth : 1;
        while (Clock::now() < deadline && !progress.failed.load()) {
            std::vector<Words> batch;
            for (std::size_t i = 0; i < depth; ++i)
                batch.push_back(randomRequest(random, kLargestRequest));
            const Exchange exchange = exchangePipelined(client.fd(), batch, guard(5s));
            if (!exchange.verified()) {
                progress.fail("client " + std::to_string(id) + ": " + exchange.detail);
                return;
            }
            progress.verified[phaseNow()] += batch.size();
        }
    }

    void misbehave(Misbehaviour kind, std::uint32_t seed) {
        Misbehaver client(rig.port(), kind, seed);
        const std::size_t most = kind == Misbehaviour::kNeverReadReplies ? kMostUnread : kMostHeld;
        while (Clock::now() < deadline && !progress.failed.load()) {
            const bool holds =
                kind == Misbehaviour::kHalfCountStall || kind == Misbehaviour::kNeverReadReplies;
            if (!holds || client.held() < most)
                client.round();
            std::this_thread::sleep_for(kMisbehaviourPause);
        }
        std::lock_guard<std::mutex> lock(progress.mutex);
        misbehaviourRounds +=
            std::string(nameOf(kind)) + ": " + std::to_string(client.rounds()) + " connections; ";
    }

    // Samples the bridge's resident memory until the soak ends; returns what it saw at the end of
    // the first phase and the most after it.
    std::pair<long, long> watchMemory() {
        long warm = 0;
        long most = 0;
        while (Clock::now() < deadline && !progress.failed.load()) {
            const long now = rig.bridgeStats().residentKiB;
            if (phaseNow() == 0)
                warm = now;
            else
                most = std::max(most, now);
            std::this_thread::sleep_for(100ms);
        }
        return {warm, std::max(most, warm)};
    }

    ProcessStats idle;
    Clock::duration duration{};
    Clock::time_point start;
    Clock::time_point deadline;
    Progress progress;
    std::string misbehaviourRounds;
};

TEST_F(SoakTest, GoodClientsAreServedCorrectlyThroughoutWhileOthersMisbehave) {
    std::vector<std::thread> threads;
    for (int id = 0; id < kGoodClients; ++id)
        threads.emplace_back([this, id] { goodClient(id); });
    const Misbehaviour kinds[] = {Misbehaviour::kCloseMidFrame, Misbehaviour::kSendGarbage,
                                  Misbehaviour::kHalfCountStall, Misbehaviour::kNeverReadReplies};
    for (std::uint32_t i = 0; i < 4; ++i)
        threads.emplace_back([this, &kinds, i] { misbehave(kinds[i], 100 + i); });
    const auto [warmKiB, mostKiB] = watchMemory();
    for (auto& thread : threads)
        thread.join();

    ASSERT_FALSE(progress.failed.load()) << progress.firstFailure << "\n" << rig.diagnostics();
    for (int phase = 0; phase < kPhases; ++phase)
        EXPECT_GT(progress.verified[phase].load(), 0u) << "no reply verified in phase " << phase;
    reportFigure("soak_requests_verified", static_cast<double>(progress.total()), "requests");
    reportFigure("soak_seconds", std::chrono::duration<double>(duration).count(), "s");
    reportFigure("soak_rss_after_first_phase", static_cast<double>(warmKiB) / 1024, "MiB");
    reportFigure("soak_rss_most_after_first_phase", static_cast<double>(mostKiB) / 1024, "MiB");
    std::printf("[ FIGURE   ] misbehaving clients: %s\n", misbehaviourRounds.c_str());
    if (!sanitized() && !emulated()) {
        EXPECT_LE(mostKiB - warmKiB, kFlatGrowthKiB) << "resident memory grew";
    }

    ASSERT_TRUE(rig.bridge().running()) << rig.diagnostics();
    expectBackToIdle(idle);
    expectServed("after the soak");
    expectCleanStop(guard(kShutdownBound));
}

}  // namespace
}  // namespace reliability

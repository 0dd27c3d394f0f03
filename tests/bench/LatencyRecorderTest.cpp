// Percentiles are the figures the targets are judged by, so their rank rule is pinned down here
// case by case, including the small sample counts where an off-by-one shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "LatencyRecorder.h"

namespace mbxbench {
namespace {

// The value at rank k is k itself, so an expected percentile below is also the rank that was
// picked.
std::vector<std::uint64_t> oneTo(std::uint64_t n) {
    std::vector<std::uint64_t> v(n);
    std::iota(v.begin(), v.end(), 1);
    return v;
}

struct PercentileCase {
    std::uint64_t samples;  // the samples are 1..samples
    // Hundredths of a percent: 9900 is the 99th percentile and 10000 the largest sample.
    unsigned basisPoints;
    std::uint64_t expected;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter readably.
void PrintTo(const PercentileCase& c, std::ostream* os) {
    *os << c.samples << " samples, " << c.basisPoints << " basis points";
}

class PercentileTable : public ::testing::TestWithParam<PercentileCase> {};

TEST_P(PercentileTable, NearestRank) {
    const PercentileCase& c = GetParam();
    EXPECT_EQ(LatencyRecorder::percentile(oneTo(c.samples), c.basisPoints), c.expected)
        << c.samples << " samples, " << c.basisPoints << " basis points";
}

// The expected rank is samples * basisPoints / 10000 rounded up, and at least 1. Seven samples at
// 5000 give 3.5, so rank 4; ten at 9000 give exactly 9, while 9001 gives 9.001, so rank 10; ten at
// 0 are lifted to rank 1.
INSTANTIATE_TEST_SUITE_P(
    Ranks, PercentileTable,
    ::testing::Values(PercentileCase{1, 5000, 1}, PercentileCase{1, 9900, 1},
                      PercentileCase{2, 5000, 1}, PercentileCase{2, 5001, 2},
                      PercentileCase{7, 5000, 4}, PercentileCase{10, 0, 1},
                      PercentileCase{10, 5000, 5}, PercentileCase{10, 9000, 9},
                      PercentileCase{10, 9001, 10}, PercentileCase{10, 9900, 10},
                      PercentileCase{10, 10000, 10}, PercentileCase{100, 5000, 50},
                      PercentileCase{100, 9000, 90}, PercentileCase{100, 9900, 99},
                      PercentileCase{101, 9900, 100}, PercentileCase{1000, 9900, 990},
                      PercentileCase{1000, 9990, 999}, PercentileCase{1000, 10000, 1000}));

TEST(LatencyRecorder, PercentileOfNoSamplesIsZero) {
    EXPECT_EQ(LatencyRecorder::percentile({}, 5000), 0u);
}

// With no samples there is no rank to pick and no count to divide by, so zeros are the agreed
// result.
TEST(LatencyRecorder, SummaryOfNothingIsAllZero) {
    const LatencySummary s = LatencyRecorder().summarize();
    EXPECT_EQ(s.count, 0u);
    EXPECT_EQ(s.p50, 0);
    EXPECT_EQ(s.max, 0);
}

TEST(LatencyRecorder, SummarizeSortsShuffledSamplesAndReportsMicroseconds) {
    std::vector<std::uint64_t> samples = oneTo(1000);
    // Shuffling makes ranks taken in recording order come out wrong; the fixed seed keeps a
    // failure repeatable.
    std::shuffle(samples.begin(), samples.end(), std::mt19937(7));
    LatencyRecorder recorder;
    recorder.reserveMore(samples.size());
    for (const std::uint64_t s : samples)
        recorder.record(s * 1000);  // 1 us .. 1000 us
    const LatencySummary summary = recorder.summarize();
    EXPECT_EQ(summary.count, 1000u);
    EXPECT_DOUBLE_EQ(summary.min, 1);
    EXPECT_DOUBLE_EQ(summary.p50, 500);
    EXPECT_DOUBLE_EQ(summary.p90, 900);
    EXPECT_DOUBLE_EQ(summary.p99, 990);
    EXPECT_DOUBLE_EQ(summary.max, 1000);
    // The mean of 1 to 1000 is (1 + 1000) / 2.
    EXPECT_DOUBLE_EQ(summary.mean, 500.5);
}

TEST(LatencyRecorder, OneSlowOutlierMovesMaxButNotMedian) {
    LatencyRecorder recorder;
    for (int i = 0; i < 99; ++i)
        recorder.record(10000);
    // The outlier is the 100th sample. The p99 of 100 samples is rank 99, the last of the 10 us
    // ones, so only the maximum sees it.
    recorder.record(5000000);
    const LatencySummary summary = recorder.summarize();
    EXPECT_DOUBLE_EQ(summary.p50, 10);
    EXPECT_DOUBLE_EQ(summary.p99, 10);
    EXPECT_DOUBLE_EQ(summary.max, 5000);
}

TEST(LatencyRecorder, AppendPoolsTheSamplesOfSeveralClients) {
    LatencyRecorder fast;
    LatencyRecorder slow;
    for (int i = 0; i < 50; ++i) {
        fast.record(1000);
        slow.record(3000);
    }
    // Of the 100 pooled samples, rank 50 is the last fast one, hence a median of 1. Averaging the
    // two clients' own medians would give 2.
    LatencyRecorder all;
    all.append(fast);
    all.append(slow);
    const LatencySummary summary = all.summarize();
    EXPECT_EQ(summary.count, 100u);
    EXPECT_DOUBLE_EQ(summary.p50, 1);
    EXPECT_DOUBLE_EQ(summary.p90, 3);
    EXPECT_DOUBLE_EQ(summary.mean, 2);
}

}  // namespace
}  // namespace mbxbench

/*
 * Collects samples as integers and converts them to microseconds only in the summary, which works
 * on a sorted copy so that the recorder stays unchanged.
 */
#include "LatencyRecorder.h"

#include <algorithm>

namespace mbxbench {
namespace {

double toMicroseconds(std::uint64_t nanoseconds) {
    return static_cast<double>(nanoseconds) / 1000.0;
}

}  // namespace

void LatencyRecorder::reserveMore(std::size_t n) {
    // Growing at least twofold keeps many small reservations from copying all samples each time.
    if (samples_.capacity() - samples_.size() < n)
        samples_.reserve(std::max(samples_.size() + n, samples_.capacity() * 2));
}

void LatencyRecorder::append(const LatencyRecorder& other) {
    samples_.insert(samples_.end(), other.samples_.begin(), other.samples_.end());
}

std::uint64_t LatencyRecorder::percentile(const std::vector<std::uint64_t>& sorted,
                                          unsigned basisPoints) {
    if (sorted.empty())
        return 0;
    const std::uint64_t n = sorted.size();
    // Adding 9999 rounds the division up: p99 of 150 samples is (1485000 + 9999) / 10000 = 149,
    // the sample at index 148.
    const std::uint64_t rank = (static_cast<std::uint64_t>(basisPoints) * n + 9999) / 10000;
    // Rank 0 arises only for 0 basis points and gives the minimum.
    return sorted[rank == 0 ? 0 : rank - 1];
}

LatencySummary LatencyRecorder::summarize() const {
    LatencySummary summary;
    summary.count = samples_.size();
    if (samples_.empty())
        return summary;
    std::vector<std::uint64_t> sorted = samples_;
    std::sort(sorted.begin(), sorted.end());
    long double total = 0;
    for (const std::uint64_t sample : sorted)
        total += static_cast<long double>(sample);
    summary.mean = static_cast<double>(total / static_cast<long double>(sorted.size()) / 1000.0L);
    summary.min = toMicroseconds(sorted.front());
    summary.p50 = toMicroseconds(percentile(sorted, 5000));
    summary.p90 = toMicroseconds(percentile(sorted, 9000));
    summary.p99 = toMicroseconds(percentile(sorted, 9900));
    summary.max = toMicroseconds(sorted.back());
    return summary;
}

}  // namespace mbxbench

// LatencyHistogram counts durations in microseconds in fixed buckets, so that percentiles can be
// read at any time while client threads go on recording.
//
// Buckets are exact below 16 µs; above, each power of two is split into 16 buckets, so a
// percentile read back is at most 1/16 (6.25 %) above the true value. Durations of 2^36 µs (some
// 19 hours) and more share the last bucket. The maximum is kept exactly.
//
// The histogram owns a fixed array of counters; it allocates nothing after construction and
// takes no lock. Thread-safety: record() and the readers may run on any threads at once; a
// reader that runs beside record() sees each counter as it was at some moment, not all of them
// at one moment, which is enough for an operator's figures.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

class LatencyHistogram {
  public:
    static constexpr std::size_t kExactBuckets = 16;
    static constexpr std::size_t kSubBuckets = 16;
    static constexpr unsigned kOctaves = 32;  // from 2^4 to 2^36 µs
    static constexpr std::size_t kBuckets = kExactBuckets + kOctaves * kSubBuckets;

    LatencyHistogram() = default;
    LatencyHistogram(const LatencyHistogram&) = delete;
    LatencyHistogram& operator=(const LatencyHistogram&) = delete;

    void record(std::uint64_t microseconds);

    std::uint64_t count() const;
    std::uint64_t maximum() const { return maximum_.load(std::memory_order_relaxed); }
    // The smallest recorded bucket bound that at least fraction of all durations do not exceed,
    // never above the maximum; 0 when nothing was recorded.
    // Requires: 0 < fraction <= 1.
    std::uint64_t percentile(double fraction) const;

    // The bucket of a duration, and the largest duration that falls into a bucket.
    static std::size_t bucketOf(std::uint64_t microseconds);
    static std::uint64_t bucketUpperBound(std::size_t bucket);

  private:
    std::array<std::atomic<std::uint64_t>, kBuckets> buckets_{};
    std::atomic<std::uint64_t> maximum_{0};
};

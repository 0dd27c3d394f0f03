/*
 * A duration's highest set bit and the four bits below it choose its bucket, which record
 * increments before lifting the maximum. percentile walks the buckets upward to the wanted rank
 * and answers with that bucket's upper bound.
 */
#include "LatencyHistogram.h"

#include <cmath>

namespace {

constexpr unsigned kSubBucketBits = 4;  // log2 of kSubBuckets

// value must not be zero, for which __builtin_clzll is undefined; bucketOf returns earlier for
// values below 16.
unsigned highestBit(std::uint64_t value) {
    return 63u - static_cast<unsigned>(__builtin_clzll(value));
}

}  // namespace

std::size_t LatencyHistogram::bucketOf(std::uint64_t us) {
    if (us < kExactBuckets)
        return static_cast<std::size_t>(us);
    const unsigned top = highestBit(us);
    const unsigned octave = top - kSubBucketBits;
    if (octave >= kOctaves)
        return kBuckets - 1;
    // For 100, top is 6 and octave 2; 100 >> 2 is 25, so sub is 9 and the bucket 57.
    const auto sub = static_cast<std::size_t>((us >> octave) & (kSubBuckets - 1));
    return kExactBuckets + octave * kSubBuckets + sub;
}

std::uint64_t LatencyHistogram::bucketUpperBound(std::size_t bucket) {
    if (bucket < kExactBuckets)
        return bucket;
    if (bucket >= kBuckets - 1)
        return UINT64_MAX;
    const std::size_t octave = (bucket - kExactBuckets) / kSubBuckets;
    const std::size_t sub = (bucket - kExactBuckets) % kSubBuckets;
    // Bucket 57 gives (26 << 2) - 1 = 103.
    return ((std::uint64_t{kSubBuckets + sub + 1}) << octave) - 1;
}

void LatencyHistogram::record(std::uint64_t us) {
    buckets_[bucketOf(us)].fetch_add(1, std::memory_order_relaxed);
    std::uint64_t seen = maximum_.load(std::memory_order_relaxed);
    // A failed exchange refreshes seen, so the loop ends once the stored maximum is no smaller.
    while (us > seen && !maximum_.compare_exchange_weak(seen, us, std::memory_order_relaxed)) {
    }
}

std::uint64_t LatencyHistogram::count() const {
    std::uint64_t total = 0;
    for (const auto& bucket : buckets_)
        total += bucket.load(std::memory_order_relaxed);
    return total;
}

std::uint64_t LatencyHistogram::percentile(double fraction) const {
    const std::uint64_t total = count();
    if (total == 0)
        return 0;
    const auto rank = static_cast<std::uint64_t>(std::ceil(fraction * static_cast<double>(total)));
    std::uint64_t seen = 0;
    for (std::size_t bucket = 0; bucket < kBuckets; ++bucket) {
        seen += buckets_[bucket].load(std::memory_order_relaxed);
        if (seen >= rank && seen != 0) {
            const std::uint64_t bound = bucketUpperBound(bucket);
            // Without the cap, a lone duration of 100 would read back as 103.
            return bound < maximum() ? bound : maximum();
        }
    }
    return maximum();
}

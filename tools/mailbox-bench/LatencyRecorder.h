// LatencyRecorder keeps the round-trip times of one connection to one target, in nanoseconds,
// and turns them (or several recorders' worth) into the percentiles that are reported.
//
// Space is reserved before each measured round so that recording never allocates while a clock
// is running. The recorder owns its samples. Thread-safety: none; one thread records, and others
// read only after that thread has handed over (the run's round gate orders them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mbxbench {

struct LatencySummary {
    std::uint64_t count = 0;
    // Microseconds; all zero when count is 0.
    double mean = 0;
    double min = 0;
    double p50 = 0;
    double p90 = 0;
    double p99 = 0;
    double max = 0;
};

class LatencyRecorder {
  public:
    // Makes room for n more samples.
    void reserveMore(std::size_t n);

    // Requires: room reserved (otherwise it still works, but may allocate).
    void record(std::uint64_t nanoseconds) { samples_.push_back(nanoseconds); }

    std::size_t count() const { return samples_.size(); }

    // Adds other's samples to this recorder's.
    void append(const LatencyRecorder& other);

    LatencySummary summarize() const;

    // The nearest-rank percentile of sorted (ascending): the smallest sample such that at least
    // basisPoints / 100 percent of the samples are at or below it (9900 is p99, 10000 the
    // maximum). Integer arithmetic, so p90 of ten samples is exactly the ninth.
    // Requires: sorted ascending, basisPoints <= 10000. Returns 0 for no samples.
    static std::uint64_t percentile(const std::vector<std::uint64_t>& sorted, unsigned basisPoints);

  private:
    std::vector<std::uint64_t> samples_;
};

}  // namespace mbxbench

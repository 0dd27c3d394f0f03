// RelayFates decides what becomes of each datagram that the relay carries one way: passed on,
// dropped, sent twice, or held back to go after the next one. The choices come from a generator
// seeded once, so the same seed gives the n-th datagram the same fate, however the datagrams are
// timed; a share is drawn in parts per million, so every figure that the options take counts.
//
// It owns its generator. Thread-safety: none; one thread draws.
#pragma once

#include <cstdint>
#include <random>

#include "BenchOptions.h"

namespace mbxbench {

enum class Fate { kPass, kDrop, kDuplicate, kReorder };

class RelayFates {
  public:
    // Requires: each share within 0..100 and their sum at most 100 (parseBenchOptions checks).
    RelayFates(const RelayShares& shares, std::uint64_t seed);

    Fate next();

  private:
    std::mt19937_64 random_;
    // Upper ends of each fate's range among the million draws, one after the other.
    std::uint64_t dropBelow_;
    std::uint64_t duplicateBelow_;
    std::uint64_t reorderBelow_;
};

}  // namespace mbxbench

#include "RelayFates.h"

#include <cmath>

namespace mbxbench {
namespace {

constexpr double kPartsPerPercent = 10000;
constexpr std::uint64_t kParts = 1000000;

std::uint64_t parts(double percent) {
    return static_cast<std::uint64_t>(std::llround(percent * kPartsPerPercent));
}

}  // namespace

RelayFates::RelayFates(const RelayShares& shares, std::uint64_t seed)
    : random_(seed),
      dropBelow_(parts(shares.drop)),
      duplicateBelow_(dropBelow_ + parts(shares.duplicate)),
      reorderBelow_(duplicateBelow_ + parts(shares.reorder)) {}

Fate RelayFates::next() {
    // The generator's own output, not a distribution of the library's: its sequence is fixed by
    // the standard, so a seed gives the same fates with any compiler.
    const std::uint64_t draw = random_() % kParts;
    if (draw < dropBelow_)
        return Fate::kDrop;
    if (draw < duplicateBelow_)
        return Fate::kDuplicate;
    if (draw < reorderBelow_)
        return Fate::kReorder;
    return Fate::kPass;
}

}  // namespace mbxbench

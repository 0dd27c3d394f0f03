// EchoWorkload makes requests of random words, of a fixed size or of sizes drawn uniformly from
// a range, for a target that echoes (mailbox-sim --mode echo, or the baseline): a correct reply
// equals its request word for word. A wrong reply that looks like an IPbus target's says so.
//
// It owns nothing but its size range. Thread-safety: immutable, safe to share.
#pragma once

#include "Workload.h"

namespace mbxbench {

class EchoWorkload : public Workload {
  public:
    // Requires: 1 <= words.min <= words.max <= Framing::kMaxRequestWords.
    explicit EchoWorkload(WordRange words) : words_(words) {}

    std::vector<Request> makeRequests(std::uint64_t seed, std::size_t count) const override;
    std::string check(const Request& request, const std::uint32_t* reply,
                      std::size_t replyWords) const override;
    std::size_t maxReplyWords() const override { return words_.max; }

  private:
    WordRange words_;
};

}  // namespace mbxbench

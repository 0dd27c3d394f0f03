#include "EchoWorkload.h"

#include <random>

namespace mbxbench {

std::vector<Request> EchoWorkload::makeRequests(std::uint64_t seed, std::size_t count) const {
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<std::uint32_t> size(words_.min, words_.max);
    std::uniform_int_distribution<std::uint32_t> word;
    std::vector<Request> requests;
    requests.reserve(count);
    std::vector<std::uint32_t> payload;
    for (std::size_t i = 0; i < count; ++i) {
        payload.resize(size(random));
        for (std::uint32_t& w : payload)
            w = word(random);
        requests.push_back(makeRequest(payload, payload.size()));
    }
    return requests;
}

}  // namespace mbxbench

#include "EchoWorkload.h"

#include <random>

#include "IpbusWorkload.h"

namespace mbxbench {
namespace {

// An IPbus target drops a packet without an IPbus packet header with an empty reply, and answers
// one that has such a header (a random word has it once in 65,536) with a reply that starts with
// it.
bool looksLikeIpbusReply(const Request& request, const std::uint32_t* reply,
                         std::size_t replyWords) {
    if (replyWords == 0)
        return request.payloadWords() > 0 && !IpbusWorkload::isPacketHeader(request.payload()[0]);
    return IpbusWorkload::isPacketHeader(reply[0]);
}

}  // namespace

std::string EchoWorkload::check(const Request& request, const std::uint32_t* reply,
                                std::size_t replyWords) const {
    std::string problem = checkEcho(request, reply, replyWords);
    if (!problem.empty() && looksLikeIpbusReply(request, reply, replyWords))
        problem += " (the target seems to speak --mode ipbus)";
    return problem;
}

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

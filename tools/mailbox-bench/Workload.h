// Workload is what the load generator sends and how it knows a reply is right: it makes the
// requests of one client and checks each reply against the request it answers.
//
// Requests are made up front (a pool per client, reused in turn) so that nothing is built or
// allocated while a round trip is timed; a workload owns no requests, the caller keeps the pool.
// Thread-safety: a workload is immutable after construction, so any number of threads may use
// one at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "BenchOptions.h"

namespace mbxbench {

struct Request {
    // The whole frame: the count word (see Frame.h), then the payload.
    std::vector<std::uint32_t> frame;
    // Payload words of a correct reply.
    std::size_t replyWords = 0;

    const std::uint32_t* payload() const { return frame.data() + 1; }
    std::size_t payloadWords() const { return frame.size() - 1; }
    std::size_t frameBytes() const { return frame.size() * 4; }
};

// Builds the frame around payload. Requires: payload.size() <= Framing::kMaxRequestWords.
Request makeRequest(const std::vector<std::uint32_t>& payload, std::size_t replyWords);

// "0x" and eight hex digits, for messages about words.
std::string hexWord(std::uint32_t word);

class Workload {
  public:
    virtual ~Workload() = default;

    // count requests; the same seed gives the same requests.
    virtual std::vector<Request> makeRequests(std::uint64_t seed, std::size_t count) const = 0;

    // "" when reply (its payload words) is a correct answer to request; otherwise what is wrong
    // with it, as a phrase for an error line.
    virtual std::string check(const Request& request, const std::uint32_t* reply,
                              std::size_t replyWords) const = 0;

    // The most payload words any reply to these requests carries.
    virtual std::size_t maxReplyWords() const = 0;

    // The check of an echo: the reply equals the request word for word.
    static std::string checkEcho(const Request& request, const std::uint32_t* reply,
                                 std::size_t replyWords);
};

// Requires: words within 1..Framing::kMaxRequestWords (3.. for Ipbus and BlockRead, 4.. for
// BlockWrite), as parseBenchOptions ensures.
std::unique_ptr<Workload> makeWorkload(BenchMode mode, WordRange words);

}  // namespace mbxbench

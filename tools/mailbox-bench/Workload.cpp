/*
 * Builds request frames, compares echoed replies word by word and picks the workload class for a
 * mode. Failures are returned as text, with an empty string for success, so the caller decides
 * whether to throw.
 */
#include "Workload.h"

#include <cstdio>

#include "BlockWorkload.h"
#include "EchoWorkload.h"
#include "Framing.h"
#include "IpbusWorkload.h"

namespace mbxbench {

Request makeRequest(const std::vector<std::uint32_t>& payload, std::size_t replyWords) {
    Request request;
    request.frame.reserve(payload.size() + 1);
    // The count covers the payload alone, in bytes: 3 payload words are announced as 12, though
    // the frame takes 16.
    request.frame.push_back(Framing::countWord(static_cast<std::uint32_t>(payload.size() * 4)));
    request.frame.insert(request.frame.end(), payload.begin(), payload.end());
    request.replyWords = replyWords;
    return request;
}

std::string hexWord(std::uint32_t word) {
    // Two characters for 0x, eight digits and the terminating zero.
    char text[11];
    std::snprintf(text, sizeof text, "0x%08x", word);
    return text;
}

std::string Workload::checkEcho(const Request& request, const std::uint32_t* reply,
                                std::size_t replyWords) {
    const std::size_t words = request.payloadWords();
    // Compared first, so that the loop below never reads past the end of a shorter reply.
    if (replyWords != words) {
        return "reply has " + std::to_string(replyWords) + " words, expected " +
               std::to_string(words);
    }
    const std::uint32_t* sent = request.payload();
    for (std::size_t i = 0; i < words; ++i) {
        if (reply[i] != sent[i]) {
            return "reply word " + std::to_string(i) + " is " + hexWord(reply[i]) + ", expected " +
                   hexWord(sent[i]);
        }
    }
    return "";
}

std::unique_ptr<Workload> makeWorkload(BenchMode mode, WordRange words) {
    if (mode == BenchMode::Ipbus)
        return std::make_unique<IpbusWorkload>(words);
    if (mode == BenchMode::BlockRead)
        return std::make_unique<BlockWorkload>(words, BlockWorkload::Direction::kRead);
    if (mode == BenchMode::BlockWrite)
        return std::make_unique<BlockWorkload>(words, BlockWorkload::Direction::kWrite);
    // Any mode not matched above gets the echo workload.
    return std::make_unique<EchoWorkload>(words);
}

}  // namespace mbxbench

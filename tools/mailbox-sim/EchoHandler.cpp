/*
 * Overwrites reply with at most maxReplyWords_ words, so its old contents never survive.
 */
#include "EchoHandler.h"

#include <algorithm>

void EchoHandler::process(const std::uint32_t* words, std::size_t count,
                          std::vector<std::uint32_t>& reply) {
    reply.assign(words, words + std::min(count, maxReplyWords_));
}

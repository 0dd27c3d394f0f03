// EchoHandler answers every packet with its own words, cut to what a reply may hold, so that the
// bridge's transport can be checked word for word without any protocol in the way.
//
// Stateless apart from its limit; not thread-safe only in the trivial sense of PacketHandler.
#pragma once

#include "PacketHandler.h"

class EchoHandler : public PacketHandler {
  public:
    explicit EchoHandler(std::size_t maxReplyWords) : maxReplyWords_(maxReplyWords) {}

    void process(const std::uint32_t* words, std::size_t count,
                 std::vector<std::uint32_t>& reply) override;

  private:
    std::size_t maxReplyWords_;
};

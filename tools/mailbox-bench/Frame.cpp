/*
 * Converts the byte count between host order and network byte order.
 */
#include "Frame.h"

#include <arpa/inet.h>

namespace mbxbench {

std::uint32_t countWord(std::uint32_t bytes) {
    return htonl(bytes);
}

std::uint32_t byteCount(std::uint32_t word) {
    return ntohl(word);
}

}  // namespace mbxbench

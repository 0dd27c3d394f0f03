/*
 * Converts byte counts to and from network order, and builds frames as a count word followed by
 * the payload words copied unchanged.
 */
#include "Framing.h"

#include <arpa/inet.h>

#include <cstring>

std::uint32_t Framing::countWord(std::uint32_t bytes) {
    return htonl(bytes);
}

std::uint32_t Framing::byteCount(std::uint32_t word) {
    return ntohl(word);
}

std::uint32_t Framing::readCount(const unsigned char* bytes) {
    std::uint32_t word;
    // Copied because bytes need not be aligned for a 32-bit read.
    std::memcpy(&word, bytes, sizeof word);
    return byteCount(word);
}

void Framing::formFrame(const std::uint32_t* words, std::size_t count, std::string& frame) {
    // Three words make a count of 12 in a frame of 16 bytes.
    const std::size_t payload = 4 * count;
    const std::uint32_t prefix = countWord(static_cast<std::uint32_t>(payload));
    frame.resize(kCountBytes + payload);
    std::memcpy(&frame[0], &prefix, kCountBytes);
    // An empty vector's data() may be null, which memcpy does not allow.
    if (payload != 0)
        std::memcpy(&frame[kCountBytes], words, payload);
}

void Framing::formFrame(const std::vector<std::uint32_t>& words, std::string& frame) {
    formFrame(words.data(), words.size(), frame);
}

std::string Framing::frameOf(const std::vector<std::uint32_t>& words) {
    std::string frame;
    formFrame(words, frame);
    return frame;
}

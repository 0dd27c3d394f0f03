// Framing is the frame that carries a packet on a connection, the same in both directions: a
// 4-byte byte count, most significant byte first, then the payload's 32-bit words in host byte
// order. The bridge, the load generator and the tests all frame packets through it.
//
// A frame is often kept as a word array whose first word is the count word: the count's four
// bytes as they go on the wire, so that the whole frame leaves in one send and every payload word
// stays aligned. Stateless: thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class Framing {
  public:
    Framing() = delete;

    // The largest request payload: 65,536 words, the most a request header can describe.
    static constexpr std::uint32_t kMaxRequestBytes = 262144;
    static constexpr std::uint32_t kMaxRequestWords = kMaxRequestBytes / 4;
    static constexpr std::size_t kCountBytes = 4;

    // The first word of a frame whose payload is byteCount bytes, and back.
    static std::uint32_t countWord(std::uint32_t byteCount);
    static std::uint32_t byteCount(std::uint32_t countWord);

    // The count of the four wire bytes at bytes.
    static std::uint32_t readCount(const unsigned char* bytes);

    // Makes frame the frame of count words, reusing its storage.
    static void formFrame(const std::uint32_t* words, std::size_t count, std::string& frame);
    static void formFrame(const std::vector<std::uint32_t>& words, std::string& frame);
    static std::string frameOf(const std::vector<std::uint32_t>& words);
};

// The frame reader fed arbitrary bytes, the way a client on the network can send them: the bytes
// go through a socketpair to TCPSocket::receivePacket, whose frames are compared with an
// independent reading of the same bytes. Whatever the bytes, the reader yields exactly the
// frames they hold, stops with an exception at the first bad or cut-off one, and never makes an
// allocation larger than the largest frame (a count from the network must not size memory).

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "AllocationWatch.h"
#include "TCPSocket.h"

namespace {

using Words = std::vector<std::uint32_t>;

[[noreturn]] void fail(const char* what, std::size_t a, std::size_t b) {
    std::fprintf(stderr, "frame reader: %s (%zu, %zu)\n", what, a, b);
    std::abort();
}

// What the reader must yield: every whole, valid frame up to the first one that is not.
std::vector<Words> framesIn(const std::uint8_t* data, std::size_t size) {
    std::vector<Words> frames;
    std::size_t at = 0;
    while (size - at >= 4) {
        const std::uint32_t count = (std::uint32_t{data[at]} << 24) |
                                    (std::uint32_t{data[at + 1]} << 16) |
                                    (std::uint32_t{data[at + 2]} << 8) | data[at + 3];
        if (count < 4 || count > TCPSocket::kMaxFrameBytes || size - at - 4 < count)
            break;
        Words words(count / 4);
        std::memcpy(words.data(), data + at + 4, 4 * words.size());
        frames.push_back(std::move(words));
        at += 4 + count;
    }
    return frames;
}

// Sends everything, then closes: the reader sees the end of the stream after the last byte. A
// reader that gave up early closes its end, and the remaining sends fail instead of blocking.
void sendAndClose(int descriptor, const std::uint8_t* data, std::size_t size) {
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t result = ::send(descriptor, data + sent, size - sent, MSG_NOSIGNAL);
        if (result <= 0)
            break;
        sent += static_cast<std::size_t>(result);
    }
    ::close(descriptor);
}

std::size_t readFrames(int descriptor, const std::vector<Words>& expected) {
    TCPSocket reader(descriptor);
    Words words;
    std::size_t read = 0;
    for (;;) {
        try {
            reader.receivePacket(words);
        } catch (const std::runtime_error&) {
            return read;
        }
        if (read >= expected.size())
            fail("frame beyond the last valid one", read, expected.size());
        if (words != expected[read])
            fail("frame differs from the bytes sent", read, words.size());
        ++read;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    AllocationWatch::install();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<Words> expected = framesIn(data, size);
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0)
        fail("socketpair failed", 0, 0);
    std::thread writer(sendAndClose, ends[1], data, size);

    AllocationWatch::start();
    const std::size_t read = readFrames(ends[0], expected);
    const std::size_t largest = AllocationWatch::stop();
    writer.join();

    if (read != expected.size())
        fail("frames read differ from the frames sent", read, expected.size());
    if (largest > TCPSocket::kMaxFrameBytes)
        fail("allocation above the frame limit", largest, TCPSocket::kMaxFrameBytes);
    return 0;
}

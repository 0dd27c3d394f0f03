// What a connection keeps allocated between requests. Its buffers stay from request to request,
// so that a steady stream allocates nothing; but one unusually large request must not leave a
// connection that goes on with small ones, or waits, holding a large request's storage, or a
// thousand such connections would hold gigabytes. Measured in-process: the bytes the allocator has
// handed out, not resident memory, which freed memory can leave behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

#include "MemoryWindow.h"
#include "TCPEchoServer.h"
#include "TestSupport.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MBX_SANITIZED_ALLOCATOR 1
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MBX_SANITIZED_ALLOCATOR 1
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif
#endif

namespace {

using Words = std::vector<std::uint32_t>;
using namespace std::chrono_literals;

constexpr std::uint64_t kBase = 0x1000;
constexpr std::uint32_t kWordsPerPage = 32768;
constexpr std::uint32_t kPage = 1;
// A connection keeps buffers of up to this many words; a request above it is a large one.
constexpr std::size_t kKeptWords = 16384;

// Bytes handed out by the allocator and not yet given back, in every thread of the process.
std::size_t allocatedBytes() {
#ifdef MBX_SANITIZED_ALLOCATOR
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// Firmware that answers every request at page 1 with a reply as long as the request: the reply
// header names the request's length, and the words behind it are whatever the page holds.
class AnsweringFirmware {
  public:
    explicit AnsweringFirmware(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDWR);
        void* mapped = ::mmap(nullptr, MemoryWindow::kSizeBytes, PROT_READ | PROT_WRITE, MAP_SHARED,
                              fd, kBase);
        ::close(fd);
        if (mapped == MAP_FAILED)
            throw std::runtime_error("cannot map " + path);
        words_ = static_cast<volatile std::uint32_t*>(mapped);
        words_[0] = 2;
        words_[1] = kWordsPerPage;
        words_[2] = kPage;
        words_[3] = 0;
        thread_ = std::thread([this] { answer(); });
    }
    ~AnsweringFirmware() {
        done_ = true;
        thread_.join();
        ::munmap(const_cast<std::uint32_t*>(words_), MemoryWindow::kSizeBytes);
    }
    AnsweringFirmware(const AnsweringFirmware&) = delete;
    AnsweringFirmware& operator=(const AnsweringFirmware&) = delete;

  private:
    void answer() {
        const std::uint32_t page = kPage * kWordsPerPage;
        while (!done_) {
            // The bridge writes the request header last: once it is there, the request is whole.
            const std::uint32_t header = words_[page];
            if (header == 0) {
                std::this_thread::yield();
                continue;
            }
            words_[page] = 0;
            words_[page + 4] = (header & 0xFFFFu) + 1;
            std::atomic_thread_fence(std::memory_order_seq_cst);
            words_[3] = words_[3] + 1;
        }
    }

    volatile std::uint32_t* words_ = nullptr;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

TEST(ConnectionMemory, AnIdleConnectionKeepsNoLargeRequestsStorage) {
    testsupport::TempDir dir;
    const std::string path = dir.file("mem");
    testsupport::makeSparseFile(path, kBase + MemoryWindow::kSizeBytes);
    AnsweringFirmware firmware(path);
    const int port = testsupport::freeTcpPort();
    TCPEchoServer server;
    server.configure(port, kBase, path);
    std::thread serving([&] { server.start(); });
    {
        testsupport::FrameClient client;
        ASSERT_TRUE(client.connect(port));
        // A reply to a small request means the connection is set up and idle again.
        const auto exchange = [&](std::size_t words) {
            EXPECT_TRUE(client.sendFrame(Words(words, 0x5A)));
            const auto reply = client.receiveFrame(10s);
            return reply ? reply->size() : 0;
        };
        ASSERT_EQ(exchange(2), 2u);
        const std::size_t idle = allocatedBytes();
        for (std::size_t words : {kKeptWords + 1, std::size_t{20000}, std::size_t{32000}}) {
            SCOPED_TRACE(words);
            ASSERT_EQ(exchange(words), words);
            // The next request does not need the large request's buffers: they go once its reply
            // is sent, which the client sees a moment after the reply.
            ASSERT_EQ(exchange(2), 2u);
            std::size_t held = 0;
            EXPECT_TRUE(testsupport::eventually(
                [&] {
                    const std::size_t now = allocatedBytes();
                    held = now > idle ? now - idle : 0;
                    return held < kKeptWords;
                },
                5s))
                << held << " bytes still allocated after a request of " << words << " words";
        }
    }
    server.stop();
    serving.join();
}

}  // namespace

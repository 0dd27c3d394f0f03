#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MemoryWindow.h"
#include "TCPEchoServer.h"
#include "TestSupport.h"
#include "TraceLog.h"

namespace {

using Words = std::vector<std::uint32_t>;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using namespace std::chrono_literals;

// mmap needs an offset that is a multiple of the page size, which 4096 is on systems with 4 KiB
// pages. Not being zero, it also gives away code that ignores the base.
constexpr std::uint64_t kBase = 0x1000;

// The newline at the very end adds no element, but an empty line does: "a\n\n" gives "a" and "".
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The fill of padded fields is a blank until the process's first byte dump and '0' from then
// on (TraceFill holds that rule, in a process of its own). Tests here may run after a dump or
// before one, so each that compares padded text starts from the zeros a tracing bridge writes.
void padWithZeros() {
    TraceLog::fillWithZeros();
}

// A memory file whose status block the test sets; `words` maps the window for the test's side.
class MemoryFile {
  public:
    explicit MemoryFile(const Words& status) : path(dir.file("mem")) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
        // The file must reach the end of the window, since touching a mapped page beyond the end
        // of the file raises SIGBUS. The new space reads as zeros.
        EXPECT_EQ(::ftruncate(fd, kBase + MemoryWindow::kSizeBytes), 0);
        // MAP_SHARED carries stores to the other mapping of the file; a private one would hide
        // them. The mapping outlives the descriptor.
        void* mapped = ::mmap(nullptr, MemoryWindow::kSizeBytes, PROT_READ | PROT_WRITE, MAP_SHARED,
                              fd, kBase);
        ::close(fd);
        words = static_cast<volatile std::uint32_t*>(mapped);
        // The order is the one the trace prints: pages, words per page, next page, replies. Words
        // after these stay zero.
        for (std::size_t i = 0; i < status.size(); ++i)
            words[i] = status[i];
    }
    ~MemoryFile() { ::munmap(const_cast<std::uint32_t*>(words), MemoryWindow::kSizeBytes); }

    // Must stay above `path`: members are initialised in declaration order, and `path` is made
    // from `dir`.
    testsupport::TempDir dir;
    std::string path;
    volatile std::uint32_t* words = nullptr;
};

TEST(TraceDumps, BytesFourToALineEndingInABlank) {
    const TCPEchoServer server;
    // A newline follows each full group of four bytes, and one more ends the dump. So 4 bytes
    // leave an empty line at the end, while with 5 bytes the last newline only ends the short line
    // "80 ". The explicit length 12 is needed because the text begins with a zero byte, where a
    // plain literal would stop.
    const struct {
        std::string bytes;
        std::string text;
    } cases[] = {
        {std::string(4, '\0'), "Buffer 4 bytes:\n00 00 00 00 \n\n"},
        {std::string("\0\0\0\x08\x44\x33\x22\x11\x88\x77\x66\x55", 12),
         "Buffer 12 bytes:\n00 00 00 08 \n44 33 22 11 \n88 77 66 55 \n\n"},
        {"\x0a\xff\x01\x02\x80", "Buffer 5 bytes:\n0a ff 01 02 \n80 \n"},
        {"", "Buffer 0 bytes:\n\n"},
    };
    for (const auto& c : cases) {
        CaptureStdout();
        server.dumpBytes(c.bytes);
        EXPECT_EQ(GetCapturedStdout(), c.text);
    }
}

TEST(TraceDumps, WordsOneToALineInSixteenCharacters) {
    const TCPEchoServer server;
    padWithZeros();
    CaptureStdout();
    server.dumpWords({0x1f, 0xdeadbeef});
    EXPECT_EQ(GetCapturedStdout(), "Buffer 8 bytes:\n000000000000001f\n00000000deadbeef\n\n");
    CaptureStdout();
    server.dumpWords({});
    EXPECT_EQ(GetCapturedStdout(), "Buffer 0 bytes:\n\n");
}

TEST(TraceWindow, EveryWordMovedGetsItsLineZeroPaddingIncluded) {
    MemoryFile memory({2, 4096, 1, 0x1f});
    MemoryWindow window(kBase, memory.path);
    window.verbose = true;
    Words words;
    padWithZeros();
    CaptureStdout();
    // One word goes in and four lines come out: the write is filled up with zeros to four words,
    // and the trace shows the filling too. The read is not rounded and gives one line.
    window.write32(8, {0xabcdef12});
    window.read32(3, 1, words);
    EXPECT_EQ(GetCapturedStdout(),
              "W32:abcdef12\nW32:00000000\nW32:00000000\nW32:00000000\nR32:0000001f\n");
}

TEST(TraceConcurrency, LinesFromManyThreadsComeOutWhole) {
    MemoryFile memory({2, 4096, 1, 0x1f});
    MemoryWindow window(kBase, memory.path);
    window.verbose = true;
    const TCPEchoServer server;
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    padWithZeros();
    CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread needs its own result vector; the window and the server are shared on
            // purpose.
            Words words;
            for (int i = 0; i < kRounds; ++i) {
                TraceLog::writeLine("Time:" + std::to_string(t * 100000 + i) +
                                    " ns Waiting, Delay: 1 Loops: " + std::to_string(i));
                window.read32(3, 1, words);
                server.dumpWords({0x1f});
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    const auto lines = linesOf(GetCapturedStdout());

    const std::regex timing("Time:[0-9]+ ns Waiting, Delay: 1 Loops: [0-9]+");
    const std::string r32 = "R32:0000001f";
    const std::string word = "000000000000001f";
    int timingLines = 0, r32Lines = 0, dumps = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (std::regex_match(lines[i], timing)) {
            ++timingLines;
        } else if (lines[i] == r32) {
            ++r32Lines;
        } else if (lines[i] == "Buffer 4 bytes:") {
            // A dump of one word is three lines that must stay together: heading, word, empty
            // line. Text from another thread between them fails here, and the skip below moves
            // past the two lines already checked.
            ASSERT_LT(i + 2, lines.size());
            EXPECT_EQ(lines[i + 1], word);
            EXPECT_EQ(lines[i + 2], "");
            ++dumps;
            i += 2;
        } else {
            ADD_FAILURE() << "broken line " << i << ": '" << lines[i] << "'";
        }
    }
    // Each kind must appear 8 * 200 = 1600 times; matching the lines alone would not notice lost
    // ones.
    EXPECT_EQ(timingLines, kThreads * kRounds);
    EXPECT_EQ(r32Lines, kThreads * kRounds);
    EXPECT_EQ(dumps, kThreads * kRounds);
}

// Plays the firmware for one request: waits for the request header at page 1 (4096 words), then
// answers with two words and moves the reply counter.
void answerOneRequest(volatile std::uint32_t* words, std::atomic<bool>& done) {
    const std::uint32_t page = 4096;
    while (!done && words[page] == 0)
        std::this_thread::yield();
    if (done)
        return;
    // The counter moves last because the server takes its change as the sign that the reply is
    // there. The fence keeps the reply's stores ahead of it.
    words[page + 5] = 0x11223344;
    words[page + 6] = 0x55667788;
    words[page + 4] = 0x00010001;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    words[3] = words[3] + 1;
}

TEST(TraceTransaction, VerboseServerTracesEveryStepOfATransaction) {
    MemoryFile memory({2, 4096, 1, 9});
    const int port = testsupport::freeTcpPort();
    auto server = std::make_unique<TCPEchoServer>();
    server->verbose = true;
    server->configure(port, kBase, memory.path);
    std::atomic<bool> done{false};
    std::thread firmware(answerOneRequest, memory.words, std::ref(done));

    padWithZeros();
    CaptureStdout();
    std::thread serving([&] { server->start(); });
    testsupport::FrameClient client;
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.sendFrame({0xabc, 0x1f}));
    const auto reply = client.receiveFrame();
    // The client thread traces the rest of the transaction after the send, before it reads on:
    // once it has seen the close and ended, which the server's destruction waits for, the trace
    // is whole.
    client.close();
    server->stop();
    serving.join();
    server.reset();
    // Frees the firmware thread if no request ever reached the page; otherwise the join would wait
    // forever.
    done = true;
    firmware.join();
    const std::string out = GetCapturedStdout();

    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, (Words{0x11223344, 0x55667788}));
    // A regular expression, because the client's port and the times vary. The padding still adds
    // up to 16 characters: 13 zeros and "abc". In the reply dump the length 8 has its high byte
    // first, while the words have their low byte first: 0x11223344 shows as 44 33 22 11.
    const std::string expected =
        "Server is listening on port " + std::to_string(port) +
        "\n"
        "Memory window: 524288 bytes at 0x1000 of " +
        memory.path +
        "\n"
        "Number of Pages:   2\nWords per Page:    4096\nNext Page Intex:   1\nNumber of Replies: "
        "9\n"
        "Client connected: 127\\.0\\.0\\.1:[0-9]+\n"
        "Content of received packet is: \nBuffer 8 bytes:\n0{13}abc\n0{14}1f\n\n"
        "Number of Pages:   2\nWords per Page:    4096\nNext Page Intex:   1\nNumber of Replies: "
        "9\n"
        "Old Replies: 9 new Replies: 10 after : [0-9]+ms\n"
        "Returning packet with content: \nBuffer 12 bytes:\n00 00 00 08 \n44 33 22 11 \n88 77 66 "
        "55 \n\n"
        "Time:[0-9]+ ns Waiting, Delay: 1 Loops: [0-9]+\n"
        "Replies:10 startedWith: 9\n";
    // regex_match has to cover the whole output, so an extra or missing line fails as well.
    EXPECT_TRUE(std::regex_match(out, std::regex(expected))) << out;
    EXPECT_EQ(memory.words[4096], 0x00010001u) << "request header at the page base";
}

// Reads exactly n bytes from descriptor, waiting up to 10 s for each piece.
bool readBytes(int descriptor, std::size_t n) {
    std::vector<char> bytes(n);
    for (std::size_t got = 0; got < n;) {
        pollfd readable{descriptor, POLLIN, 0};
        if (::poll(&readable, 1, 10000) != 1)
            return false;
        const ssize_t read = ::recv(descriptor, bytes.data() + got, n - got, 0);
        if (read <= 0)
            return false;
        got += static_cast<std::size_t>(read);
    }
    return true;
}

// A client thread can still be serving when the server releases its window: after a stop whose
// wait for the client threads gave up, or on a connection that the server was not told of. Its
// trace after the transaction must then leave the window alone: it writes the timing line, but
// no counter line, since there is no counter to read.
TEST(TraceTransaction, AThreadStillServingWhenTheWindowGoesReadsNoStatusForItsTrace) {
    constexpr std::uint32_t kPage = 4096;
    constexpr std::uint32_t kReplyWords = 4000;
    MemoryFile memory({2, kPage, 1, 9});
    const int port = testsupport::freeTcpPort();
    // Its storage outlives it, as that of a server of static duration does: a client thread that
    // is still running reads the server's flags after the server has gone.
    std::optional<TCPEchoServer> server;
    server.emplace();
    server->verbose = true;
    server->configure(port, kBase, memory.path);
    padWithZeros();
    CaptureStdout();
    // start maps the window, which stays mapped after the stop. The server serves once its
    // accept loop has counted the probe's connection (and the count orders the stop after it).
    std::thread serving([&] { server->start(); });
    {
        testsupport::FrameClient probe;
        EXPECT_TRUE(probe.connect(port));
        EXPECT_TRUE(testsupport::eventually(
            [&] { return server->statistics().openConnections.load() == 1; }, 10000ms));
    }
    server->stop();
    serving.join();

    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    // Small, so that the reply's send waits for the test to read it.
    const int small = 4096;
    ::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::thread client([&] { server->handleClient(ends[0]); });
    const std::string frame = testsupport::encodeFrame({0x1});
    EXPECT_EQ(::send(ends[1], frame.data(), frame.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(frame.size()));
    EXPECT_TRUE(testsupport::eventually([&] { return memory.words[kPage] != 0; }, 10000ms));
    for (std::uint32_t i = 0; i < kReplyWords; ++i)
        memory.words[kPage + 5 + i] = i;
    memory.words[kPage + 4] = kReplyWords;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    memory.words[3] = 10;
    // The reply's count has come: its send is under way, and waits for the rest to be read.
    EXPECT_TRUE(readBytes(ends[1], 4));
    server.reset();
    EXPECT_TRUE(readBytes(ends[1], 4 * kReplyWords));
    ::close(ends[1]);
    client.join();
    const std::string out = GetCapturedStdout();

    EXPECT_TRUE(std::regex_search(out, std::regex("\nTime:[0-9]+ ns Waiting, Delay: 0 Loops: "
                                                  "[0-9]+\n$")))
        << out.substr(out.size() > 400 ? out.size() - 400 : 0);
    EXPECT_EQ(out.find("\nReplies:"), std::string::npos);
}

}  // namespace

// The baseline must be a faithful framed echo, or the ratios it yields mean nothing: every frame
// comes back byte for byte, on every connection at once, and stopping it frees its clients.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "FrameEchoServer.h"
#include "TestSupport.h"

namespace mbxbench {
namespace {

using testsupport::FrameClient;
using testsupport::milliseconds;
using testsupport::Words;

// Words depend on both seed and position, so a swapped, shifted or repeated word, or a frame from
// another request, shows in the comparison. The unsigned products wrap around by definition.
Words pattern(std::size_t n, std::uint32_t seed) {
    Words w(n);
    for (std::size_t i = 0; i < n; ++i)
        w[i] = seed * 2654435761u + static_cast<std::uint32_t>(i) * 40503u;
    return w;
}

class FrameEchoServerSizes : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FrameEchoServerSizes, EchoesTheFrameUnchanged) {
    // Port 0 asks the system for a free port, and server.port() tells which one it became.
    FrameEchoServer server("127.0.0.1", 0);
    FrameClient client;
    ASSERT_TRUE(client.connect(server.port()));
    const Words request = pattern(GetParam(), 3);
    ASSERT_TRUE(client.sendFrame(request));
    const auto reply = client.receiveFrame(milliseconds(5000));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, request);
}

// The sizes include both limits: 0 is a frame with a count and no body, 65536 words are the 262144
// bytes that a frame may have at most.
INSTANTIATE_TEST_SUITE_P(Words, FrameEchoServerSizes, ::testing::Values(0, 1, 2, 350, 2000, 65536));

TEST(FrameEchoServer, HoldsEveryReplyAtLeastTheHoldTime) {
    FrameEchoServer server("127.0.0.1", 0, std::chrono::microseconds(20000));
    FrameClient client;
    ASSERT_TRUE(client.connect(server.port()));
    for (std::uint32_t i = 0; i < 3; ++i) {
        const Words request = pattern(350, i);
        // The clock starts before the send, so the measured time includes the whole hold of 20000
        // microseconds, or 20 ms. Just the lower bound is tested, since a busy machine may add any
        // delay.
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(client.sendFrame(request));
        const auto reply = client.receiveFrame(milliseconds(5000));
        EXPECT_GE(std::chrono::steady_clock::now() - sent, milliseconds(20));
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(*reply, request);
    }
}

TEST(FrameEchoServer, KeepsOrderOfPipelinedFrames) {
    FrameEchoServer server("127.0.0.1", 0);
    FrameClient client;
    ASSERT_TRUE(client.connect(server.port()));
    // All 16 frames go out as one block, so their borders need not match what the server gets from
    // a single read. Sizes grow from 1 to 1 + 15 * 37 = 556 words, which makes every frame
    // distinct in length as well as content; a reordered reply cannot pass.
    std::string burst;
    for (std::uint32_t i = 0; i < 16; ++i)
        burst += testsupport::encodeFrame(pattern(1 + i * 37, i));
    ASSERT_TRUE(client.sendBytes(burst));
    for (std::uint32_t i = 0; i < 16; ++i) {
        const auto reply = client.receiveFrame(milliseconds(5000));
        ASSERT_TRUE(reply.has_value()) << "reply " << i;
        EXPECT_EQ(*reply, pattern(1 + i * 37, i)) << "reply " << i;
    }
}

TEST(FrameEchoServer, ServesConnectionsConcurrently) {
    FrameEchoServer server("127.0.0.1", 0);
    // The first connection stays open and idle: a server that served one connection at a time
    // would never answer the second.
    FrameClient idle;
    ASSERT_TRUE(idle.connect(server.port()));
    // The round trip makes sure that this connection has been accepted and served before the
    // second one is opened.
    ASSERT_TRUE(idle.sendFrame(pattern(4, 1)));
    ASSERT_TRUE(idle.receiveFrame(milliseconds(5000)).has_value());
    FrameClient busy;
    ASSERT_TRUE(busy.connect(server.port()));
    ASSERT_TRUE(busy.sendFrame(pattern(8, 2)));
    const auto reply = busy.receiveFrame(milliseconds(5000));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, pattern(8, 2));
}

TEST(FrameEchoServer, ClosesAConnectionThatAnnouncesAnOversizedFrame) {
    FrameEchoServer server("127.0.0.1", 0);
    FrameClient client;
    ASSERT_TRUE(client.connect(server.port()));
    // 262148 bytes are one word above the limit. Nothing but the count is sent, so the server has
    // to decide on it alone and not wait for the body.
    ASSERT_TRUE(client.sendBytes(testsupport::bigEndianCount(262148)));
    EXPECT_TRUE(client.waitClosed(milliseconds(5000)));
}

TEST(FrameEchoServer, StopReleasesConnectedClients) {
    FrameEchoServer server("127.0.0.1", 0);
    FrameClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(client.sendFrame(pattern(2, 1)));
    ASSERT_TRUE(client.receiveFrame(milliseconds(5000)).has_value());
    // Stopping runs on its own thread so that the test can watch the client being released
    // meanwhile; the join then shows that stop returns. The earlier echo ensures that the
    // connection was really being served.
    std::thread stopper([&] { server.stop(); });
    EXPECT_TRUE(client.waitClosed(milliseconds(5000)));
    stopper.join();
    FrameClient late;
    // The listening socket must be gone as well: a new client gets no connection.
    EXPECT_FALSE(late.connect(server.port(), milliseconds(100)));
}

TEST(FrameEchoServer, RefusesAnAddressThatIsNotIpv4) {
    // The constructor itself must report the failure, with the address and port as they were asked
    // for, so the 0 stays in the message.
    try {
        FrameEchoServer server("not-an-address", 0);
        FAIL() << "constructed";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Could not listen on not-an-address:0"),
                  std::string::npos)
            << e.what();
    }
}

}  // namespace
}  // namespace mbxbench

/*
 * Runs TCPSocket on real kernel descriptors and checks its results, its exception texts and what
 * it does to the descriptor it holds. The fixture gives one end of a local socket pair to the
 * TCPSocket and works the other end raw, so those tests need no port. Listening tests start from a
 * default TCPSocket and go through create, setReuseAddress, setAddress, bindSocket and
 * listenSocket, in that order and as far as each test needs. Where one side has to block, the
 * other side runs on a second thread, joined before the test ends.
 */
#include "TCPSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;

// F_GETFD reads only the descriptor's flags, so the probe leaves the socket untouched. It tells
// that the number is in use, not which file it refers to.
bool isOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

// Only std::runtime_error is turned into text; another type escapes and fails the test. The
// fallback matches no expected message, so an action that does not throw shows up as a mismatch.
std::string messageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "(nothing thrown)";
}

// A connected pair: `socket` is the TCPSocket under test, `peer` the raw other end.
class SocketPairTest : public ::testing::Test {
  protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // TearDown closes only `peer`; fds[0] is left to the TCPSocket from here on.
        socket = std::make_unique<TCPSocket>(fds[0]);
        peer = fds[1];
    }
    void TearDown() override {
        if (peer >= 0)
            ::close(peer);
    }
    void peerWrites(const std::string& bytes) {
        ASSERT_EQ(::write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void closePeer() {
        ::close(peer);
        // Keeps TearDown from closing the number again, when it might already belong to another
        // descriptor.
        peer = -1;
    }

    std::unique_ptr<TCPSocket> socket;
    int peer = -1;
};

TEST_F(SocketPairTest, ReceiveExactGathersBytesThatArriveInSeveralSegments) {
    std::thread writer([this] {
        peerWrites("abc");
        // The pauses make it likely that the reader finds 3, then 2, then 3 bytes, so a receive
        // that stopped after one read would return "abc" instead of all 8.
        std::this_thread::sleep_for(30ms);
        peerWrites("de");
        std::this_thread::sleep_for(30ms);
        peerWrites("fgh");
    });
    EXPECT_EQ(socket->receiveExact(8), "abcdefgh");
    writer.join();
}

// What a receive reports, by where the stream stands: each read in turn on a fresh connection.
TEST(TCPSocketReceive, AnEndIsReportedByWhereItHappens) {
    const struct {
        const char* name;
        std::string peerWrites;
        bool peerCloses;
        std::vector<std::pair<std::uint64_t, std::string>> readsAndMessages;
    } cases[] = {
        {"the peer closes after 5 of 8 bytes, then nothing is left",
         "12345",
         true,
         {{8, "Fewer bytes than expected"}, {4, "The connection has been closed by the peer."}}},
        // A frame reader that asks for no byte has lost its way: it is told at once, with the
        // peer still there, instead of reading on.
        {"nothing asked for", "", false, {{0, "The connection has been closed by the peer."}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        TCPSocket socket(fds[0]);
        TCPSocket peer(fds[1]);
        peer.sendAll(c.peerWrites);
        if (c.peerCloses)
            peer.closeSocket();
        // Order matters: the read of 8 uses up the 5 bytes before it fails, so the read of 4 finds
        // none. The other way round, the read of 4 would succeed.
        for (const auto& [bytes, message] : c.readsAndMessages) {
            EXPECT_EQ(messageOf([&] { socket.receiveExact(bytes); }), message) << bytes;
        }
    }
}

TEST_F(SocketPairTest, SendToAVanishedPeerRaisesInsteadOfKillingTheProcess) {
    closePeer();
    // A write to a closed stream raises SIGPIPE by default, which would end the test run. The
    // expected text is the system's message for EPIPE.
    EXPECT_EQ(messageOf([&] { socket->sendAll("hello"); }), "Failed to send data: Broken pipe");
}

TEST_F(SocketPairTest, SendAllDeliversMoreThanOneSocketBufferAndEmptyStrings) {
    const std::string big(1 << 20, 'x');
    std::string received;
    // The reader has to run alongside: once the socket buffer is full, a blocking send of 1 MiB
    // waits until someone drains it.
    std::thread reader([&] {
        char buffer[65536];
        while (received.size() < big.size()) {
            ssize_t n = ::read(peer, buffer, sizeof buffer);
            if (n <= 0)
                break;
            received.append(buffer, static_cast<std::size_t>(n));
        }
    });
    EXPECT_NO_THROW(socket->sendAll(""));
    EXPECT_NO_THROW(socket->sendAll(big));
    reader.join();
    EXPECT_EQ(received.size(), big.size());
}

TEST_F(SocketPairTest, CloseTwiceClosesOnceAndNeverAReusedDescriptor) {
    const int fd = socket->getDescriptor();
    socket->closeSocket();
    EXPECT_EQ(socket->getDescriptor(), -1);
    EXPECT_FALSE(isOpen(fd));
    const int reused = ::dup(peer);  // most likely gets fd's number back
    // The object must act on its -1 here. Had it kept the old number, this call would close
    // `reused`.
    socket->closeSocket();
    EXPECT_TRUE(isOpen(reused));
    ::close(reused);
}

TEST(TCPSocketClose, DescriptorZeroIsAValidDescriptorAndIsClosed) {
    const int savedStdin = ::dup(0);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ASSERT_EQ(::dup2(fds[0], 0), 0);
    ::close(fds[0]);
    {
        // A check such as fd > 0 would leave this one open. The block ends the object's life
        // before standard input is put back on number 0.
        TCPSocket socket(0);
        socket.closeSocket();
        EXPECT_FALSE(isOpen(0));
        EXPECT_EQ(socket.getDescriptor(), -1);
    }
    ::dup2(savedStdin, 0);
    ::close(savedStdin);
    ::close(fds[1]);
}

TEST(TCPSocketAddress, AddressesAreStoredInNetworkOrderOrRefused) {
    TCPSocket socket;
    socket.setAddress("", 80);
    sockaddr_in address = socket.getAddress();
    EXPECT_EQ(address.sin_family, AF_INET);
    // Read byte by byte, the check does not depend on the host's byte order: 80 is 0x0050, high
    // byte first.
    const auto* port = reinterpret_cast<const unsigned char*>(&address.sin_port);
    EXPECT_EQ(port[0], 0x00);
    EXPECT_EQ(port[1], 0x50);
    EXPECT_EQ(address.sin_addr.s_addr, 0u);

    socket.setAddress("127.0.0.1", 0x10000 + 80);  // only the low 16 bits count
    address = socket.getAddress();
    const auto* ip = reinterpret_cast<const unsigned char*>(&address.sin_addr);
    EXPECT_EQ((std::vector<int>{ip[0], ip[1], ip[2], ip[3]}), (std::vector<int>{127, 0, 0, 1}));
    EXPECT_EQ(ntohs(address.sin_port), 80);

    // A name is not resolved, 256 does not fit in a byte, and "1.2.3" lacks a part, although
    // inet_aton would take it as 1.2.0.3.
    for (const char* bad : {"localhost", "256.0.0.1", "1.2.3"}) {
        EXPECT_EQ(messageOf([&] { socket.setAddress(bad, 80); }),
                  "Invalid address/Address not supported.")
            << bad;
    }
}

// The listening sockets here bind test ports as the bridge binds, with SO_REUSEADDR: a free test
// port may still have connections of an earlier test in TIME_WAIT, which refuse a bind without it.
TEST(TCPSocketListen, SecondCreateIsRefusedAndTheFirstSocketStaysUsable) {
    TCPSocket server;
    server.create();
    const int fd = server.getDescriptor();
    EXPECT_EQ(messageOf([&] { server.create(); }), "Socket already created");
    EXPECT_EQ(server.getDescriptor(), fd);
    server.setReuseAddress();
    server.setAddress("127.0.0.1", testsupport::freeTcpPort());
    EXPECT_NO_THROW(server.bindSocket());
}

TEST(TCPSocketListen, BindingAHeldPortFailsWithThePlatformsText) {
    const int port = testsupport::freeTcpPort();
    TCPSocket holder;
    holder.create();
    holder.setReuseAddress();
    holder.setAddress("", port);
    holder.bindSocket();
    // Listening is what makes the port held: on Linux, two sockets with SO_REUSEADDR can both bind
    // a port while neither listens.
    holder.listenSocket(1);

    TCPSocket second;
    second.create();
    second.setReuseAddress();
    second.setAddress("", port);
    EXPECT_EQ(messageOf([&] { second.bindSocket(); }),
              "Failed to bind socket: Address already in use");
}

TEST(TCPSocketListen, AcceptedClientIsDescribedByItsAddressAndPort) {
    const int port = testsupport::freeTcpPort();
    TCPSocket server;
    server.create();
    server.setReuseAddress();
    server.setAddress("", port);
    server.bindSocket();
    server.listenSocket(SOMAXCONN);

    testsupport::FrameClient client;
    // The kernel completes the connection from the listen backlog, so connecting before
    // acceptClient does not deadlock this single thread.
    ASSERT_TRUE(client.connect(port));
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&local), &length);

    ClientInfo info = server.acceptClient();
    TCPSocket connection(info.descriptor);
    EXPECT_EQ(info.ip, "127.0.0.1");
    EXPECT_EQ(info.port, ntohs(local.sin_port));
    EXPECT_NO_THROW(connection.setNoDelay());
}

TEST(TCPSocketListen, ShutdownWakesABlockedAccept) {
    TCPSocket server;
    server.create();
    server.setReuseAddress();
    server.setAddress("127.0.0.1", testsupport::freeTcpPort());
    server.bindSocket();
    server.listenSocket(1);
    std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        // Shutdown comes first because on Linux closing a descriptor does not wake a thread
        // already blocked in accept on it.
        server.shutdownSocket();
        server.closeSocket();
    });
    EXPECT_THROW(server.acceptClient(), std::runtime_error);
    stopper.join();
}

}  // namespace

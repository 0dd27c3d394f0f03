// The relay between UDP clients and a UDP target: every datagram gets its fate from the seed, the
// same one for the same datagram of the same way; the shares each way are counted, and what the
// counts say is exactly what arrives at either end; each client is an endpoint of its own at the
// target, and answers go back to the client they are for.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

#include "FileDescriptor.h"
#include "RelayFates.h"
#include "UdpRelay.h"

namespace mbxbench {
namespace {

using std::chrono::milliseconds;

// Bounds every wait below. A wait ends as soon as its condition holds, so the full 10 s pass only
// in a test that is failing anyway.
const milliseconds kWait(10000);

// A UDP echo on loopback that notes each datagram's first word and source port, in order.
class EchoTarget {
  public:
    // The number is kept as its four bytes came, with no change of byte order, since client and
    // target share the host. The port is converted to host order, so that it compares with
    // Client::localPort().
    struct Seen {
        std::uint32_t number;
        std::uint16_t port;
    };

    EchoTarget() {
        socket_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        int ends[2];
        // The order counts: the port in address is 0, so bind picks a free one, and getsockname
        // then writes the chosen port back into address, where port_ is read from. The first step
        // to fail ends the chain.
        if (!socket_.valid() ||
            ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            ::pipe2(ends, O_CLOEXEC) != 0) {
            throw std::runtime_error("EchoTarget: cannot listen");
        }
        // Asks for 4 MiB, so that a burst waits in the socket while the thread is held up. The
        // kernel may grant less, and the result is not checked, which is one reason why cross()
        // sends in short bursts.
        const int bytes = 4 << 20;
        ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        port_ = ntohs(address.sin_port);
        wakeRead_.reset(ends[0]);
        wakeWrite_.reset(ends[1]);
        // Started last, because serve() uses the socket and the pipe without a lock and they must
        // be in place before it runs.
        thread_ = std::thread(&EchoTarget::serve, this);
    }

    // The byte makes the pipe readable, which ends the poll loop in serve(). The join must come
    // before the members go, since the thread uses them to its last step and destroying a joinable
    // std::thread ends the program.
    ~EchoTarget() {
        const char wake = 0;
        (void)!::write(wakeWrite_.get(), &wake, 1);
        thread_.join();
    }

    int port() const { return port_; }

    // Returns a copy made under the lock, so that a caller can walk through it while the thread
    // goes on adding.
    std::vector<Seen> seen() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

    // True once at least count datagrams are noted, at once if they already are; false after
    // kWait. More than count also passes, so a test that wants an exact number must compare the
    // size itself.
    bool waitForCount(std::size_t count) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kWait, [&] { return seen_.size() >= count; });
    }

  private:
    void serve() {
        pollfd ready[2] = {{wakeRead_.get(), POLLIN, 0}, {socket_.get(), POLLIN, 0}};
        // Polls without a time limit; the wake-up pipe is looked at first, so once it is readable
        // the loop ends even if datagrams are still waiting.
        while (::poll(ready, 2, -1) > 0 && ready[0].revents == 0) {
            std::uint32_t word = 0;
            sockaddr_in from{};
            socklen_t length = sizeof from;
            // MSG_DONTWAIT keeps the thread from blocking here, where the wake-up pipe could not
            // reach it, if poll reported a datagram that then cannot be read. A datagram longer
            // than four bytes is cut to its first word.
            const ssize_t n = ::recvfrom(socket_.get(), &word, sizeof word, MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &length);
            if (n != sizeof word)
                continue;
            {
                // Noted before the echo goes out, so a test that has received an echo finds its
                // datagram in seen() without waiting. The lock is released before the notify and
                // the send.
                std::lock_guard<std::mutex> lock(mutex_);
                seen_.push_back({word, ntohs(from.sin_port)});
            }
            changed_.notify_all();
            ::sendto(socket_.get(), &word, sizeof word, 0, reinterpret_cast<sockaddr*>(&from),
                     length);
        }
    }

    FileDescriptor socket_;
    int port_ = 0;
    FileDescriptor wakeRead_;
    FileDescriptor wakeWrite_;
    // Guards seen_ alone; the descriptors and the port do not change while the thread runs.
    // Mutable, as is changed_, so that the const readers can lock and wait.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Seen> seen_;
    std::thread thread_;
};

// A client socket of the test's own toward the relay.
class Client {
  public:
    // Connecting a UDP socket sends nothing: it fixes the peer, so that send() needs no address
    // and only datagrams from the relay's port are received. It also gives the socket the local
    // port that localPort() reports.
    explicit Client(int port) {
        socket_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        if (!socket_.valid() ||
            ::connect(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("Client: cannot connect");
        const int bytes = 4 << 20;
        ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }

    std::uint16_t localPort() const {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }

    // A failed ASSERT leaves only this function: the test is marked as failed, but the caller goes
    // on.
    void send(std::uint32_t number) const {
        ASSERT_EQ(::send(socket_.get(), &number, sizeof number, 0), 4);
    }

    // Receives until count numbers have come (or the wait ends); returns all received.
    std::vector<std::uint32_t> receive(std::size_t count) const {
        std::vector<std::uint32_t> numbers;
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        // Waits in slices of 100 ms so that the deadline is looked at between them. Each slice
        // takes all that is waiting, so the result can hold more than count, and it holds fewer
        // when time runs out. A count of 0 returns at once.
        while (numbers.size() < count && std::chrono::steady_clock::now() < deadline)
            receiveWaiting(numbers, 100);
        return numbers;
    }

    // Appends what is waiting, after at most waitMs for the first of it.
    void receiveWaiting(std::vector<std::uint32_t>& numbers, int waitMs = 0) const {
        pollfd ready{socket_.get(), POLLIN, 0};
        if (::poll(&ready, 1, waitMs) <= 0)
            return;
        std::uint32_t number = 0;
        // Drains the queue until recv finds nothing more, which MSG_DONTWAIT turns into -1 instead
        // of a wait.
        while (::recv(socket_.get(), &number, sizeof number, MSG_DONTWAIT) == sizeof number)
            numbers.push_back(number);
    }

  private:
    FileDescriptor socket_;
};

// For conditions that nothing signals, such as the relay's counts: asks every 2 ms until done()
// holds or kWait is over. done() is called at least once.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(milliseconds(2));
    }
    return true;
}

// Builds a new generator for each call, so two calls with the same arguments both start at the
// first draw.
std::vector<Fate> draw(const RelayShares& shares, std::uint64_t seed, std::size_t n) {
    RelayFates fates(shares, seed);
    std::vector<Fate> drawn;
    for (std::size_t i = 0; i < n; ++i)
        drawn.push_back(fates.next());
    return drawn;
}

TEST(RelayFates, TheSameSeedGivesTheSameFatesAndAnotherOthers) {
    const RelayShares shares{10, 10, 10};
    EXPECT_EQ(draw(shares, 7, 1000), draw(shares, 7, 1000));
    EXPECT_NE(draw(shares, 7, 1000), draw(shares, 8, 1000));
}

class RelayShareCounts : public ::testing::TestWithParam<RelayShares> {};

// 100,000 draws: each fate within a tenth of its share (or exactly none, or all).
TEST_P(RelayShareCounts, FollowTheShares) {
    const RelayShares& s = GetParam();
    const std::size_t n = 100000;
    // Indexed by the value of the Fate, so the order here and in expected is that of the
    // enumerators: pass, drop, duplicate, reorder.
    std::size_t counts[4] = {};
    for (const Fate fate : draw(s, 3, n))
        ++counts[static_cast<int>(fate)];
    const double pass = 100 - s.drop - s.duplicate - s.reorder;
    const double expected[4] = {pass, s.drop, s.duplicate, s.reorder};
    for (int fate = 0; fate < 4; ++fate) {
        const double share = 100.0 * static_cast<double>(counts[fate]) / n;
        // The tolerance scales with the share: 12.5 % may be off by 1.25, and 0.5 % by 0.05, which
        // is 450 to 550 draws of the 100,000. An expected 0 leaves no tolerance, so a single such
        // draw fails.
        EXPECT_NEAR(share, expected[fate], expected[fate] / 10) << "fate " << fate;
    }
}

// No faults, each fault alone, all three together, everything dropped so that nothing may pass,
// and a share below one percent.
INSTANTIATE_TEST_SUITE_P(Shares, RelayShareCounts,
                         ::testing::Values(RelayShares{0, 0, 0}, RelayShares{5, 0, 0},
                                           RelayShares{0, 12.5, 0}, RelayShares{0, 0, 20},
                                           RelayShares{5, 5, 5}, RelayShares{100, 0, 0},
                                           RelayShares{0.5, 0, 0}));

TEST(UdpRelay, WithoutSharesPassesEverythingInOrderAndSaysSo) {
    EchoTarget target;
    UdpRelay relay("127.0.0.1", 0, "127.0.0.1", target.port(), RelayShares{}, 1);
    Client client(relay.port());
    std::vector<std::uint32_t> back;
    // Each datagram goes out only after the echo of the one before is back, so a change of order
    // could only come from a fault. The ASSERT also guards one[0] against an empty result.
    for (std::uint32_t i = 0; i < 100; ++i) {
        client.send(i);
        const auto one = client.receive(1);
        ASSERT_EQ(one.size(), 1u) << "datagram " << i;
        back.push_back(one[0]);
    }
    std::vector<std::uint32_t> sent(100);
    std::iota(sent.begin(), sent.end(), 0u);
    EXPECT_EQ(back, sent);
    relay.stop();
    EXPECT_EQ(relay.summary(),
              "mailbox-bench: relay stopped; toward the target: 100 datagrams, 0 dropped, 0 "
              "duplicated, 0 reordered; toward the clients: 100 datagrams, 0 dropped, 0 "
              "duplicated, 0 reordered; 1 client endpoints\n");
}

// One run seen from both sides: what the relay counted each way, and the numbers that reached each
// end in order of arrival.
struct Crossing {
    UdpRelay::Counts toTarget;
    UdpRelay::Counts toClients;
    std::vector<std::uint32_t> atTarget;
    std::vector<std::uint32_t> atClient;
};

// How many datagrams leave the relay for those that came in: 100 with 10 dropped and 5 duplicated
// make 95. Reordered ones are not in the sum, since they go on once like any other, only later.
std::size_t forwarded(const UdpRelay::Counts& c) {
    return c.datagrams - c.dropped + c.duplicated;
}

// Sends count numbered datagrams through a relay with shares and seed, in bursts that no
// socket's buffer overflows on the way, and waits until everything that the counts say went on
// has arrived at both ends.
Crossing cross(const RelayShares& shares, std::uint64_t seed, std::uint32_t count) {
    constexpr std::uint32_t kBurst = 20;
    EchoTarget target;
    UdpRelay relay("127.0.0.1", 0, "127.0.0.1", target.port(), shares, seed);
    Client client(relay.port());
    Crossing c;
    for (std::uint32_t i = 0; i < count; ++i) {
        client.send(i);
        // Goes on sending until the burst is full or the last datagram is out, so a last burst of
        // fewer than 20 is waited for as well.
        if ((i + 1) % kBurst != 0 && i + 1 != count)
            continue;
        // The relay has taken the burst, and the target all it sent on but what it holds back.
        EXPECT_TRUE(eventually([&] { return relay.towardTarget().datagrams == i + 1; }));
        const UdpRelay::Counts sent = relay.towardTarget();
        // A lower bound, as reordered also counts held datagrams that have since gone on. With 20
        // taken, 2 dropped, 2 duplicated and 3 reordered, it waits for 17 of the 20 that will
        // arrive in the end.
        EXPECT_TRUE(target.waitForCount(forwarded(sent) - sent.reordered));
        // Empties the client's socket between bursts without waiting, so that echoes do not pile
        // up there; what is still under way is fetched after the loop.
        client.receiveWaiting(c.atClient);
    }
    c.toTarget = relay.towardTarget();
    // Now the held datagrams are included, so they have to go on although no later datagram
    // follows them.
    EXPECT_TRUE(target.waitForCount(forwarded(c.toTarget)));
    // The target echoes each datagram once, so the way back has seen everything when its count
    // equals what went on toward the target. Only then is its count final and fit to be read.
    EXPECT_TRUE(
        eventually([&] { return relay.towardClients().datagrams == forwarded(c.toTarget); }));
    c.toClients = relay.towardClients();
    const std::vector<std::uint32_t> rest =
        client.receive(forwarded(c.toClients) - c.atClient.size());
    c.atClient.insert(c.atClient.end(), rest.begin(), rest.end());
    relay.stop();
    for (const auto& seen : target.seen())
        c.atTarget.push_back(seen.number);
    EXPECT_EQ(c.atTarget.size(), forwarded(c.toTarget)) << "no more than the counts say";
    EXPECT_EQ(c.atClient.size(), forwarded(c.toClients));
    return c;
}

// Counts the places where a number is smaller than the one just before it: 0 1 3 2 4 gives 1. Two
// equal neighbours, as a duplicate makes, do not count.
std::size_t inversions(const std::vector<std::uint32_t>& numbers) {
    std::size_t count = 0;
    for (std::size_t i = 1; i < numbers.size(); ++i)
        count += numbers[i] < numbers[i - 1] ? 1 : 0;
    return count;
}

// Leaves the order of arrival out of a comparison but keeps how often each number came, which a
// plain set would lose.
std::multiset<std::uint32_t> asSet(const std::vector<std::uint32_t>& numbers) {
    return {numbers.begin(), numbers.end()};
}

TEST(UdpRelay, DropsDuplicatesAndReordersItsSharesEachWayReproduciblyBySeed) {
    const RelayShares shares{10, 10, 10};
    const Crossing first = cross(shares, 7, 400);
    for (const UdpRelay::Counts& way : {first.toTarget, first.toClients}) {
        EXPECT_GT(way.dropped, 0u);
        EXPECT_GT(way.duplicated, 0u);
        EXPECT_GT(way.reordered, 0u);
        // The three shares add up to 30 %, about 120 of 400 datagrams, so a limit of half leaves
        // ample room for chance.
        EXPECT_LT(way.dropped + way.duplicated + way.reordered, way.datagrams / 2);
    }
    EXPECT_GT(inversions(first.atTarget), 0u) << "held datagrams go after later ones";

    const Crossing again = cross(shares, 7, 400);
    // Only the way toward the target is compared between runs: there the numbers enter in the
    // order the client sent them, while the way back carries them in the order the target took
    // them, which reordering changes.
    EXPECT_EQ(asSet(again.atTarget), asSet(first.atTarget)) << "the same datagrams, each as often";
    EXPECT_EQ(again.toTarget.dropped, first.toTarget.dropped);
    EXPECT_EQ(again.toTarget.duplicated, first.toTarget.duplicated);
    EXPECT_EQ(again.toTarget.reordered, first.toTarget.reordered);

    const Crossing other = cross(shares, 8, 400);
    EXPECT_NE(asSet(other.atTarget), asSet(first.atTarget));
}

TEST(UdpRelay, KeepsClientsApartAsEndpointsOfTheirOwn) {
    EchoTarget target;
    UdpRelay relay("127.0.0.1", 0, "127.0.0.1", target.port(), RelayShares{}, 1);
    Client a(relay.port());
    Client b(relay.port());
    for (std::uint32_t i = 0; i < 20; ++i) {
        // The ranges 1000 to 1019 and 2000 to 2019 tell the clients apart: at the target, any
        // number below 2000 is from a.
        a.send(1000 + i);
        b.send(2000 + i);
    }
    const auto toA = a.receive(20);
    const auto toB = b.receive(20);
    ASSERT_EQ(toA.size(), 20u);
    ASSERT_EQ(toB.size(), 20u);
    for (std::uint32_t i = 0; i < 20; ++i) {
        EXPECT_EQ(toA[i], 1000 + i);
        EXPECT_EQ(toB[i], 2000 + i);
    }
    // Sets, so that a size of 1 means all 20 datagrams of a client left the relay from one and the
    // same port.
    std::set<std::uint16_t> portsOfA;
    std::set<std::uint16_t> portsOfB;
    for (const auto& seen : target.seen())
        (seen.number < 2000 ? portsOfA : portsOfB).insert(seen.port);
    ASSERT_EQ(portsOfA.size(), 1u);
    ASSERT_EQ(portsOfB.size(), 1u);
    EXPECT_NE(*portsOfA.begin(), *portsOfB.begin());
    EXPECT_NE(*portsOfA.begin(), a.localPort()) << "the relay's own socket, not the client's";
    EXPECT_EQ(relay.endpoints(), 2u);
}

TEST(UdpRelay, ATargetNameThatDoesNotResolveFailsTheStart) {
    try {
        UdpRelay relay("127.0.0.1", 0, "no-such-host.invalid", 50001, RelayShares{}, 1);
        FAIL() << "started";
    } catch (const std::runtime_error& e) {
        // The name can never resolve, as the .invalid domain is reserved for that. The reason
        // after the colon is left open and only the start of the message is checked: rfind with
        // position 0 matches nowhere else.
        EXPECT_EQ(std::string(e.what()).rfind("Could not reach no-such-host.invalid:50001: ", 0),
                  0u)
            << e.what();
    }
}

TEST(UdpRelay, AListeningAddressThatIsNoIpv4AddressFailsTheStart) {
    try {
        UdpRelay relay("localhost", 0, "127.0.0.1", 50001, RelayShares{}, 1);
        FAIL() << "started";
    } catch (const std::runtime_error& e) {
        // The listening address has to be given in numbers, so even localhost, which usually
        // resolves, is refused. The message shows the address and port as they were passed in.
        EXPECT_EQ(std::string(e.what()), "Could not listen on localhost:0: not an IPv4 address");
    }
}

}  // namespace
}  // namespace mbxbench

// The UDP side under load, beside the TCP side: clients that keep sixteen packets in flight as
// ControlHub does, a host that floods the UDP port, and a stop in the middle of the flood. The
// echo firmware answers each packet with its own words, so every reply is checked word for word.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "ReliabilityFixture.h"
#include "UdpClient.h"

namespace reliability {
namespace {

using namespace std::chrono_literals;
using testsupport::UdpClient;

constexpr std::uint32_t controlHeader(std::uint32_t id) {
    return 0x200000f0u | (id << 8);
}

// A host that sends control packets with ID 0 to the UDP port as fast as its socket takes them,
// on a thread of its own, never waiting for a reply (it takes what comes back without looking).
class UdpFlood {
  public:
    explicit UdpFlood(int port) : thread_([this, port] { run(port); }) {}
    ~UdpFlood() { stop(); }
    UdpFlood(const UdpFlood&) = delete;
    UdpFlood& operator=(const UdpFlood&) = delete;

    void stop() {
        stopped_.store(true);
        if (thread_.joinable())
            thread_.join();
    }
    std::uint64_t sent() const { return sent_.load(); }
    std::uint64_t replies() const { return replies_.load(); }

  private:
    void run(int port) {
        UdpClient client;
        const std::string packet = testsupport::wireBytes({controlHeader(0), 0x2000010f, 0x10});
        while (!stopped_.load()) {
            if (client.sendBytes(port, packet))
                sent_.fetch_add(1);
            while (client.receiveBytes(0ms))
                replies_.fetch_add(1);
        }
    }

    std::atomic<bool> stopped_{false};
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<std::uint64_t> replies_{0};
    std::thread thread_;
};

class UdpLoadTest : public ReliabilityTest {
  protected:
    void SetUp() override {
        rig.startSimulator();
        rig.startBridgeWithUdp();
    }

    // Sends count control packets with IDs from 1 on, inFlight of them on the way at a time, and
    // checks that each reply is its request, in order. Returns what went wrong, or "".
    std::string controlHubSession(std::uint32_t seed, int count, std::size_t largestPacket,
                                  std::size_t inFlight) {
        UdpClient client;
        std::mt19937 random(seed);
        std::vector<Words> onTheWay;
        int sent = 0;
        const auto sendNext = [&] {
            Words packet = randomRequest(random, largestPacket);
            packet[0] = controlHeader(static_cast<std::uint32_t>(++sent));
            onTheWay.push_back(packet);
            return client.send(rig.udpPort(), packet);
        };
        for (std::size_t i = 0; i < inFlight; ++i) {
            if (!sendNext())
                return "send failed";
        }
        for (int answered = 1; answered <= count; ++answered) {
            const auto reply = client.receive(guard(10s));
            if (!reply)
                return "no reply to packet " + std::to_string(answered);
            if (*reply != onTheWay.front())
                return "packet " + std::to_string(answered) + " got another reply";
            onTheWay.erase(onTheWay.begin());
            if (sent < count && !sendNext())
                return "send failed";
        }
        return "";
    }

    // Round trips of count echo requests of 1 to 350 words, one at a time, in microseconds.
    std::vector<double> tcpRoundTrips(int count, std::uint32_t seed, std::string& failure) {
        FrameClient client;
        std::vector<double> micros;
        if (!client.connect(rig.port(), guard(5s))) {
            failure = "no connection";
            return micros;
        }
        std::mt19937 random(seed);
        for (int i = 0; i < count && failure.empty(); ++i) {
            const Words request = randomRequest(random, 350);
            const auto start = std::chrono::steady_clock::now();
            const Exchange exchange = exchangePipelined(client.fd(), {request}, guard(5s));
            if (!exchange.verified())
                failure = exchange.detail;
            micros.push_back(1000 * millisecondsSince(start));
        }
        return micros;
    }

    static double percentile(std::vector<double> values, double fraction) {
        if (values.empty())
            return 0;
        std::sort(values.begin(), values.end());
        const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
        return values[at];
    }
};

// Two sessions at once, each with sixteen packets on the way, and a TCP client beside them.
TEST_F(UdpLoadTest, SixteenPacketsInFlightFromEachOfTwoControlHubsAreAllAnsweredInOrder) {
    std::string first, second, tcp;
    std::thread a([&] { first = controlHubSession(1, 3000, 350, 16); });
    std::thread b([&] { second = controlHubSession(2, 3000, 350, 16); });
    const std::vector<double> micros = tcpRoundTrips(500, 3, tcp);
    a.join();
    b.join();
    EXPECT_EQ(first, "") << rig.diagnostics();
    EXPECT_EQ(second, "") << rig.diagnostics();
    EXPECT_EQ(tcp, "") << rig.diagnostics();
    EXPECT_EQ(rig.statistic("udp_served"), std::optional<std::uint64_t>(6000));
    EXPECT_EQ(rig.statistic("udp_dropped_id"), std::optional<std::uint64_t>(0));
}

// Packets as large as the page takes, eight on the way: 130 KB queued at once at the bridge.
TEST_F(UdpLoadTest, LargePacketsInFlightAreAllAnsweredInOrder) {
    EXPECT_EQ(controlHubSession(4, 300, 4091, 8), "") << rig.diagnostics();
}

// A TCP client's transactions take their turn with the flood's: it is served throughout, every
// reply correct, and its round trips beside the flood are reported beside those without it.
TEST_F(UdpLoadTest, AUdpFloodKeepsTheTcpClientsServed) {
    std::string failure;
    const std::vector<double> alone = tcpRoundTrips(1000, 5, failure);
    ASSERT_EQ(failure, "");
    UdpFlood flood(rig.udpPort());
    ASSERT_TRUE(testsupport::eventually([&] { return flood.replies() >= 1000; }, guard(10s)))
        << "the flood is not served\n"
        << rig.diagnostics();
    const std::optional<std::uint64_t> servedBefore = rig.statistic("udp_served");
    std::vector<std::thread> clients;
    std::vector<std::vector<double>> beside(4);
    std::vector<std::string> failures(4);
    for (std::size_t i = 0; i < beside.size(); ++i) {
        clients.emplace_back([&, i] {
            beside[i] = tcpRoundTrips(500, static_cast<std::uint32_t>(10 + i), failures[i]);
        });
    }
    for (auto& client : clients)
        client.join();
    const std::optional<std::uint64_t> servedAfter = rig.statistic("udp_served");
    flood.stop();
    for (const std::string& f : failures)
        EXPECT_EQ(f, "") << rig.diagnostics();
    ASSERT_TRUE(servedBefore && servedAfter);
    EXPECT_GT(*servedAfter, *servedBefore) << "the flood went on beside the TCP clients";

    std::vector<double> all;
    for (const auto& micros : beside)
        all.insert(all.end(), micros.begin(), micros.end());
    reportFigure("tcp_round_trip_p50_alone", percentile(alone, 0.5), "us");
    reportFigure("tcp_round_trip_p99_alone", percentile(alone, 0.99), "us");
    reportFigure("tcp_round_trip_p50_beside_udp_flood", percentile(all, 0.5), "us");
    reportFigure("tcp_round_trip_p99_beside_udp_flood", percentile(all, 0.99), "us");
    reportFigure("udp_flood_transactions_beside_tcp",
                 static_cast<double>(*servedAfter - *servedBefore), "");
}

TEST_F(UdpLoadTest, InterruptDuringAUdpFloodStopsInOrderWithinOneSecond) {
    UdpFlood flood(rig.udpPort());
    ASSERT_TRUE(testsupport::eventually([&] { return flood.replies() >= 1000; }, guard(10s)))
        << rig.diagnostics();
    expectCleanStop(kShutdownBound);
    const std::string out = rig.bridge().stdoutText();
    EXPECT_EQ(out.substr(out.rfind('\n', out.size() - 2) + 1), "Server stopped.\n");
}

}  // namespace
}  // namespace reliability

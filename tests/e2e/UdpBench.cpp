// Figures, not a test: the UDP side beside the TCP side of one bridge, over one simulator, in one
// run, so that each figure has its baseline from the same moment of a shared machine.
//
//   build/tests/udp_bridge_bench [requests per round] [rounds] [flood seconds]
//
// 1. Single-register reads, one at a time, in alternating rounds: TCP (one connection, as uHAL
//    keeps it), UDP with packet ID 0 (uHAL going direct) and UDP with IDs in sequence (as
//    ControlHub sends them). Round trips from the client's send to its receive: median and p99.
// 2. The same TCP reads alone, then beside a UDP flood (a client that sends single reads as fast
//    as its socket takes them, never waiting for a reply), and the TCP round trips' median, p99
//    and maximum in both, with the flood's transactions counted by the bridge's statistics.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "SimAndBridge.h"
#include "TestSupport.h"
#include "UdpClient.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::UdpClient;
using testsupport::Words;

constexpr std::uint32_t kRegister = 0x10;

struct Figures {
    double median = 0;
    double p99 = 0;
    double max = 0;
};

Figures figuresOf(std::vector<double> micros) {
    Figures f;
    if (micros.empty())
        return f;
    std::sort(micros.begin(), micros.end());
    f.median = micros[micros.size() / 2];
    f.p99 = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    f.max = micros.back();
    return f;
}

double microsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

[[noreturn]] void fail(const std::string& what, const testsupport::SimAndBridge& rig) {
    std::fprintf(stderr, "udp_bridge_bench: %s\n%s", what.c_str(), rig.output().c_str());
    std::exit(1);
}

void tcpRound(testsupport::FrameClient& client, int requests, std::vector<double>& micros,
              const testsupport::SimAndBridge& rig) {
    const Words request = testsupport::controlPacket(0, testsupport::readTransaction(kRegister));
    for (int i = 0; i < requests; ++i) {
        const auto start = Clock::now();
        if (!client.sendFrame(request))
            fail("TCP send failed", rig);
        const auto reply = client.receiveFrame(5s);
        if (!reply || reply->size() != 3)
            fail("TCP reply missing", rig);
        micros.push_back(microsSince(start));
    }
}

void udpRound(UdpClient& client, int port, bool withIds, std::uint16_t& nextId, int requests,
              std::vector<double>& micros, const testsupport::SimAndBridge& rig) {
    for (int i = 0; i < requests; ++i) {
        const std::uint16_t id = withIds ? nextId : 0;
        const Words request =
            testsupport::controlPacket(id, testsupport::readTransaction(kRegister));
        const auto start = Clock::now();
        const auto reply = client.exchange(port, request, 5s);
        if (!reply || reply->size() != 3 || (*reply)[0] != request[0])
            fail("UDP reply missing", rig);
        micros.push_back(microsSince(start));
        if (withIds)
            nextId = nextId == 0xffff ? 1 : static_cast<std::uint16_t>(nextId + 1);
    }
}

void print(const char* what, const Figures& f) {
    std::printf("%-44s median %7.1f us   p99 %7.1f us   max %8.1f us\n", what, f.median, f.p99,
                f.max);
}

std::uint64_t statistic(testsupport::ChildProcess& bridge, const std::string& name) {
    return testsupport::bridgeStatistic(bridge, name).value_or(0);
}

}  // namespace

int main(int argc, char** argv) {
    const int requests = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const int floodSeconds = argc > 3 ? std::atoi(argv[3]) : 3;

    testsupport::SimAndBridge rig;
    rig.startSimulator({});
    rig.startBridgeWithUdp();
    const int udpPort = rig.udpPort();

    testsupport::FrameClient tcp;
    if (!tcp.connect(rig.port()))
        fail("no TCP connection", rig);
    UdpClient udpDirect;
    UdpClient udpSequenced;
    std::uint16_t nextId = 1;

    std::vector<double> tcpMicros, udpZeroMicros, udpIdMicros;
    // A first round of each warms the sockets and the simulator up; it is not counted.
    std::vector<double> ignored;
    tcpRound(tcp, 100, ignored, rig);
    udpRound(udpDirect, udpPort, false, nextId, 100, ignored, rig);
    udpRound(udpSequenced, udpPort, true, nextId, 100, ignored, rig);
    for (int round = 0; round < rounds; ++round) {
        tcpRound(tcp, requests, tcpMicros, rig);
        udpRound(udpDirect, udpPort, false, nextId, requests, udpZeroMicros, rig);
        udpRound(udpSequenced, udpPort, true, nextId, requests, udpIdMicros, rig);
    }
    std::printf("single-register reads, %d rounds of %d each, alternating:\n", rounds, requests);
    print("  TCP", figuresOf(tcpMicros));
    print("  UDP, packet ID 0", figuresOf(udpZeroMicros));
    print("  UDP, packet IDs in sequence", figuresOf(udpIdMicros));

    std::vector<double> alone;
    tcpRound(tcp, requests * rounds, alone, rig);

    std::atomic<bool> flooding{true};
    std::atomic<std::uint64_t> floodSent{0};
    UdpClient flooder;
    std::thread flood([&] {
        const std::string packet = testsupport::wireBytes(
            testsupport::controlPacket(0, testsupport::readTransaction(kRegister)));
        while (flooding.load()) {
            if (flooder.sendBytes(udpPort, packet))
                floodSent.fetch_add(1);
        }
    });
    std::thread drain([&] {
        while (flooding.load())
            flooder.receiveBytes(10ms);
    });
    const std::uint64_t servedBefore = statistic(rig.bridge(), "udp_served");
    std::vector<double> beside;
    const auto floodStart = Clock::now();
    while (Clock::now() - floodStart < std::chrono::seconds(floodSeconds))
        tcpRound(tcp, 100, beside, rig);
    const double floodMicros = microsSince(floodStart);
    const std::uint64_t servedDuring = statistic(rig.bridge(), "udp_served") - servedBefore;
    flooding.store(false);
    flood.join();
    drain.join();

    std::printf("TCP single-register reads alone and beside a UDP flood:\n");
    print("  TCP alone", figuresOf(alone));
    print("  TCP beside the flood", figuresOf(beside));
    std::printf(
        "  the flood: %llu datagrams sent, %llu served by the bridge (%.0f a second), "
        "%zu TCP reads beside it\n",
        static_cast<unsigned long long>(floodSent.load()),
        static_cast<unsigned long long>(servedDuring),
        static_cast<double>(servedDuring) * 1e6 / floodMicros, beside.size());
    if (rig.stopBridge(10s) != 0)
        fail("the bridge did not stop in order", rig);
    return 0;
}

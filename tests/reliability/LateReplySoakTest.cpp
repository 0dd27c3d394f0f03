// Late replies, soaked: a reply wait of 1 ms and no late-reply wait (-t 1 -l 0), so that replies
// that come after their time-out are taken by other transactions, with firmware that answers
// every so often after that wait; IPbus clients check every reply they get. With the reply check
// off (the default) late replies reach other clients; with it on, no client gets a reply whose
// headers are not its request's. Clients whose requests have the same headers get replies the
// check cannot tell apart: they are counted. Runs with the check off and on alternate, on fresh
// bridges over one simulator, and their round trips are compared.
//
// Figures, not bounds: MBX_LATE_SOAK_SECONDS (per run, default 2) and MBX_LATE_SOAK_ROUNDS
// (pairs of runs, default 1) make it the long soak, by hand.

#include <atomic>
#include <thread>

#include "ReliabilityFixture.h"

namespace reliability {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 8;
constexpr std::uint32_t kPacketHeader = 0x200000F0;  // ID 0, as uHAL sends over TCP

// What the clients of one run got.
struct Tally {
    std::atomic<std::uint64_t> own{0};
    std::atomic<std::uint64_t> empty{0};
    // Another request's reply whose headers matched: its data gave it away.
    std::atomic<std::uint64_t> foreignWithMatchingHeaders{0};
    // A reply whose headers (or length) were not those of the request.
    std::atomic<std::uint64_t> foreignHeaders{0};
};

std::uint32_t transactionHeader(std::uint32_t id, std::uint32_t type, std::uint32_t info) {
    return 0x20000100u | ((id & 0xFFF) << 16) | (type << 4) | info;
}

// One client: each packet writes a value of its own, never sent before, to its register and reads
// it back. Alike clients all use transaction IDs 0 and 1, as clients that each start their count
// afresh do; the others count their IDs on.
void runClient(int port, int index, Clock::time_point until, Tally& tally,
               std::vector<std::chrono::microseconds>& roundTrips) {
    FrameClient client;
    if (!client.connect(port, 5s))
        return;
    const bool alike = index % 2 == 0;
    const std::uint32_t reg = 0x1000u + 16u * static_cast<std::uint32_t>(index);
    for (std::uint32_t n = 0; Clock::now() < until; ++n) {
        const std::uint32_t value = (static_cast<std::uint32_t>(index) << 24) | (n & 0xFFFFFF);
        const std::uint32_t id = alike ? 0 : 2 * n;
        const Words request = {kPacketHeader, transactionHeader(id, 1, 0xF),     reg,
                               value,         transactionHeader(id + 1, 0, 0xF), reg};
        const Words own = {kPacketHeader, transactionHeader(id, 1, 0),
                           transactionHeader(id + 1, 0, 0), value};
        const auto start = Clock::now();
        if (!client.sendFrame(request))
            return;
        const auto reply = client.receiveFrame(5s);
        if (!reply)
            return;
        roundTrips.push_back(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start));
        if (reply->empty())
            ++tally.empty;
        else if (*reply == own)
            ++tally.own;
        else if (reply->size() == own.size() &&
                 std::equal(own.begin(), own.end() - 1, reply->begin()))
            ++tally.foreignWithMatchingHeaders;
        else
            ++tally.foreignHeaders;
    }
}

std::chrono::microseconds median(std::vector<std::chrono::microseconds> times) {
    if (times.empty())
        return std::chrono::microseconds(0);
    std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2),
                     times.end());
    return times[times.size() / 2];
}

class LateReplySoakTest : public ReliabilityTest {
  protected:
    struct Run {
        std::uint64_t own = 0, empty = 0, foreignWithMatchingHeaders = 0, foreignHeaders = 0;
        std::uint64_t caught = 0;  // the bridge's foreign_replies
        std::chrono::microseconds median{0};
    };

    Run soak(const std::string& check, std::chrono::seconds duration) {
        rig.startBridge({"-t", "1", "-l", "0", "-k", check});
        Tally tally;
        std::vector<std::vector<std::chrono::microseconds>> times(kClients);
        const auto until = Clock::now() + duration;
        std::vector<std::thread> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.emplace_back(runClient, rig.port(), i, until, std::ref(tally),
                                 std::ref(times[static_cast<std::size_t>(i)]));
        }
        for (std::thread& client : clients)
            client.join();
        Run run;
        run.own = tally.own;
        run.empty = tally.empty;
        run.foreignWithMatchingHeaders = tally.foreignWithMatchingHeaders;
        run.foreignHeaders = tally.foreignHeaders;
        run.caught = rig.statistic("foreign_replies").value_or(0);
        std::vector<std::chrono::microseconds> all;
        for (const auto& one : times)
            all.insert(all.end(), one.begin(), one.end());
        run.median = median(all);
        expectCleanStop(guard(kShutdownBound));
        return run;
    }
};

TEST_F(LateReplySoakTest, WithTheReplyCheckNoClientGetsAReplyWhoseHeadersAreNotItsOwn) {
    const std::chrono::seconds duration(secondsFromEnvironment("MBX_LATE_SOAK_SECONDS", 2));
    const int rounds = secondsFromEnvironment("MBX_LATE_SOAK_ROUNDS", 1);
    // Every 97th reply comes 3 ms late: after its 1 ms reply wait, while other requests poll.
    rig.startSimulator({"--mode", "ipbus", "--delay-us", "3000", "--delay-every", "97"});
    Run totals[2];
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        const Run off = soak("off", duration);
        const Run on = soak("ipbus", duration);
        for (const auto& [total, run] :
             {std::pair<Run*, const Run*>{&totals[0], &off}, {&totals[1], &on}}) {
            total->own += run->own;
            total->empty += run->empty;
            total->foreignWithMatchingHeaders += run->foreignWithMatchingHeaders;
            total->foreignHeaders += run->foreignHeaders;
            total->caught += run->caught;
        }
        reportFigure("round_trip_p50_check_off", static_cast<double>(off.median.count()), "us");
        reportFigure("round_trip_p50_check_on", static_cast<double>(on.median.count()), "us");
        if (off.median.count() > 0) {
            ratios.push_back(static_cast<double>(on.median.count()) /
                             static_cast<double>(off.median.count()));
        }
        // The check's whole promise: not one reply with another request's headers.
        EXPECT_EQ(on.foreignHeaders, 0u) << "with the check on";
        EXPECT_GT(on.own, 0u);
    }
    for (int i = 0; i < 2; ++i) {
        const std::string with = i == 0 ? "_check_off" : "_check_on";
        reportFigure("own_replies" + with, static_cast<double>(totals[i].own), "replies");
        reportFigure("empty_frames" + with, static_cast<double>(totals[i].empty), "frames");
        reportFigure("foreign_replies_delivered_with_other_headers" + with,
                     static_cast<double>(totals[i].foreignHeaders), "replies");
        reportFigure("foreign_replies_delivered_with_matching_headers" + with,
                     static_cast<double>(totals[i].foreignWithMatchingHeaders), "replies");
    }
    reportFigure("foreign_replies_caught_by_the_check", static_cast<double>(totals[1].caught),
                 "replies");
    for (double ratio : ratios)
        reportFigure("round_trip_p50_check_on_beyond_off", 100 * (ratio - 1), "%");
    // Late replies did come, and the check met some of them: on this machine's timing. Under an
    // emulator every transaction takes so long that a reply 3 ms late may never meet another
    // request; what the check must never let through is asserted above all the same.
    if (!emulated()) {
        EXPECT_GT(totals[1].caught, 0u);
    }
    const std::string summary = rig.stopSimulator();
    EXPECT_NE(summary.find("replies="), std::string::npos) << summary;
}

}  // namespace
}  // namespace reliability

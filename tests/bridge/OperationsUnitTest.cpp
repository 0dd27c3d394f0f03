/*
 * Checks the small classes that decide whom the bridge serves and what it logs: address filtering,
 * latency percentiles, the statistics line, descriptor planning, the per-source limit, refusal
 * messages and user lookup. Each test builds its own objects, so the tests share no state and can
 * run in any order. Time and resource limits are passed in as arguments, which lets window ends
 * and tight limits be tested without sleeping or touching the process's real limits. Log and
 * statistics text is compared as whole strings, so a change of wording, order or spacing in the
 * output has to be made here as well.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DescriptorLimit.h"
#include "LatencyHistogram.h"
#include "NetworkAllowList.h"
#include "RefusalLog.h"
#include "ServerStatistics.h"
#include "TCPEchoServer.h"
#include "UserAccount.h"

namespace {

// Turns a literal address into the number that allows() takes. EXPECT_TRUE is not fatal, so a
// mistyped literal marks the test as failed and names the text, but the caller still carries on
// with a value.
std::uint32_t ip(const char* text) {
    std::uint32_t address = 0;
    EXPECT_TRUE(parseDottedIPv4(text, address)) << text;
    return address;
}

TEST(NetworkAllowList, EntriesAreDottedAddressesWithAnOptionalPrefix) {
    using Problem = NetworkAllowList::Problem;
    const struct {
        const char* text;
        Problem problem;
    } cases[] = {
        {"192.168.1.0/24", Problem::none},     {"10.0.0.1", Problem::none},
        {"0.0.0.0/0", Problem::none},          {"10.1.2.3/32", Problem::none},
        {"10.1.2.3/8", Problem::none},         {"", Problem::notAnAddress},
        {"10", Problem::notAnAddress},         {"10.0.0", Problem::notAnAddress},
        {"0x0a.0.0.1", Problem::notAnAddress}, {"256.0.0.1", Problem::notAnAddress},
        {" 10.0.0.1", Problem::notAnAddress},  {"lab.example.org", Problem::notAnAddress},
        {"/24", Problem::notAnAddress},        {"10.0.0.0/33", Problem::badPrefix},
        {"10.0.0.0/-1", Problem::badPrefix},   {"10.0.0.0/", Problem::badPrefix},
        {"10.0.0.0/08", Problem::badPrefix},   {"10.0.0.0/24x", Problem::badPrefix},
        {"10.0.0.0/ 24", Problem::badPrefix},  {"10.0.0.0/24/8", Problem::badPrefix},
    };
    for (const auto& c : cases) {
        // A new list for each case makes size() show whether this one entry was stored; a rejected
        // entry must leave the list empty.
        NetworkAllowList list;
        EXPECT_EQ(list.add(c.text), c.problem) << c.text;
        EXPECT_EQ(list.size(), c.problem == Problem::none ? 1u : 0u) << c.text;
    }
}

TEST(NetworkAllowList, AClientIsServedWhenAnyNetworkHoldsIt) {
    NetworkAllowList everyone;
    EXPECT_TRUE(everyone.allows(ip("203.0.113.9")));

    NetworkAllowList lab;
    ASSERT_EQ(lab.add("192.168.10.0/24"), NetworkAllowList::Problem::none);
    ASSERT_EQ(lab.add("10.1.2.3/8"), NetworkAllowList::Problem::none);  // host bits cleared
    ASSERT_EQ(lab.add("127.0.0.1"), NetworkAllowList::Problem::none);
    const struct {
        const char* client;
        bool served;
    } cases[] = {
        {"192.168.10.0", true}, {"192.168.10.255", true}, {"192.168.11.1", false},
        {"10.0.0.1", true},     {"10.255.255.255", true}, {"11.0.0.0", false},
        {"127.0.0.1", true},    {"127.0.0.2", false},     {"0.0.0.0", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lab.allows(ip(c.client)), c.served) << c.client;

    NetworkAllowList all;
    ASSERT_EQ(all.add("0.0.0.0/0"), NetworkAllowList::Problem::none);
    EXPECT_TRUE(all.allows(ip("255.255.255.255")));
}

TEST(LatencyHistogram, BucketsCoverEveryDurationWithinOneSixteenth) {
    std::uint64_t previousBound = 0;
    // Walks the buckets in order and leaves out the last, which has no finite width to check
    // because it takes everything too long for the others.
    for (std::size_t bucket = 0; bucket + 1 < LatencyHistogram::kBuckets; ++bucket) {
        const std::uint64_t bound = LatencyHistogram::bucketUpperBound(bucket);
        // The value just above the previous bound must fall in this bucket, so there is neither a
        // gap nor an overlap. Bucket 0 has no predecessor, and previousBound is not yet a real
        // bound there.
        if (bucket > 0) {
            EXPECT_EQ(LatencyHistogram::bucketOf(previousBound + 1), bucket);
        }
        EXPECT_EQ(LatencyHistogram::bucketOf(bound), bucket);
        const std::uint64_t low = bucket == 0 ? 0 : previousBound + 1;
        // Integer division makes this strict for small values: a bucket starting below 16 may hold
        // one value only, and one starting at 16 to 31 at most two.
        EXPECT_LE(bound - low, low / 16) << bucket;
        previousBound = bound;
    }
    // Both 2^36 microseconds, about 19 hours, and the largest 64-bit value land in the last
    // bucket, so no duration can index past the table.
    EXPECT_EQ(LatencyHistogram::bucketOf(UINT64_MAX), LatencyHistogram::kBuckets - 1);
    EXPECT_EQ(LatencyHistogram::bucketOf(std::uint64_t{1} << 36), LatencyHistogram::kBuckets - 1);
}

TEST(LatencyHistogram, PercentilesAndMaximum) {
    LatencyHistogram empty;
    EXPECT_EQ(empty.percentile(0.5), 0u);
    EXPECT_EQ(empty.maximum(), 0u);

    LatencyHistogram h;
    // With 1 to 100 and one outlier there are 101 samples. The median is the 51st, which is 51,
    // and the 99th percentile is the 100th, which is 100, so the outlier shows only in the maximum
    // and at 1.0. The upper limits allow for the bucket width: 51 + 3 and 100 + 6.
    for (std::uint64_t us = 1; us <= 100; ++us)
        h.record(us);
    h.record(250000);
    EXPECT_EQ(h.count(), 101u);
    EXPECT_EQ(h.maximum(), 250000u);
    EXPECT_GE(h.percentile(0.50), 51u);
    EXPECT_LE(h.percentile(0.50), 51u + 51u / 16);
    EXPECT_GE(h.percentile(0.99), 100u);
    EXPECT_LE(h.percentile(0.99), 100u + 100u / 16);
    EXPECT_EQ(h.percentile(1.0), 250000u);

    LatencyHistogram one;
    one.record(7);
    EXPECT_EQ(one.percentile(0.5), 7u);
    EXPECT_EQ(one.percentile(0.99), 7u);
    LatencyHistogram inBucket;
    inBucket.record(1000);  // its bucket reaches to 1023: the maximum caps what is reported
    EXPECT_EQ(inBucket.percentile(0.99), 1000u);
}

TEST(LatencyHistogram, ConcurrentRecordsAreAllCounted) {
    LatencyHistogram h;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The histogram is shared by reference, while t is copied because the loop goes on
        // changing it.
        threads.emplace_back([&h, t] {
            for (std::uint64_t i = 0; i < 10000; ++i)
                h.record(i % 5000 + static_cast<std::uint64_t>(t));
        });
    }
    // Joining first makes every record visible to the checks below. The largest value is 4999 + 3
    // = 5002, recorded by the last thread.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(h.count(), 40000u);
    EXPECT_EQ(h.maximum(), 5002u);
}

TEST(ServerStatistics, LineHoldsEveryCounterInItsOrder) {
    ServerStatistics stats;
    EXPECT_EQ(stats.line(),
              "Statistics: connections=0 accepted=0 refused=0 requests=0 words_in=0 words_out=0 "
              "timeouts=0 late_replies=0 refused_pages=0 closed=0 client_errors=0 "
              "dropped_readers=0 "
              "transaction_us_p50=0 transaction_us_p99=0 transaction_us_max=0 "
              "unwritten_timeouts=0 abandoned_requests=0 foreign_replies=0 "
              "udp_endpoints=0 udp_served=0 udp_status=0 udp_resent=0 udp_unanswered=0 "
              "udp_failed=0 udp_refused=0 udp_dropped_id=0 udp_dropped_not_kept=0 "
              "udp_dropped_resend_limit=0 udp_dropped_empty=0 udp_dropped_partial=0 "
              "udp_dropped_not_ipbus=0 udp_dropped_type=0 udp_dropped_length=0 "
              "udp_dropped_large=0 "
              "udp_transaction_us_p50=0 udp_transaction_us_p99=0 udp_transaction_us_max=0");
    // Neighbouring counters get different values, so two that were swapped in the line would show
    // up. The call without an amount adds one, hence refused=1.
    stats.openConnections += 2;
    ServerStatistics::count(stats.accepted, 3);
    ServerStatistics::count(stats.refused);
    ServerStatistics::count(stats.requests, 4);
    ServerStatistics::count(stats.wordsIn, 40);
    ServerStatistics::count(stats.wordsOut, 12);
    ServerStatistics::count(stats.timeouts, 5);
    ServerStatistics::count(stats.lateReplies, 9);
    ServerStatistics::count(stats.refusedPages, 6);
    ServerStatistics::count(stats.closed, 11);
    ServerStatistics::count(stats.clientErrors, 7);
    ServerStatistics::count(stats.droppedReaders, 8);
    ServerStatistics::count(stats.unwrittenTimeouts, 13);
    ServerStatistics::count(stats.abandonedRequests, 14);
    ServerStatistics::count(stats.foreignReplies, 15);
    for (std::uint64_t us : {10, 10, 10, 12})
        stats.transactionMicroseconds.record(us);
    stats.udpEndpoints += 13;
    // The members stand in the order in which the line prints them. Since the values run from 20
    // upwards, a new counter inserted here shifts the expected number of each one after it.
    ServerStatistics::Counter ServerStatistics::*const udpCounters[] = {
        &ServerStatistics::udpServed,
        &ServerStatistics::udpStatus,
        &ServerStatistics::udpResent,
        &ServerStatistics::udpUnanswered,
        &ServerStatistics::udpFailed,
        &ServerStatistics::udpRefused,
        &ServerStatistics::udpDroppedId,
        &ServerStatistics::udpDroppedNotKept,
        &ServerStatistics::udpDroppedResendLimit,
        &ServerStatistics::udpDroppedEmpty,
        &ServerStatistics::udpDroppedPartial,
        &ServerStatistics::udpDroppedNotIpbus,
        &ServerStatistics::udpDroppedType,
        &ServerStatistics::udpDroppedLength,
        &ServerStatistics::udpDroppedLarge};
    std::uint64_t n = 20;
    for (const auto counter : udpCounters)
        ServerStatistics::count(stats.*counter, n++);
    // Of three samples the median is the second, 31, and the 99th percentile is the third, 40.
    for (std::uint64_t us : {30, 31, 40})
        stats.udpTransactionMicroseconds.record(us);
    EXPECT_EQ(stats.line(),
              "Statistics: connections=2 accepted=3 refused=1 requests=4 words_in=40 words_out=12 "
              "timeouts=5 late_replies=9 refused_pages=6 closed=11 client_errors=7 "
              "dropped_readers=8 "
              "transaction_us_p50=10 transaction_us_p99=12 transaction_us_max=12 "
              "unwritten_timeouts=13 abandoned_requests=14 foreign_replies=15 "
              "udp_endpoints=13 udp_served=20 udp_status=21 udp_resent=22 udp_unanswered=23 "
              "udp_failed=24 udp_refused=25 udp_dropped_id=26 udp_dropped_not_kept=27 "
              "udp_dropped_resend_limit=28 udp_dropped_empty=29 udp_dropped_partial=30 "
              "udp_dropped_not_ipbus=31 udp_dropped_type=32 udp_dropped_length=33 "
              "udp_dropped_large=34 "
              "udp_transaction_us_p50=31 udp_transaction_us_p99=40 udp_transaction_us_max=40");
}

TEST(DescriptorLimit, TheSoftLimitRisesToFitTheConnectionsOrTheyAreLowered) {
    constexpr rlim_t kNone = RLIM_INFINITY;
    // The plan wants 32 descriptors on top of the connections, so 1024 needs a soft limit of 1056.
    // Where the hard limit is lower, the soft limit stops there and the connections give way: 1040
    // - 32 = 1008, and 2048 - 32 = 2016.
    const struct {
        long connections;
        rlim_t soft, hard;
        long fits;
        rlim_t softLimit;
    } cases[] = {
        {1024, 1024, 1024, 992, 1024},      // the usual ulimit -n: 32 of the bridge's own
        {1024, 1024, 8192, 1024, 1056},     // raised just as far as needed
        {1024, 1024, 1040, 1008, 1040},     // raised to the hard limit, and still short
        {1024, 1024, kNone, 1024, 1056},    // no hard limit
        {1024, 20000, 20000, 1024, 20000},  // high enough already: never lowered
        {4000, 1024, 2048, 2016, 2048},
        {10, 16, 16, 1, 16},  // too few for any place: one is kept
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.connections) + " at " + std::to_string(c.soft) + ":" +
                     std::to_string(c.hard));
        const DescriptorLimit::Fit fit = DescriptorLimit::plan(c.connections, c.soft, c.hard);
        EXPECT_EQ(fit.connections, c.fits);
        EXPECT_EQ(fit.softLimit, c.softLimit);
    }
}

TEST(TCPEchoServer, TheDefaultPerSourceLimitLeavesRoomForOtherHosts) {
    // The default is half the connections, rounded down, but at most 64 and at least 1: 129 gives
    // 64, 100 gives 50, and 1 would give 0 but is raised to 1.
    const std::pair<long, long> cases[] = {{1024, 64}, {65536, 64}, {129, 64},
                                           {100, 50},  {3, 1},      {1, 1}};
    for (const auto& [connections, perSource] : cases)
        EXPECT_EQ(TCPEchoServer::defaultPerSourceLimit(connections), perSource) << connections;
}

TEST(RefusalLog, EachSourceGetsOneLineASecondAndACountOfTheRest) {
    using Lines = std::vector<std::string>;
    using std::chrono::milliseconds;
    RefusalLog log;
    const auto t0 = RefusalLog::Clock::now();
    // Gives a moment in milliseconds after the start, so the windows are stepped through exactly
    // and without waiting.
    const auto at = [t0](int ms) { return t0 + milliseconds(ms); };
    const std::string full = "Refused connection from 10.0.0.1:";
    EXPECT_EQ(log.refused(at(0), "10.0.0.1", 5000, "r"), Lines{full + "5000: r"});
    // The port is not part of what identifies a source: these three refusals, at 1, 2 and 3 ms,
    // are only counted in the window opened at 0.
    for (std::uint16_t port = 5001; port < 5004; ++port)
        EXPECT_EQ(log.refused(at(port - 5000), "10.0.0.1", port, "r"), Lines{});
    // Another source, or another reason, has a line and a window of its own.
    EXPECT_EQ(log.refused(at(10), "10.0.0.2", 6000, "r"),
              Lines{"Refused connection from 10.0.0.2:6000: r"});
    EXPECT_EQ(log.refused(at(20), "10.0.0.1", 5004, "s"), Lines{full + "5004: s"});
    // The earliest end of the three open windows, which close at 1000, 1010 and 1020. A window
    // still runs at 999 and has ended at exactly 1000.
    EXPECT_EQ(log.nextEnd(), at(1000));
    EXPECT_EQ(log.summaries(at(999)), Lines{});
    // The window ends: its count, and nothing for windows that counted nothing more.
    EXPECT_EQ(log.summaries(at(1000)),
              Lines{"Refused 3 more connections from 10.0.0.1 within 1 s: r"});
    EXPECT_EQ(log.nextEnd(), at(1010));
    EXPECT_EQ(log.refused(at(1005), "10.0.0.1", 5005, "r"), Lines{full + "5005: r"});
    EXPECT_EQ(log.refused(at(1015), "10.0.0.2", 6001, "r"),
              Lines{"Refused connection from 10.0.0.2:6001: r"});
    // A refusal after a window's end that nobody summarised gives the summary first.
    EXPECT_EQ(log.refused(at(1500), "10.0.0.1", 5006, "s"), Lines{full + "5006: s"});
    // Counted in the window that the refusal at 1500 opened and that ends at 2500. The one at 2600
    // therefore returns two lines, the summary and then its own.
    EXPECT_EQ(log.refused(at(1600), "10.0.0.1", 5007, "s"), Lines{});
    EXPECT_EQ(log.refused(at(2600), "10.0.0.1", 5008, "s"),
              (Lines{"Refused 1 more connection from 10.0.0.1 within 1 s: s", full + "5008: s"}));
    // Takes no time because it closes windows whether or not they have ended. Those left had
    // counted nothing more, so no line comes out, and afterwards there is no end to wait for.
    EXPECT_EQ(log.allSummaries(), Lines{});
    EXPECT_EQ(log.nextEnd(), std::nullopt);
}

TEST(RefusalLog, SourcesBeyondTheTableShareOneCount) {
    RefusalLog log;
    const auto now = RefusalLog::Clock::now();
    // Spreads n over the last two parts so that each source is a distinct address; 300 becomes
    // 10.1.1.44.
    const auto source = [](std::size_t n) {
        return "10.1." + std::to_string(n / 256) + "." + std::to_string(n % 256);
    };
    for (std::size_t n = 0; n < RefusalLog::kMostSources; ++n)
        ASSERT_EQ(log.refused(now, source(n), 1, "r").size(), 1u) << n;
    // Once the table is full, a new source gets no line of its own, not even for its first
    // refusal, which keeps both memory and log output bounded.
    for (std::size_t n = RefusalLog::kMostSources; n < RefusalLog::kMostSources + 5; ++n)
        EXPECT_EQ(log.refused(now, source(n), 1, "r"), std::vector<std::string>{});
    // A source already in the table keeps its own count although the table is full, so it is
    // summarised by address, ahead of the shared count.
    EXPECT_EQ(log.refused(now, source(0), 1, "r"), std::vector<std::string>{});
    EXPECT_EQ(log.allSummaries(),
              (std::vector<std::string>{"Refused 1 more connection from 10.1.0.0 within 1 s: r",
                                        "Refused 5 more connections from other addresses within "
                                        "1 s: r"}));
}

// The UDP side's dropped datagrams get the same bookkeeping in their own words.
TEST(RefusalLog, TheLinesNameWhatTheirOwnerRefuses) {
    using Lines = std::vector<std::string>;
    // The three words are the verb, the singular and the plural. The summaries below need both
    // nouns: one further packet takes the singular, two take the plural.
    RefusalLog log({"Dropped", "UDP packet", "UDP packets"});
    const auto now = RefusalLog::Clock::now();
    EXPECT_EQ(log.refused(now, "10.0.0.1", 5000, "empty"),
              Lines{"Dropped UDP packet from 10.0.0.1:5000: empty"});
    EXPECT_EQ(log.refused(now, "10.0.0.1", 5000, "empty"), Lines{});
    EXPECT_EQ(log.refused(now, "10.0.0.2", 5000, "empty"),
              Lines{"Dropped UDP packet from 10.0.0.2:5000: empty"});
    EXPECT_EQ(log.refused(now, "10.0.0.2", 5000, "empty"), Lines{});
    EXPECT_EQ(log.refused(now, "10.0.0.2", 5000, "empty"), Lines{});
    EXPECT_EQ(log.allSummaries(),
              (Lines{"Dropped 1 more UDP packet from 10.0.0.1 within 1 s: empty",
                     "Dropped 2 more UDP packets from 10.0.0.2 within 1 s: empty"}));
}

TEST(UserAccount, KnownAndUnknownUsers) {
    const auto root = UserAccount::lookup("root");
    // Fatal on purpose, since the optional is dereferenced next. The test reads the machine's own
    // accounts and relies on root being there with user and group 0.
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(root->uid(), 0u);
    EXPECT_EQ(root->gid(), 0u);
    EXPECT_FALSE(UserAccount::lookup("no-such-user-of-mailbox-bridge").has_value());
    EXPECT_FALSE(UserAccount::lookup("").has_value());
}

}  // namespace

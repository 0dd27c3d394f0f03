#include "BenchReport.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>

namespace mbxbench {
namespace {

// Keys in the order written, as the report has always had them.
using Json = nlohmann::ordered_json;

// The pattern must contain exactly one conversion for a double. snprintf cuts the text at 63
// characters instead of overrunning the buffer.
std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

// Echo leaves the switch and shares the final return, so the function returns a name on every
// path.
std::string modeName(BenchMode mode) {
    switch (mode) {
        case BenchMode::Ipbus:
            return "ipbus";
        case BenchMode::BlockRead:
            return "block-read";
        case BenchMode::BlockWrite:
            return "block-write";
        case BenchMode::Echo:
            break;
    }
    return "echo";
}

std::string wordsText(const WordRange& words) {
    if (words.min == words.max)
        return std::to_string(words.min);
    return std::to_string(words.min) + "-" + std::to_string(words.max);
}

std::string plural(std::uint64_t n, const std::string& one, const std::string& many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A baseline figure of zero gives 0 instead of an infinity, which JSON has no way to write.
double ratio(double bridge, double baseline) {
    return baseline > 0 ? bridge / baseline : 0;
}

std::string transportName(Transport transport) {
    switch (transport) {
        case Transport::Udp:
            return "udp";
        case Transport::Both:
            return "both";
        case Transport::Tcp:
            break;
    }
    return "tcp";
}

std::string byteOrderName(ByteOrder order) {
    return order == ByteOrder::kBig ? "big" : "little";
}

// Over TCP alone the line is as it has always been.
std::string describeTransport(const BenchOptions& o) {
    if (!o.usesUdp())
        return "";
    const std::string over = o.usesTcp() ? " over TCP and UDP" : " over UDP";
    return over + " (control packets " + byteOrderName(o.byteOrder) + "-endian)";
}

std::string describeRun(const BenchOptions& o) {
    std::string amount = o.durationSeconds > 0
                             ? format("%g s", o.durationSeconds)
                             : std::to_string(o.requests) + " requests per client per target";
    return "mailbox-bench: " + modeName(o.mode) + " mode" + describeTransport(o) + ", " +
           wordsText(o.words) + " words per request, " + plural(o.clients, "client", "clients") +
           ", " + std::to_string(o.inflight) + " in flight, " + amount + " (warm-up " +
           std::to_string(o.warmup) + ")\n";
}

std::string ratioLine(const std::string& label, const TargetReport& top,
                      const TargetReport& bottom) {
    return "ratio " + label + ": p50 " +
           format("%.2f", ratio(top.latency.p50, bottom.latency.p50)) + ", p99 " +
           format("%.2f", ratio(top.latency.p99, bottom.latency.p99)) + ", requests/s " +
           format("%.2f", ratio(top.requestsPerSecond(), bottom.requestsPerSecond())) + "\n";
}

std::string recoveriesLine(const TargetReport& t) {
    const RecoveryCounts& r = t.recoveries;
    return t.name + " recoveries: " + plural(r.sessions, "session", "sessions") + ", " +
           plural(r.statusPackets, "status packet", "status packets") + ", " +
           plural(r.resendPackets, "resend packet", "resend packets") + ", " +
           plural(r.resentRequests, "re-sent request", "re-sent requests") + ", " +
           plural(r.strayReplies, "stray reply", "stray replies") + ", " +
           plural(r.givenUp, "request", "requests") + " given up; up to " +
           std::to_string(t.window) + " in flight\n";
}

std::string tableRow(const TargetReport& t) {
    char row[256];
    // The column widths here match the heading string in formatTable: 9, 21 and 9 characters with
    // single blanks end the requests column at character 41, as the heading does. Change both
    // together. Widths are minimums, so a longer endpoint pushes its row to the right.
    std::snprintf(row, sizeof row, "%-9s %-21s %9llu %10.1f %8.2f %8.1f %8.1f %8.1f %8.1f %8.1f\n",
                  t.name.c_str(), t.endpoint.c_str(), static_cast<unsigned long long>(t.requests),
                  t.requestsPerSecond(), t.megabytesPerSecond(), t.latency.p50, t.latency.p90,
                  t.latency.p99, t.latency.max, t.latency.mean);
    return row;
}

// Rounded as the report has always printed them: microseconds and rates to the thousandth.
// Dividing by the power of ten (not multiplying by its inverse) gives the double nearest to the
// decimal, which prints as that decimal.
double rounded(double value, int decimals = 3) {
    const double scale = std::pow(10.0, decimals);
    // For 1.23456 and three decimals this computes 1234.56, rounds it to 1235 and divides to get
    // 1.235.
    return std::round(value * scale) / scale;
}

// The nested braces become JSON objects because each inner list is a pair that starts with a
// string. Seconds keep six decimals where the other figures keep three, so short runs still show a
// useful time.
Json jsonTarget(const TargetReport& t) {
    const LatencySummary& l = t.latency;
    return {{"endpoint", t.endpoint},
            {"requests", t.requests},
            {"bytes", t.bytes},
            {"seconds", rounded(t.seconds, 6)},
            {"requests_per_second", rounded(t.requestsPerSecond())},
            {"mb_per_second", rounded(t.megabytesPerSecond())},
            {"latency_us",
             {{"min", rounded(l.min)},
              {"p50", rounded(l.p50)},
              {"p90", rounded(l.p90)},
              {"p99", rounded(l.p99)},
              {"max", rounded(l.max)},
              {"mean", rounded(l.mean)}}}};
}

Json jsonRecoveries(const TargetReport& t) {
    const RecoveryCounts& r = t.recoveries;
    return {{"sessions", r.sessions},
            {"status_packets", r.statusPackets},
            {"resend_packets", r.resendPackets},
            {"resent_requests", r.resentRequests},
            {"stray_replies", r.strayReplies},
            {"given_up", r.givenUp}};
}

Json jsonRatio(const TargetReport& top, const TargetReport& bottom) {
    return {{"p50", rounded(ratio(top.latency.p50, bottom.latency.p50))},
            {"p99", rounded(ratio(top.latency.p99, bottom.latency.p99))},
            {"requests_per_second",
             rounded(ratio(top.requestsPerSecond(), bottom.requestsPerSecond()))}};
}

Json jsonSettings(const BenchOptions& o) {
    Json settings = {{"mode", modeName(o.mode)},
                     {"host", o.host},
                     {"port", o.port},
                     {"words_min", o.words.min},
                     {"words_max", o.words.max},
                     {"clients", o.clients},
                     {"inflight", o.inflight},
                     {"requests_per_client", o.durationSeconds > 0 ? 0 : o.requests},
                     {"duration_seconds", rounded(o.durationSeconds)},
                     {"warmup", o.warmup},
                     {"seed", o.seed},
                     {"transport", transportName(o.transport)}};
    if (o.usesUdp()) {
        settings["udp_port"] = o.udpPort;
        settings["byte_order"] = byteOrderName(o.byteOrder);
        settings["udp_wait_ms"] = o.udpWaitMs;
    }
    return settings;
}

}  // namespace

std::string formatTable(const BenchOptions& options, const BenchResult& result) {
    std::string out = describeRun(options);
    out +=
        "target    endpoint               requests      req/s     MB/s   p50 us   p90 us   "
        "p99 us   max us  mean us\n";
    std::uint64_t verified = 0;
    for (const TargetReport& t : result.targets) {
        out += tableRow(t);
        verified += t.requests;
    }
    const TargetReport* tcp = result.find(kTcpTarget);
    const TargetReport* udp = result.find(kUdpTarget);
    const TargetReport* baseline = result.find(kBaselineTarget);
    if (tcp != nullptr && baseline != nullptr)
        out += ratioLine("bridge/baseline", *tcp, *baseline);
    if (udp != nullptr && tcp != nullptr)
        out += ratioLine("udp/tcp", *udp, *tcp);
    if (udp != nullptr)
        out += recoveriesLine(*udp);
    return out + "all " + plural(verified, "measured reply", "measured replies") + " verified\n";
}

std::string formatJson(const BenchOptions& options, const BenchResult& result) {
    Json out = jsonSettings(options);
    out["verified"] = true;
    for (const TargetReport& t : result.targets) {
        out[t.name] = jsonTarget(t);
        if (t.name == kUdpTarget) {
            out[t.name]["window"] = t.window;
            out[t.name]["recoveries"] = jsonRecoveries(t);
        }
    }
    const TargetReport* tcp = result.find(kTcpTarget);
    const TargetReport* udp = result.find(kUdpTarget);
    const TargetReport* baseline = result.find(kBaselineTarget);
    if (tcp != nullptr && baseline != nullptr)
        out["ratio"] = jsonRatio(*tcp, *baseline);
    if (udp != nullptr && tcp != nullptr)
        out["ratio_udp_tcp"] = jsonRatio(*udp, *tcp);
    // A host name is whatever the command line held: bytes that are no UTF-8 are replaced
    // rather than failing the report of a finished run.
    return out.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string describeGivenUp(const BenchResult& result) {
    const TargetReport* udp = result.find(kUdpTarget);
    if (udp == nullptr || udp->recoveries.givenUp == 0)
        return "";
    return "mailbox-bench: " + plural(udp->recoveries.givenUp, "request", "requests") + " to " +
           udp->name + " " + udp->endpoint + " given up after the last attempt\n";
}

}  // namespace mbxbench

#include "BenchReport.h"

#include <cstdio>

namespace mbxbench {
namespace {

std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

std::string modeName(BenchMode mode) {
    return mode == BenchMode::Ipbus ? "ipbus" : "echo";
}

std::string wordsText(const WordRange& words) {
    if (words.min == words.max)
        return std::to_string(words.min);
    return std::to_string(words.min) + "-" + std::to_string(words.max);
}

std::string plural(std::uint64_t n, const std::string& one, const std::string& many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

double ratio(double bridge, double baseline) {
    return baseline > 0 ? bridge / baseline : 0;
}

std::string describeRun(const BenchOptions& o) {
    std::string amount = o.durationSeconds > 0
                             ? format("%g s", o.durationSeconds)
                             : std::to_string(o.requests) + " requests per client per target";
    return "mailbox-bench: " + modeName(o.mode) + " mode, " + wordsText(o.words) +
           " words per request, " + plural(o.clients, "client", "clients") + ", " +
           std::to_string(o.inflight) + " in flight, " + amount + " (warm-up " +
           std::to_string(o.warmup) + ")\n";
}

std::string tableRow(const TargetReport& t) {
    char row[256];
    std::snprintf(row, sizeof row, "%-9s %-21s %9llu %10.1f %8.2f %8.1f %8.1f %8.1f %8.1f %8.1f\n",
                  t.name.c_str(), t.endpoint.c_str(), static_cast<unsigned long long>(t.requests),
                  t.requestsPerSecond(), t.megabytesPerSecond(), t.latency.p50, t.latency.p90,
                  t.latency.p99, t.latency.max, t.latency.mean);
    return row;
}

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string jsonNumber(double value) {
    return format("%.3f", value);
}

std::string jsonTarget(const TargetReport& t) {
    const LatencySummary& l = t.latency;
    return "{\"endpoint\":" + jsonString(t.endpoint) +
           ",\"requests\":" + std::to_string(t.requests) + ",\"bytes\":" + std::to_string(t.bytes) +
           ",\"seconds\":" + format("%.6f", t.seconds) +
           ",\"requests_per_second\":" + jsonNumber(t.requestsPerSecond()) +
           ",\"mb_per_second\":" + jsonNumber(t.megabytesPerSecond()) +
           ",\"latency_us\":{\"min\":" + jsonNumber(l.min) + ",\"p50\":" + jsonNumber(l.p50) +
           ",\"p90\":" + jsonNumber(l.p90) + ",\"p99\":" + jsonNumber(l.p99) +
           ",\"max\":" + jsonNumber(l.max) + ",\"mean\":" + jsonNumber(l.mean) + "}}";
}

std::string jsonSettings(const BenchOptions& o) {
    return "\"mode\":" + jsonString(modeName(o.mode)) + ",\"host\":" + jsonString(o.host) +
           ",\"port\":" + std::to_string(o.port) + ",\"words_min\":" + std::to_string(o.words.min) +
           ",\"words_max\":" + std::to_string(o.words.max) +
           ",\"clients\":" + std::to_string(o.clients) +
           ",\"inflight\":" + std::to_string(o.inflight) +
           ",\"requests_per_client\":" + std::to_string(o.durationSeconds > 0 ? 0 : o.requests) +
           ",\"duration_seconds\":" + jsonNumber(o.durationSeconds) +
           ",\"warmup\":" + std::to_string(o.warmup) + ",\"seed\":" + std::to_string(o.seed);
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
    if (result.targets.size() > 1) {
        const TargetReport& bridge = result.targets[0];
        const TargetReport& baseline = result.targets[1];
        out += "ratio bridge/baseline: p50 " +
               format("%.2f", ratio(bridge.latency.p50, baseline.latency.p50)) + ", p99 " +
               format("%.2f", ratio(bridge.latency.p99, baseline.latency.p99)) + ", requests/s " +
               format("%.2f", ratio(bridge.requestsPerSecond(), baseline.requestsPerSecond())) +
               "\n";
    }
    return out + "all " + plural(verified, "measured reply", "measured replies") + " verified\n";
}

std::string formatJson(const BenchOptions& options, const BenchResult& result) {
    std::string out = "{" + jsonSettings(options) + ",\"verified\":true";
    for (const TargetReport& t : result.targets)
        out += "," + jsonString(t.name) + ":" + jsonTarget(t);
    if (result.targets.size() > 1) {
        const TargetReport& bridge = result.targets[0];
        const TargetReport& baseline = result.targets[1];
        out +=
            ",\"ratio\":{\"p50\":" + jsonNumber(ratio(bridge.latency.p50, baseline.latency.p50)) +
            ",\"p99\":" + jsonNumber(ratio(bridge.latency.p99, baseline.latency.p99)) +
            ",\"requests_per_second\":" +
            jsonNumber(ratio(bridge.requestsPerSecond(), baseline.requestsPerSecond())) + "}";
    }
    return out + "}\n";
}

}  // namespace mbxbench

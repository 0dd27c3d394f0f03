// The two forms of a run's result: a table for people on standard output, or one JSON object
// for scripts (--json). Free functions over plain values: thread-safe.
#pragma once

#include <string>

#include "BenchOptions.h"
#include "BenchRunner.h"

namespace mbxbench {

// The table: a line describing the run, one row per target (requests, requests/s, MB/s, round
// trip p50/p90/p99/max/mean in microseconds), the ratios bridge/baseline and udp/tcp when both
// of a pair were measured, the UDP recoveries, and the verification line.
std::string formatTable(const BenchOptions& options, const BenchResult& result);

// One JSON object, ending in a newline: the run's settings, then an object per target under
// its name ("bridge", "udp", "baseline"; "udp" with its "window" and "recoveries"), with a
// baseline "ratio" with p50, p99 and requests_per_second of bridge over baseline, and over both
// transports "ratio_udp_tcp" with the same of udp over bridge.
std::string formatJson(const BenchOptions& options, const BenchResult& result);

// The line for standard error when requests over UDP were given up, or "".
std::string describeGivenUp(const BenchResult& result);

}  // namespace mbxbench

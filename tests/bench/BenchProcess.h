// The mailbox-bench program as the UDP tests start it: one run to its end, with its exit code and
// its output, and a relay of its own on a free test port.
//
// Free functions over ChildProcess, which owns and reaps each process. Not thread-safe, as
// ChildProcess is not.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace benchtest {

struct Finished {
    int exitCode;  // -1 when the run did not end within its limit
    std::string out;
    std::string err;
};

// Runs mailbox-bench with args until it exits, at most limit.
Finished runBench(std::vector<std::string> args, std::chrono::milliseconds limit);

// Starts mailbox-bench --relay toward 127.0.0.1:targetPort with options after, on a free port,
// and waits for its listening line.
// Throws: std::runtime_error as testsupport::startListening does.
testsupport::Listening startRelay(int targetPort, const std::vector<std::string>& options);

}  // namespace benchtest

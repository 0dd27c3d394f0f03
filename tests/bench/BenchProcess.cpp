/*
 * Starts the benchmark program for tests, either as one run to its end or as a relay that stays
 * up. Both put the program's path first and the caller's arguments after it.
 */
#include "BenchProcess.h"

namespace benchtest {

using testsupport::ChildProcess;

Finished runBench(std::vector<std::string> args, std::chrono::milliseconds limit) {
    args.insert(args.begin(), testsupport::benchPath());
    ChildProcess bench(args);
    // An empty result means the limit passed, and it becomes -1 below.
    const auto code = bench.waitExitCode(limit);
    return {code.value_or(-1), bench.stdoutText(), bench.stderrText()};
}

testsupport::Listening startRelay(int targetPort, const std::vector<std::string>& options) {
    const std::string target = "127.0.0.1:" + std::to_string(targetPort);
    // Both callbacks take the port under trial, so the command line and the expected listening
    // line agree.
    return testsupport::startListening(
        [&](int port) {
            std::vector<std::string> argv{testsupport::benchPath(), "--relay",    "--port",
                                          std::to_string(port),     "--relay-to", target};
            argv.insert(argv.end(), options.begin(), options.end());
            return argv;
        },
        [&](int port) {
            return "mailbox-bench: relay listening on 127.0.0.1:" + std::to_string(port) +
                   ", forwarding to " + target + "\n";
        },
        std::chrono::milliseconds(10000));
}

}  // namespace benchtest

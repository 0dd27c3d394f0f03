// The project's scripts share one command-line convention: --help prints their usage on standard
// output and exits 0; a wrong command line gives one line on standard error that names the
// mistake and points to --help, and exit status 2, before anything is built or started.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;

struct Script {
    const char* name;
    std::vector<std::string> wrong;  // a wrong command line
    const char* named;               // what its error line names
};

const Script kScripts[] = {
    {"build-arm64.sh", {"--bogus"}, "--bogus"},
    {"check-packages.sh", {"--dir"}, "--dir"},
    {"count-window-accesses.sh", {"-n", "0"}, "-n"},
    {"fuzz.sh", {"--seconds", "soon"}, "--seconds"},
    {"package.sh", {"--arch", "sparc"}, "sparc"},
    {"package.sh", {"--format", "tgz"}, "tgz"},
    {"plot-latency.sh", {"-Z"}, "-Z"},
    {"run-bridge.sh", {"--port"}, "--port"},
    {"test-arm64.sh", {"--jobs", "0"}, "--jobs"},
    {"test-board-vm.sh", {"--timeout", "later"}, "--timeout"},
    {"test-sanitizers.sh", {"memory"}, "memory"},
    {"test.sh", {"--label"}, "--label"},
    {"test-under-load.sh", {"--suites", "0"}, "--suites"},
    {"test-under-load.sh", {"--cpus", "all"}, "--cpus"},
};

std::string scriptPath(const char* name) {
    return std::string(MBX_SOURCE_DIR) + "/scripts/" + name;
}

TEST(Scripts, HelpGoesToStandardOutputWithStatusZero) {
    for (const Script& script : kScripts) {
        SCOPED_TRACE(script.name);
        ChildProcess run({scriptPath(script.name), "--help"}, ChildProcess::Run::onHost);
        ASSERT_EQ(run.waitExitCode(10s), 0) << run.stderrText();
        EXPECT_NE(run.stdoutText().find(std::string("scripts/") + script.name), std::string::npos)
            << run.stdoutText();
        EXPECT_EQ(run.stderrText(), "");
    }
}

TEST(Scripts, AWrongCommandLineGivesOneLineAndStatusTwo) {
    for (const Script& script : kScripts) {
        SCOPED_TRACE(script.name);
        std::vector<std::string> argv = {scriptPath(script.name)};
        argv.insert(argv.end(), script.wrong.begin(), script.wrong.end());
        ChildProcess run(argv, ChildProcess::Run::onHost);
        ASSERT_EQ(run.waitExitCode(10s), 2) << run.stderrText();
        const std::string error = run.stderrText();
        EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
        EXPECT_NE(error.find(script.named), std::string::npos) << error;
        EXPECT_NE(error.find("(see --help)"), std::string::npos) << error;
        EXPECT_EQ(run.stdoutText(), "");
    }
}

}  // namespace

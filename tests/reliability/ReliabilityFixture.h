// The fixture of the reliability tests: a rig with the echo firmware and the bridge, and the
// checks every test ends with.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "BridgeRig.h"
#include "Clients.h"

namespace reliability {

class ReliabilityTest : public ::testing::Test {
  protected:
    // The bounds the bridge must meet; never scaled for slow builds.
    static constexpr milliseconds kShutdownBound{1000};

    // The simulator in echo mode and a bridge over it, with bridgeOptions on its command line.
    void startEchoBridge(const std::vector<std::string>& bridgeOptions = {});

    // A fresh client gets correct echo replies for requests of several sizes.
    void expectServed(const std::string& when);

    // Interrupts the bridge and expects the ordinary end: exit status 0 within limit, "Server
    // stopped." and no sanitizer report. Returns how long it took.
    milliseconds expectCleanStop(milliseconds limit);

    // Fails the test when the bridge does not come back to its idle resources (every client thread
    // gone, every connection closed) once all clients are gone.
    void expectBackToIdle(const ProcessStats& idle);

    void TearDown() override;

    // Seconds from the environment variable name, or fallback; for longer runs by hand.
    static int secondsFromEnvironment(const char* name, int fallback);

    // Guards that only stop a hung test, scaled for slow builds.
    static milliseconds guard(milliseconds plain) { return plain * slowdown(); }

    BridgeRig rig;
};

}  // namespace reliability

// Tests of the test support itself: the helpers that the end-to-end tests rely on to start
// programs, hold ports and make memory files must do what those tests take for granted.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>

#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FrameClient;

// A port that another program took is given up for another one, and a program that exits ends
// the wait at once, with its output in the failure.
TEST(TestSupportStartListening, RetriesATakenPortAndStopsWaitingForAProgramThatExited) {
    testsupport::TempDir dir;
    const std::string device = dir.file("mem");
    testsupport::makeSparseFile(device, 0x40000000 + 0x80000);
    const testsupport::HeldPort held;
    int attempts = 0;
    const auto firstOnTheHeldPort = [&](int offered) {
        return testsupport::bridgeArgv(device)(attempts++ == 0 ? held.port() : offered);
    };
    const testsupport::Listening retried =
        testsupport::startListening(firstOnTheHeldPort, testsupport::bridgeListeningLine, 10s);
    EXPECT_EQ(attempts, 2);
    EXPECT_NE(retried.port, held.port());
    FrameClient client;
    EXPECT_TRUE(client.connect(retried.port));

    const auto begin = std::chrono::steady_clock::now();
    std::string failure;
    try {
        testsupport::startListening(testsupport::bridgeArgv(device, "xyz"),
                                    testsupport::bridgeListeningLine, 60s);
    } catch (const std::runtime_error& error) {
        failure = error.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
    EXPECT_NE(failure.find("exited with status 1"), std::string::npos) << failure;
    EXPECT_NE(failure.find("Error: Invalid value for -m: \"xyz\""), std::string::npos) << failure;
}

// A program under test holds what it opens itself and nothing of the test's: a client socket of
// the test that a program held open would keep that connection up after the test closed it.
TEST(TestSupportChildProcess, GetsOnlyStandardInputOutputAndError) {
    FrameClient unrelated;
    const testsupport::HeldPort held;
    ASSERT_TRUE(unrelated.connect(held.port(), 1s));
    testsupport::ChildProcess child({"/bin/sh", "-c", "ls /proc/$$/fd"},
                                    testsupport::ChildProcess::Run::onHost);
    EXPECT_EQ(child.waitExitCode(10s), 0);
    EXPECT_EQ(child.stdoutText(), "0\n1\n2\n");
}

TEST(TestSupportSparseFile, HasTheSizeAskedForReadsAsZerosAndIsRemade) {
    testsupport::TempDir dir;
    const std::string path = dir.file("mem");
    testsupport::makeSparseFile(path, 0x40000000 + 0x80000);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 0x40000000 + 0x80000);
    EXPECT_LT(info.st_blocks * 512, 1 << 20) << "the file is not sparse";
    std::ifstream in(path, std::ios::binary);
    in.seekg(0x40000000);
    char bytes[16] = {1};
    in.read(bytes, sizeof bytes);
    EXPECT_EQ(std::string(bytes, sizeof bytes), std::string(sizeof bytes, '\0'));

    testsupport::makeSparseFile(path, 4096);
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 4096);
    EXPECT_THROW(testsupport::makeSparseFile(dir.file("missing/mem"), 1), std::runtime_error);
}

}  // namespace

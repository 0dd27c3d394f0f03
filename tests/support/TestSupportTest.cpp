// Tests of the test support itself: the helpers that the end-to-end tests rely on to start
// programs, hold ports and make memory files must do what those tests take for granted.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>

#include "TestSupport.h"
#include "UdpClient.h"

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

// The UDP client's packets are the words an IPbus client sends, on the wire in the order asked.
TEST(TestSupportUdpClient, BuildsIpbusPacketsAndCarriesThemInEitherOrder) {
    using testsupport::ByteOrder;
    using testsupport::Words;
    EXPECT_EQ(testsupport::controlPacket(0x1234, {7, 8}), (Words{0x201234f0, 7, 8}));
    EXPECT_EQ(testsupport::resendPacket(0xffff), Words{0x20fffff2});
    Words status(16, 0);
    status[0] = 0x200000f1;
    EXPECT_EQ(testsupport::statusPacket(), status);
    EXPECT_EQ(testsupport::readTransaction(0x10, 2), (Words{0x2000020f, 0x10}));
    EXPECT_EQ(testsupport::writeTransaction(0x10, {5}), (Words{0x2000011f, 0x10, 5}));
    EXPECT_EQ(testsupport::addTransaction(0x10, 3), (Words{0x2000015f, 0x10, 3}));
    EXPECT_EQ(testsupport::readReply(2, {9}), (Words{0x200002f0, 0x20000100, 9}));
    EXPECT_EQ(testsupport::wireBytes({0x200000f1}, ByteOrder::swapped),
              std::string("\x20\x00\x00\xf1", 4));
    EXPECT_EQ(testsupport::wordsOf(std::string("\x20\x00\x00\xf1", 4), ByteOrder::swapped),
              Words{0x200000f1});
    EXPECT_EQ(testsupport::wordsOf("abc"), std::nullopt);

    testsupport::UdpClient a, b("127.0.0.2");
    ASSERT_TRUE(a.send(b.localPort(), {1, 2}, ByteOrder::swapped, "127.0.0.2"));
    EXPECT_EQ(b.receive(5s, ByteOrder::swapped), (Words{1, 2}));
    EXPECT_EQ(b.receiveBytes(0ms), std::nullopt);
}

}  // namespace

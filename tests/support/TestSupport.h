// Helpers shared by the end-to-end tests: child processes with captured output, test ports and
// the start of programs that listen on them, temporary directories, a small framed TCP client
// with time-outs, and random request words. SimAndBridge.h starts the simulator and the bridge
// together on these.
//
// Every object here owns what it starts or opens and releases it in its destructor (a child
// process is killed and reaped, a directory removed, a socket closed), so a failing test never
// leaves anything behind. None of the classes is thread-safe; give each thread its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "MemoryDir.h"

namespace testsupport {

using Words = std::vector<std::uint32_t>;
using std::chrono::milliseconds;

// A program started with fork/exec whose standard output and standard error go to files in a
// private temporary directory. Standard input is /dev/null.
class ChildProcess {
  public:
    // How argv[0] is run: a program under test goes behind MBX_TEST_EMULATOR; a host program
    // (a shell that then starts a program under test itself) runs as it is.
    enum class Run { underEmulator, onHost };
    // Where standard output goes: a file (stdoutText), or a pipe whose read end the test holds
    // (stdoutPipe), for a test of what the program does when its output blocks or goes away.
    enum class Stdout { toFile, toPipe };

    // Throws: std::runtime_error when the process cannot be started.
    explicit ChildProcess(const std::vector<std::string>& argv, Run run = Run::underEmulator,
                          Stdout out = Stdout::toFile);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int pid() const { return pid_; }
    void sendSignal(int signo) const;

    // Waits for the exit; returns the raw wait status, or nothing on time-out.
    std::optional<int> waitExit(milliseconds timeout);
    // Exit code of a normal exit, -1000 - signal for a killed process, nullopt on time-out.
    std::optional<int> waitExitCode(milliseconds timeout);
    bool running();

    // Standard output so far; for Stdout::toPipe, what has been read from the pipe so far.
    std::string stdoutText() const;
    std::string stderrText() const;
    // Polls standard output (or error) until it contains needle; false on time-out, and at once
    // when the process has exited without writing it.
    bool waitForStdout(const std::string& needle, milliseconds timeout);
    bool waitForStderr(const std::string& needle, milliseconds timeout);

    // The read end of the standard output pipe (Stdout::toPipe), -1 once closed.
    int stdoutPipe() const { return pipe_; }
    void closeStdoutPipe();
    // Reads the pipe until what has been read holds needle (with an empty needle: until the
    // program closes it), or timeout; returns all that has been read.
    std::string readStdoutPipe(const std::string& needle, milliseconds timeout);

  private:
    bool waitForText(bool errorStream, const std::string& needle, milliseconds timeout);
    // Reads what the pipe holds now, waiting at most wait for the first of it; false at its end.
    bool drainStdoutPipe(milliseconds wait);

    int pid_ = -1;
    int pipe_ = -1;
    bool piped_ = false;
    std::string pipedText_;
    bool reaped_ = false;
    int status_ = 0;
    std::string dir_;
    std::string outPath_;
    std::string errPath_;
};

// Every temporary directory of the tests is a MemoryDir: tmpfs first.
using TempDir = MemoryDir;

// Words of MBX_TEST_EMULATOR (empty when unset): the prefix that runs a program under test.
std::vector<std::string> emulatorWords();

// A TCP port that was free a moment ago, chosen at random below the kernel's range of ephemeral
// ports (net.ipv4.ip_local_port_range): the ports that connections take for themselves never
// collide with it. Another test may still take it first; startListening retries then.
int freeTcpPort();
// The same for UDP.
int freeUdpPort();

enum class Transport { tcp, udp };

// A port held by a socket of the test's own (listening, for TCP), so that a program started on it
// finds it taken. It is bound as the programs under test bind (SO_REUSEADDR for TCP), so a port
// that earlier connections left in TIME_WAIT can be held; another port is tried when one is taken
// meanwhile.
class HeldPort {
  public:
    // Throws: std::runtime_error when no test port can be held.
    explicit HeldPort(Transport transport = Transport::tcp);
    ~HeldPort();
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    int port() const { return port_; }

  private:
    int descriptor_ = -1;
    int port_ = 0;
};

// Creates (or truncates) the file at path with bytes bytes, all of them a hole: a memory file
// whose window reads as zeros, or one too short for it.
// Throws: std::runtime_error naming the file when it cannot be made.
void makeSparseFile(const std::string& path, std::uint64_t bytes);

// A program started on a port by startListening.
struct Listening {
    std::unique_ptr<ChildProcess> process;
    int port = 0;
};

// Starts the program that argvFor(port) describes on a port from freeTcpPort and waits until its
// standard output holds readyLine(port). A start that fails because the port is taken ("Address
// already in use" on its standard error) is repeated on another port; the wait ends as soon as
// the program exits.
// Throws: std::runtime_error naming the program, with its exit status and output, when it exits
// for another reason or does not get ready within timeout.
Listening startListening(const std::function<std::vector<std::string>(int port)>& argvFor,
                         const std::function<std::string(int port)>& readyLine,
                         milliseconds timeout,
                         ChildProcess::Run run = ChildProcess::Run::underEmulator,
                         ChildProcess::Stdout out = ChildProcess::Stdout::toFile);

// The bridge's command line on a port, over the memory file device at address (hexadecimal).
std::function<std::vector<std::string>(int)> bridgeArgv(const std::string& device,
                                                        const std::string& address = "40000000");
// "Server is listening on port <port>\n", the bridge's line once it listens.
std::string bridgeListeningLine(int port);

// A blocking loopback client whose every wait is bounded.
class FrameClient {
  public:
    FrameClient() = default;
    ~FrameClient();
    FrameClient(const FrameClient&) = delete;
    FrameClient& operator=(const FrameClient&) = delete;
    FrameClient(FrameClient&& other) noexcept;
    FrameClient& operator=(FrameClient&& other) noexcept;

    // Connects to 127.0.0.1:port, retrying until timeout. Returns false on failure.
    bool connect(int port, milliseconds timeout = milliseconds(3000));
    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void close();

    bool sendBytes(const std::string& bytes);
    bool sendFrame(const Words& words);
    // Reads exactly n bytes; nullopt on time-out, error or close.
    std::optional<std::string> receiveBytes(std::size_t n, milliseconds timeout);
    std::optional<Words> receiveFrame(milliseconds timeout = milliseconds(5000));
    // True when the peer closes (or resets) the connection within timeout; data is discarded.
    bool waitClosed(milliseconds timeout);

  private:
    int fd_ = -1;
};

// Frame encoding as the wire carries it: big-endian count, then words in host order.
std::string encodeFrame(const Words& words);
std::string bigEndianCount(std::uint32_t count);

// count words drawn from random, or from a generator seeded with seed (the same seed, the same
// words).
Words randomWords(std::size_t count, std::mt19937& random);
Words randomWords(std::size_t count, std::uint32_t seed);

// The options among args (each word that starts with "--", up to an '=', and "-h") that help does
// not name: what a tool's parser takes but its --help leaves out.
std::vector<std::string> optionsMissingFrom(const std::string& help,
                                            const std::vector<std::string>& args);

// How often needle occurs in text, occurrences not overlapping.
std::size_t occurrences(const std::string& text, const std::string& needle);

// Asks the bridge for its statistics (SIGUSR1) and returns the line that it writes, without the
// newline, once the whole line is there: a reader of the output file may find a line that
// straddles two of the file's pages half written. Nothing on time-out.
std::optional<std::string> askForStatistics(const ChildProcess& bridge, milliseconds timeout);
// Asks the bridge for a statistics line (SIGUSR1) and returns the count in its field name from
// the new line; nothing when no new line comes within timeout or it has no such field.
std::optional<std::uint64_t> bridgeStatistic(ChildProcess& bridge, const std::string& name,
                                             milliseconds timeout = milliseconds(10000));

// Waits until pred() holds, polling every few milliseconds; false on time-out.
template <typename Pred>
bool eventually(Pred pred, milliseconds timeout);

// mailbox-bench's reply wait (--timeout-ms) for a run whose every reply comes: only a guard
// against a hang. On a loaded machine a reply that waits behind those in flight before it takes
// far longer than the tool's default second.
inline constexpr char kBenchReplyGuardMs[] = "30000";

// Paths of the programs under test, set by the build.
std::string bridgePath();
std::string simPath();
std::string benchPath();

}  // namespace testsupport

#include <thread>
template <typename Pred>
bool testsupport::eventually(Pred pred, milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred())
            return true;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return pred();
}

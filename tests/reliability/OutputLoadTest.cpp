// The output under load: a log that stalls or crawls costs lines, never connections. Under
// systemd the bridge's output is a pipe to the journal, which can be slow or stall (a busy
// journal, a pager left open, a full disk); the clients must not notice.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ReliabilityFixture.h"

namespace reliability {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One page each: the pipes are full after a hundred lines.
constexpr int kPipeBytes = 4096;
// The connections of the churn before the well-behaved client begins: the stores of both streams
// and their pipes are full by then, and on a bridge whose client threads wait for their lines,
// every place is taken.
constexpr int kChurnBeforeServing = 2500;
constexpr int kChurnThreads = 10;
// The emulator keeps some 270 KB of every thread that has ended (one per connection): on two
// processors, where the visits below take seconds, an unbounded churn reached 89,000 connections
// and 24 GB. Under it the churn ends after this many, and the last visits may come after it.
constexpr int kMostChurnEmulated = 2 * kChurnBeforeServing;
constexpr int kAttempts = 40;
// A connection, a small request and its reply: milliseconds of work, with room for a loaded
// machine four times slower than this one.
constexpr milliseconds kServedBound{1000};

// One client's visit: connect, one request and its reply (or none), close.
bool visit(const ConnectionKind& kind, int port, std::uint32_t tag, bool request,
           milliseconds limit) {
    const Descriptor connection(connectAs(kind, port));
    return connection.get() >= 0 &&
           (!request || exchangePipelined(connection.get(), {Words{0xC4u, tag}}, limit).verified());
}

// Standard error on a named pipe of the test's own, read slowly.
class SlowErrorStream {
  public:
    explicit SlowErrorStream(const std::string& path) : path_(path) {
        ::mkfifo(path.c_str(), 0600);
        // Open before the bridge is, so that its shell's open for writing does not wait.
        reader_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ::fcntl(reader_, F_SETPIPE_SZ, kPipeBytes);
    }
    ~SlowErrorStream() {
        stop();
        ::close(reader_);
    }
    SlowErrorStream(const SlowErrorStream&) = delete;
    SlowErrorStream& operator=(const SlowErrorStream&) = delete;

    const std::string& path() const { return path_; }

    // Reads chunk bytes every 50 ms (1024: 20 KB/s), or nothing until stop (0).
    void startReading(std::size_t chunk) {
        thread_ = std::thread([this, chunk] {
            std::vector<char> bytes(std::max<std::size_t>(chunk, 1));
            while (!stopped_.load()) {
                const ssize_t n = chunk == 0 ? 0 : ::read(reader_, bytes.data(), chunk);
                if (n > 0)
                    text_.append(bytes.data(), static_cast<std::size_t>(n));
                std::this_thread::sleep_for(50ms);
            }
        });
    }
    // Stops reading slowly and takes what the pipe still holds; returns all that was read.
    const std::string& stop() {
        stopped_.store(true);
        if (thread_.joinable())
            thread_.join();
        char chunk[4096];
        for (ssize_t n; (n = ::read(reader_, chunk, sizeof chunk)) > 0;)
            text_.append(chunk, static_cast<std::size_t>(n));
        return text_;
    }

  private:
    std::string path_;
    int reader_ = -1;
    std::atomic<bool> stopped_{false};
    std::string text_;
    std::thread thread_;
};

// The first line of text that is not one that the ends of connections or a full store give; ""
// when there is none.
std::string firstStrangeLine(const std::string& text) {
    const std::regex allowed(
        "Error handling client on socket [0-9]+|"
        "Error handling [0-9]+ more clients? from 127\\.0\\.1\\.[0-9]+ within 1 s|"
        "Output fell behind: [0-9]+ lines? (was|were) dropped");
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!std::regex_match(line, allowed))
            return line;
    }
    return "";
}

// A log that does not keep up, and clients that churn.
struct LogCase {
    const char* name;
    bool outputStalled;     // standard output's pipe is never read (else it goes to a file)
    std::size_t errorRead;  // what is read of standard error every 50 ms; 0: nothing
    int sources;            // addresses that connect and leave in a loop
    bool request;           // each of their connections sends a request first
};

void PrintTo(const LogCase& c, std::ostream* out) {
    *out << c.name;
}

class OutputLoadTest : public ReliabilityTest, public ::testing::WithParamInterface<LogCase> {};

// While the log does not keep up, addresses connect and leave in a loop. A well-behaved client
// from another address, connecting anew each time, is served every time within its bound, and the
// bridge stops with status 0. (When every client thread waited for its line, the thread that wrote
// the kept lines sat in a write while hundreds of client threads waited behind it: every place
// was taken, and the well-behaved client got no reply.)
TEST_P(OutputLoadTest, ALogThatDoesNotKeepUpCostsLinesNeverClients) {
    const LogCase& c = GetParam();
    if (!allowDescriptors(4096))
        GTEST_SKIP() << "the descriptor limit cannot be raised to 4096";
    rig.startSimulator();
    const testsupport::MemoryDir dir;
    SlowErrorStream errors(dir.file("stderr"));
    const auto argvFor = [&](int port) {
        std::vector<std::string> argv = {"/bin/sh", "-c",
                                         "exec \"$0\" \"$@\" 2>'" + errors.path() + "'"};
        const auto emulator = testsupport::emulatorWords();
        argv.insert(argv.end(), emulator.begin(), emulator.end());
        for (const std::string& word :
             testsupport::bridgeArgv(rig.devicePath(), BridgeRig::kAddressHex)(port))
            argv.push_back(word);
        return argv;
    };
    testsupport::Listening bridge = testsupport::startListening(
        argvFor, testsupport::bridgeListeningLine, guard(10s), ChildProcess::Run::onHost,
        c.outputStalled ? ChildProcess::Stdout::toPipe : ChildProcess::Stdout::toFile);
    if (c.outputStalled) {
        ASSERT_GE(::fcntl(bridge.process->stdoutPipe(), F_SETPIPE_SZ, kPipeBytes), kPipeBytes);
    }
    errors.startReading(c.errorRead);
    const int port = bridge.port;

    std::atomic<bool> done{false};
    std::atomic<int> churned{0};
    std::atomic<int> churnServed{0};
    std::vector<std::thread> churn;
    const int mostChurn = emulated() ? kMostChurnEmulated : std::numeric_limits<int>::max();
    for (int t = 0; t < kChurnThreads; ++t) {
        churn.emplace_back([&, t] {
            for (int n = t; !done.load() && churned.load() < mostChurn; n += kChurnThreads) {
                const ConnectionKind from{"127.0.1." + std::to_string(10 + n % c.sources)};
                churnServed += visit(from, port, std::uint32_t(n), c.request, 2s) ? 1 : 0;
                ++churned;
                // Two thousand a second at most, which the accept loop takes even in a sanitized
                // build: faster, their connections would fill its backlog, and the kernel would
                // drop the well-behaved client's handshake whatever the log does.
                std::this_thread::sleep_for(5ms);
            }
        });
    }
    const bool churnedEnough =
        testsupport::eventually([&] { return churned.load() >= kChurnBeforeServing; }, guard(60s));

    int served = 0;
    int servedInTime = 0;
    milliseconds longest{0};
    for (int attempt = 0; churnedEnough && attempt < kAttempts; ++attempt) {
        const auto start = Clock::now();
        const bool ok = visit({"127.0.0.1"}, port, 0xB0u + attempt, true, guard(5s));
        const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
        longest = std::max(longest, took);
        served += ok ? 1 : 0;
        servedInTime += ok && took <= kServedBound ? 1 : 0;
        std::this_thread::sleep_for(25ms);
    }
    done.store(true);
    for (auto& thread : churn)
        thread.join();

    const std::string row = c.name;
    reportFigure("churn_connections_" + row, churned.load(), "connections");
    reportFigure("well_behaved_client_served_in_time_" + row, servedInTime, "visits");
    reportFigure("well_behaved_client_longest_visit_" + row, static_cast<double>(longest.count()),
                 "ms");
    ASSERT_TRUE(churnedEnough) << churned.load() << " connections churned";
    EXPECT_EQ(served, kAttempts) << "visits served";
    // Sanitizers make starting a thread (one per connection) many times slower: the bound is the
    // plain build's, the figure is reported for every build.
    if (!sanitized() && !emulated()) {
        EXPECT_EQ(servedInTime, kAttempts)
            << "visits served within " << kServedBound.count() << " ms";
    }

    const auto stopping = Clock::now();
    bridge.process->sendSignal(SIGINT);
    EXPECT_EQ(bridge.process->waitExitCode(guard(15s)), 0);
    reportFigure("stop_" + row, millisecondsSince(stopping), "ms");
    const std::string errorText = errors.stop();
    reportFigure("error_stream_bytes_read_" + row, static_cast<double>(errorText.size()), "bytes");
    EXPECT_EQ(firstStrangeLine(errorText), "");
}

INSTANTIATE_TEST_SUITE_P(
    Logs, OutputLoadTest,
    ::testing::Values(LogCase{"output_stalled_errors_read_at_20_kb_s", true, 1024, 50, true},
                      LogCase{"errors_read_at_20_kb_s_beside_connect_and_close", false, 1024, 20,
                              false},
                      LogCase{"errors_stalled_beside_connect_and_close", false, 0, 20, false}),
    [](const auto& tested) { return std::string(tested.param.name); });

}  // namespace
}  // namespace reliability

// The output's rules in-process: the store that keeps one sink's lines (its order, its bound and
// its count of what it dropped), the limit on the lines of ended connections, and the owner of
// the two streams, which writes them on a thread of its own so that a stream that stalls holds up
// neither the other stream nor any thread that hands it a line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ClientEndLog.h"
#include "LineStore.h"
#include "OutputLog.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Stream = LineStore::Stream;
using Lines = std::vector<std::string>;

// One step of a store's life: text added (whole, or dropped), or the next chunk taken.
struct Step {
    enum Kind { add, addLast, take } kind;
    Stream stream;
    std::string text;  // added; or what the take must give ("" when the store is empty)
    bool kept = true;  // for an add: whether the store keeps it
};

Step add(Stream stream, const std::string& text, bool kept = true) {
    return {Step::add, stream, text, kept};
}
Step addLast(Stream stream, const std::string& text, bool kept = true) {
    return {Step::addLast, stream, text, kept};
}
Step take(Stream stream, const std::string& text) {
    return {Step::take, stream, text, true};
}
Step takeNothing() {
    return {Step::take, Stream::out, "", true};
}

std::string line(char c, std::size_t length) {
    return std::string(length - 1, c) + "\n";
}

struct Shape {
    std::size_t capacity;
    std::size_t lastRoom;
    std::size_t chunk;  // what each take may move
};

struct StoreCase {
    const char* name;
    Shape shape;
    std::vector<Step> steps;
};

void PrintTo(const StoreCase& c, std::ostream* out) {
    *out << c.name;
}

const Stream kOut = Stream::out;
const Stream kError = Stream::error;

// With capacity 96 and no room kept for a last piece, text may take 96 - 2 * 8 (a mark for each
// stream) = 80 bytes: four lines of 10 bytes (18 bytes each with their overhead).
std::vector<StoreCase> storeCases() {
    const std::string a = line('a', 10), b = line('b', 10), c = line('c', 10), d = line('d', 10);
    const std::string e = line('e', 10), f = line('f', 10);
    return {
        {"lines_of_one_stream_go_in_one_chunk",
         {96, 0, 64},
         {add(kOut, a), add(kOut, b), add(kOut, c), take(kOut, a + b + c), takeNothing()}},
        {"each_chunk_holds_one_stream_in_the_order_of_adding",
         {96, 0, 64},
         {add(kOut, a), add(kError, b), add(kError, c), add(kOut, d), take(kOut, a),
          take(kError, b + c), take(kOut, d), takeNothing()}},
        {"a_chunk_ends_before_a_line_that_does_not_fit_it",
         {96, 0, 25},
         {add(kOut, a), add(kOut, b), add(kOut, c), take(kOut, a + b), take(kOut, c)}},
        {"a_line_longer_than_a_chunk_is_cut_across_chunks",
         {200, 0, 64},
         {add(kOut, line('x', 100)), add(kOut, a), take(kOut, std::string(64, 'x')),
          take(kOut, std::string(35, 'x') + "\n" + a), takeNothing()}},
        {"what_finds_no_room_is_dropped_and_noted_after_what_was_kept",
         {96, 0, 64},
         {add(kOut, a), add(kOut, b), add(kOut, c), add(kOut, d), add(kOut, e, false),
          add(kOut, f, false), take(kOut, a + b + c + d),
          take(kOut, "Output fell behind: 2 lines were dropped\n"), takeNothing()}},
        // Lines of 40 bytes: four fit, and a chunk of 64 takes one.
        {"the_note_stands_where_the_first_line_was_dropped_and_counts_until_it_is_taken",
         {16 + 4 * 48, 0, 64},
         {add(kOut, line('a', 40)), add(kOut, line('b', 40)), add(kOut, line('c', 40)),
          add(kOut, line('d', 40)), add(kOut, line('e', 40), false), take(kOut, line('a', 40)),
          add(kOut, line('f', 40)), add(kOut, line('g', 40), false), take(kOut, line('b', 40)),
          take(kOut, line('c', 40)), take(kOut, line('d', 40)),
          take(kOut, "Output fell behind: 2 lines were dropped\n"), take(kOut, line('f', 40)),
          takeNothing()}},
        {"each_stream_notes_its_own_drops",
         {96, 0, 64},
         {add(kOut, a), add(kOut, b), add(kError, c), add(kError, d), add(kError, e, false),
          add(kOut, f, false), add(kError, a, false), take(kOut, a + b), take(kError, c + d),
          take(kError, "Output fell behind: 2 lines were dropped\n"),
          take(kOut, "Output fell behind: 1 line was dropped\n"), takeNothing()}},
        {"a_block_is_kept_or_dropped_whole_and_counted_in_lines",
         {96, 0, 64},
         {add(kOut, a + b + c + d + e + f + a + b + c, false), add(kOut, a + b),
          take(kOut, "Output fell behind: 9 lines were dropped\n"), take(kOut, a + b)}},
        {"the_last_piece_takes_the_room_kept_for_it_after_the_note",
         {96 + 24, 24, 64},
         {add(kOut, a), add(kOut, b), add(kOut, c), add(kOut, d), add(kOut, e, false),
          addLast(kOut, "Server stopped.\n"), take(kOut, a + b + c + d),
          take(kOut, "Output fell behind: 1 line was dropped\n"), take(kOut, "Server stopped.\n"),
          takeNothing()}},
        {"a_last_piece_longer_than_the_room_kept_for_it_needs_room_of_its_own",
         {96 + 24, 24, 64},
         {add(kOut, a), add(kOut, b), add(kOut, c), add(kOut, d),
          addLast(kOut, line('L', 30), false), take(kOut, a + b + c + d),
          take(kOut, "Output fell behind: 1 line was dropped\n")}},
    };
}

class StoreTest : public ::testing::TestWithParam<StoreCase> {};

TEST_P(StoreTest, KeepsWhatFitsInOrderAndNotesWhatItDropped) {
    const StoreCase& c = GetParam();
    std::vector<char> storage(c.shape.capacity);
    LineStore store(storage.data(), storage.size(), c.shape.lastRoom);
    std::vector<char> out(c.shape.chunk);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        if (step.kind == Step::take) {
            const LineStore::Chunk chunk = store.take(out.data(), out.size());
            EXPECT_EQ(std::string(out.data(), chunk.size), step.text);
            if (!step.text.empty()) {
                EXPECT_EQ(chunk.stream, step.stream);
            }
            continue;
        }
        const auto lines =
            static_cast<std::uint32_t>(std::count(step.text.begin(), step.text.end(), '\n'));
        const bool kept =
            step.kind == Step::add
                ? store.add(step.stream, step.text.data(), step.text.size(), lines)
                : store.addLast(step.stream, step.text.data(), step.text.size(), lines);
        EXPECT_EQ(kept, step.kept);
        EXPECT_LE(store.bytesUsed(), store.capacity());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreTest, ::testing::ValuesIn(storeCases()),
                         [](const auto& tested) { return std::string(tested.param.name); });

// The lines of text that are not drop notes; adds the notes' counts to dropped.
std::string withoutNotes(const std::string& text, std::uint64_t& dropped) {
    const std::regex note("Output fell behind: ([0-9]+) lines? (was|were) dropped");
    std::string rest;
    std::istringstream in(text);
    for (std::string one; std::getline(in, one);) {
        std::smatch match;
        if (std::regex_match(one, match, note))
            dropped += std::stoull(match[1]);
        else
            rest += one + "\n";
    }
    return rest;
}

// Pieces of every length, added and taken at random so that they wrap around the end of the
// ring in every way: each stream's kept bytes come out as they went in, and its notes count every
// line it dropped.
TEST(LineStore, PiecesThatWrapAroundTheRingComeOutAsTheyWentIn) {
    std::vector<char> storage(1000);
    LineStore store(storage.data(), storage.size());
    std::mt19937 random(7);
    std::string expected[2];
    std::string written[2];
    std::uint64_t dropped[2] = {0, 0};
    std::uint64_t noted[2] = {0, 0};
    char out[64];
    for (int round = 0; round < 20000; ++round) {
        const auto stream = static_cast<Stream>(random() % 2);
        const int s = static_cast<int>(stream);
        if (random() % 3 != 0) {
            const std::string text = line(static_cast<char>('a' + round % 26), 1 + random() % 150);
            if (store.add(stream, text.data(), text.size()))
                expected[s] += text;
            else
                ++dropped[s];
            continue;
        }
        const LineStore::Chunk chunk = store.take(out, sizeof out);
        written[static_cast<int>(chunk.stream)].append(out, chunk.size);
    }
    for (LineStore::Chunk chunk = store.take(out, sizeof out); chunk.size > 0;
         chunk = store.take(out, sizeof out))
        written[static_cast<int>(chunk.stream)].append(out, chunk.size);
    for (int s = 0; s < 2; ++s) {
        EXPECT_EQ(withoutNotes(written[s], noted[s]), expected[s]) << "stream " << s;
        EXPECT_EQ(noted[s], dropped[s]) << "stream " << s;
        EXPECT_GT(dropped[s], 0u) << "the store never filled: the test shows nothing";
    }
    EXPECT_TRUE(store.empty());
}

TEST(LineStore, ClearingCountsEveryLineThatIsDropped) {
    std::vector<char> storage(96);
    LineStore store(storage.data(), storage.size());
    const std::string block = "one\ntwo\n";
    EXPECT_TRUE(store.add(kOut, block.data(), block.size(), 2));
    EXPECT_TRUE(store.add(kError, "x\n", 2));
    EXPECT_FALSE(store.add(kError, std::string(90, 'y').data(), 90, 3));
    char out[64];
    // Half of the first piece is out already: it still counts.
    ASSERT_EQ(store.take(out, 64).size, 8u);
    EXPECT_EQ(store.clear(), 1u + 3u);
    EXPECT_TRUE(store.empty());
    EXPECT_EQ(store.take(out, sizeof out).size, 0u);
    EXPECT_EQ(store.droppedLines(kError), 0u);
}

// Ends of connections: the first 64 of a source within a second of its first have their lines,
// the rest are counted in one line once the second is over.
TEST(ClientEndLog, EachSourceGetsItsLinesForASecondAndACountOfTheRest) {
    ClientEndLog log;
    const auto t0 = ClientEndLog::Clock::now();
    const auto at = [t0](int ms) { return t0 + std::chrono::milliseconds(ms); };
    const std::uint64_t limit = ClientEndLog::kLinesPerWindow;
    for (std::uint64_t n = 0; n < limit; ++n) {
        ASSERT_EQ(log.ended(at(static_cast<int>(n)), "10.0.0.1", static_cast<int>(100 + n)),
                  Lines{"Error handling client on socket " + std::to_string(100 + n)})
            << n;
    }
    const struct {
        int ms;
        const char* ip;
        int socket;
        Lines lines;
    } cases[] = {
        {100, "10.0.0.1", 7, {}},
        {200, "10.0.0.1", 8, {}},
        // Another source has a window of its own.
        {300, "10.0.0.2", 9, {"Error handling client on socket 9"}},
        {999, "10.0.0.1", 10, {}},
        // The window is over: its count first, then this end opens the next one.
        {1000,
         "10.0.0.1",
         11,
         {"Error handling 3 more clients from 10.0.0.1 within 1 s",
          "Error handling client on socket 11"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ms);
        EXPECT_EQ(log.ended(at(c.ms), c.ip, c.socket), c.lines);
    }
    EXPECT_EQ(log.nextEnd(), at(1300));
    EXPECT_EQ(log.summaries(at(1299)), Lines{});
    EXPECT_EQ(log.summaries(at(1300)), Lines{});
    for (int n = 0; n < static_cast<int>(limit); ++n)
        log.ended(at(1500), "10.0.0.1", n);
    EXPECT_EQ(log.allSummaries(), Lines{"Error handling 1 more client from 10.0.0.1 within 1 s"});
    EXPECT_EQ(log.nextEnd(), std::nullopt);
}

TEST(ClientEndLog, SourcesBeyondTheTableShareOneCount) {
    ClientEndLog log;
    const auto now = ClientEndLog::Clock::now();
    const auto source = [](std::size_t n) {
        return "10.1." + std::to_string(n / 256) + "." + std::to_string(n % 256);
    };
    for (std::size_t n = 0; n < SourceWindows::kMostSources; ++n)
        ASSERT_EQ(log.ended(now, source(n), 1).size(), 1u) << n;
    for (std::size_t n = SourceWindows::kMostSources; n < SourceWindows::kMostSources + 5; ++n)
        EXPECT_EQ(log.ended(now, source(n), 1), Lines{});
    EXPECT_EQ(log.allSummaries(),
              Lines{"Error handling 5 more clients from other addresses within 1 s"});
}

// Standard output and standard error on pipes of the test's own for as long as it lives; the
// streams of the process are put back when it goes. Nothing may be asserted meanwhile: a failure
// would be written into the pipes.
class RedirectedOutput {
  public:
    explicit RedirectedOutput(bool onePipe) {
        savedOut_ = ::dup(STDOUT_FILENO);
        savedError_ = ::dup(STDERR_FILENO);
        makePipe(out_);
        if (onePipe) {
            error_[0] = error_[1] = -1;
            ::dup2(out_[1], STDERR_FILENO);
        } else {
            makePipe(error_);
            ::dup2(error_[1], STDERR_FILENO);
        }
        ::dup2(out_[1], STDOUT_FILENO);
    }
    ~RedirectedOutput() {
        ::dup2(savedOut_, STDOUT_FILENO);
        ::dup2(savedError_, STDERR_FILENO);
        for (const int descriptor :
             {savedOut_, savedError_, out_[0], out_[1], error_[0], error_[1]})
            if (descriptor >= 0)
                ::close(descriptor);
    }
    RedirectedOutput(const RedirectedOutput&) = delete;
    RedirectedOutput& operator=(const RedirectedOutput&) = delete;

    int outReader() const { return out_[0]; }
    int errorReader() const { return error_[0]; }

    // Reads from reader until text holds count lines or limit passes; returns all read.
    static std::string readLines(int reader, std::size_t count, std::chrono::milliseconds limit) {
        std::string text;
        const auto deadline = Clock::now() + limit;
        while (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) < count) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd readable{reader, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) != 1)
                break;
            char chunk[4096];
            const ssize_t n = ::read(reader, chunk, sizeof chunk);
            if (n <= 0)
                break;
            text.append(chunk, static_cast<std::size_t>(n));
        }
        return text;
    }

  private:
    static void makePipe(int ends[2]) {
        if (::pipe2(ends, O_CLOEXEC) != 0)
            ends[0] = ends[1] = -1;
        // One page: it is full after a hundred lines.
        ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
    }

    int savedOut_ = -1;
    int savedError_ = -1;
    int out_[2] = {-1, -1};
    int error_[2] = {-1, -1};
};

std::string taggedLine(int thread, int n) {
    return "thread " + std::to_string(thread) + " line " + std::to_string(n) + "\n";
}

// Whether the lines of text are whole and each thread's in order; counts those lines and the
// lines that the notes of text say were dropped.
struct Reading {
    bool inOrder = true;
    std::size_t lines = 0;
    std::uint64_t droppedInNotes = 0;
    std::string firstProblem;
};

Reading readTagged(const std::string& text, int threads) {
    Reading reading;
    std::vector<int> last(static_cast<std::size_t>(threads), -1);
    const std::regex tagged("thread ([0-9]+) line ([0-9]+)");
    const std::regex note("Output fell behind: ([0-9]+) lines? (was|were) dropped");
    std::istringstream in(text);
    for (std::string one; std::getline(in, one);) {
        std::smatch match;
        if (std::regex_match(one, match, note)) {
            reading.droppedInNotes += std::stoull(match[1]);
            continue;
        }
        if (!std::regex_match(one, match, tagged) || std::stoi(match[1]) >= threads ||
            std::stoi(match[2]) <= last[std::stoul(match[1])]) {
            if (reading.firstProblem.empty())
                reading.firstProblem = one;
            reading.inOrder = false;
            continue;
        }
        last[std::stoul(match[1])] = std::stoi(match[2]);
        ++reading.lines;
    }
    return reading;
}

// Runs task on a thread of its own; true when it is done within limit. A task that never ends
// (a thread held up by the output) is left behind, and the test fails instead of hanging.
bool doneWithin(std::function<void()> task, std::chrono::milliseconds limit) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([task = std::move(task), done] {
        task();
        done->set_value();
    }).detach();
    return finished.wait_for(limit) == std::future_status::ready;
}

constexpr int kThreads = 4;
constexpr int kOutLines = 2000;
constexpr int kErrorLines = 50;
// A guard only: handing lines takes microseconds.
constexpr std::chrono::milliseconds kGuard{10000};

// Reads reader on a thread of its own, from now until finish is called and the pipe is empty.
class PipeReader {
  public:
    explicit PipeReader(int reader)
        : thread_([this, reader] {
              for (;;) {
                  const bool last = finished_.load();
                  const std::string some = RedirectedOutput::readLines(reader, SIZE_MAX, 20ms);
                  text_ += some;
                  if (last && some.empty())
                      return;
              }
          }) {}
    ~PipeReader() { finish(); }
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;

    // Returns: all that was read.
    const std::string& finish() {
        finished_.store(true);
        if (thread_.joinable())
            thread_.join();
        return text_;
    }

  private:
    std::atomic<bool> finished_{false};
    std::string text_;
    std::thread thread_;
};

void handTaggedLines() {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int n = 0; n < kOutLines; ++n) {
                OutputLog::write(OutputLog::Stream::out, taggedLine(t, n));
                if (n % (kOutLines / kErrorLines) == 0)
                    OutputLog::write(OutputLog::Stream::error, taggedLine(t, n));
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
}

// Standard output stalls (nobody reads its pipe) while four threads hand it thousands of lines,
// and standard error is read: every thread goes on at once, the error lines all come out while
// standard output is still stalled, and once it is read its lines are there in each thread's
// order, with notes that count every line that found no room.
TEST(OutputLog, AStalledStreamHoldsUpNeitherTheOtherStreamNorAnyThread) {
    bool handed = false;
    std::string outText;
    std::string errorText;
    const std::uint64_t droppedBefore = OutputLog::droppedLines();
    {
        RedirectedOutput streams(false);
        std::optional<OutputLog::Session> session(std::in_place);
        handed = doneWithin(handTaggedLines, kGuard);
        errorText =
            RedirectedOutput::readLines(streams.errorReader(), kThreads * kErrorLines, kGuard);
        // Read from now on: the end of the session writes what is kept as standard output takes
        // it.
        PipeReader reader(streams.outReader());
        session.reset();
        outText = reader.finish();
    }
    const std::uint64_t dropped = OutputLog::droppedLines() - droppedBefore;
    ASSERT_TRUE(handed) << "a thread was held up by the output";
    const Reading errors = readTagged(errorText, kThreads);
    EXPECT_TRUE(errors.inOrder) << errors.firstProblem;
    EXPECT_EQ(errors.lines, static_cast<std::size_t>(kThreads * kErrorLines));
    EXPECT_EQ(errors.droppedInNotes, 0u);
    const Reading out = readTagged(outText, kThreads);
    EXPECT_TRUE(out.inOrder) << out.firstProblem;
    EXPECT_GT(dropped, 0u) << "the store held every line: the test shows nothing";
    EXPECT_EQ(out.droppedInNotes, dropped);
    EXPECT_EQ(out.lines + out.droppedInNotes, static_cast<std::size_t>(kThreads * kOutLines));
}

// Both streams on one pipe, as under systemd's journal: one store keeps one order, even while the
// pipe is full.
TEST(OutputLog, BothStreamsOnOnePipeKeepTheOrderOfHanding) {
    std::string text;
    {
        RedirectedOutput streams(true);
        std::optional<OutputLog::Session> session(std::in_place);
        for (int n = 0; n < 1000; ++n)
            OutputLog::write(n % 3 == 0 ? OutputLog::Stream::error : OutputLog::Stream::out,
                             taggedLine(0, n));
        PipeReader reader(streams.outReader());
        session.reset();
        text = reader.finish();
    }
    const Reading reading = readTagged(text, 1);
    EXPECT_TRUE(reading.inOrder) << reading.firstProblem;
    EXPECT_EQ(reading.lines, 1000u);
}

// A stream that takes nothing at the end of a session: the end waits no longer than the finish
// time, and what was kept is dropped and counted. The lines that the pipe had taken are whole.
TEST(OutputLog, TheEndOfASessionWaitsForAStalledStreamOnlyForTheFinishTime) {
    std::chrono::milliseconds ended{0};
    std::string text;
    const std::uint64_t droppedBefore = OutputLog::droppedLines();
    {
        RedirectedOutput streams(false);
        std::optional<OutputLog::Session> session(std::in_place);
        for (int n = 0; n < 1000; ++n)
            OutputLog::write(OutputLog::Stream::out, taggedLine(0, n));
        const auto start = Clock::now();
        session.reset();
        ended = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        text = RedirectedOutput::readLines(streams.outReader(), SIZE_MAX, 100ms);
    }
    const Reading reading = readTagged(text, 1);
    EXPECT_TRUE(reading.inOrder) << reading.firstProblem;
    EXPECT_GT(reading.lines, 0u);
    EXPECT_EQ(reading.lines + (OutputLog::droppedLines() - droppedBefore), 1000u);
    EXPECT_GE(ended, OutputLog::kFinishTime);
    // The finish time itself, and a margin for a machine that wakes the writer late.
    EXPECT_LT(ended, OutputLog::kFinishTime + 2s);
}

// The count of the ends beyond a source's limit comes once its second is over, from the writer,
// without any other line to carry it.
TEST(OutputLog, EndsBeyondTheLimitAreCountedInALineOnceTheSecondIsOver) {
    const int ends = static_cast<int>(ClientEndLog::kLinesPerWindow) + 6;
    std::string text;
    {
        RedirectedOutput streams(false);
        const OutputLog::Session session;
        for (int n = 0; n < ends; ++n)
            OutputLog::clientEnded("10.9.8.7", n);
        text = RedirectedOutput::readLines(streams.errorReader(), ClientEndLog::kLinesPerWindow + 1,
                                           kGuard);
    }
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'),
              static_cast<std::ptrdiff_t>(ClientEndLog::kLinesPerWindow + 1));
    EXPECT_NE(text.find("Error handling client on socket 0\nError handling client on socket 1\n"),
              std::string::npos);
    EXPECT_NE(text.find("Error handling 6 more clients from 10.9.8.7 within 1 s\n"),
              std::string::npos)
        << text;
}

}  // namespace

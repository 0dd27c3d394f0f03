#include "OutputLog.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "ClientEndLog.h"
#include "RefusalLog.h"
#include "SignalBlock.h"

namespace {

using Clock = std::chrono::steady_clock;
using Stream = OutputLog::Stream;

// A pipe takes a write of up to this many bytes (PIPE_BUF) whole or not at all.
constexpr std::size_t kChunkBytes = 4096;
// How much longer than the finish time the end of a session waits for the writer, which looks at
// the time whenever it wakes and wakes at the finish time at the latest.
constexpr std::chrono::milliseconds kWriterGrace{500};
// Room in each store for the last line of the output ("Server stopped.", or the error that ends
// the bridge), which must come out however full the store was.
constexpr std::size_t kLastLineRoom = 512;
// Without a wake-up descriptor (none could be made), the writer looks for new lines this often.
constexpr int kWakeWithoutDescriptorMs = 50;

// The stores' bytes: plain static storage, there for as long as the process runs. Standard
// output's is large enough for the trace; without it only its first kStoreBytes are touched.
char gOutBytes[OutputLog::kTraceStoreBytes];
char gErrorBytes[OutputLog::kStoreBytes];

// How the writer reaches one stream.
struct Destination {
    int descriptor = -1;
    bool own = false;        // opened for the session, closed at its end
    bool socket = false;     // sent to with MSG_DONTWAIT
    bool pollFirst = false;  // blocking: written only once poll says that it takes a write
};

// Bytes that the writer has taken from a store and not written yet.
struct InFlight {
    char bytes[kChunkBytes];
    std::size_t size = 0;
    std::size_t written = 0;
    Stream stream = Stream::out;
    bool ready = true;  // the stream took the last write, or poll said that it takes one now
    bool pending() const { return written < size; }
};

// What a writer works with, its own: a writer left behind must not share it with the next one.
struct Writer {
    std::uint64_t generation = 0;
    Destination destinations[2];  // by stream
    InFlight flights[2];          // by store
};

enum class Mode {
    direct,     // no writer: each line is written at once by the thread that hands it
    serving,    // the writer writes what is kept
    finishing,  // the end of a session: the writer writes what is kept until the deadline
    closed,     // the writer is stuck in a write: every line is dropped
};

struct State {
    std::mutex mutex;
    Mode mode = Mode::direct;
    // Cleared by writeLast: nothing may follow the last line.
    bool acceptsLines = true;
    int sessions = 0;
    // Store 0 keeps standard output's lines and store 1 standard error's; when both streams lead
    // to one place, store 0 keeps them all, in one order.
    LineStore stores[2] = {LineStore(gOutBytes, OutputLog::kStoreBytes, kLastLineRoom),
                           LineStore(gErrorBytes, OutputLog::kStoreBytes, kLastLineRoom)};
    bool shared = false;
    Destination destinations[2];  // by stream, for the session's writer
    RefusalLog refusals;
    ClientEndLog ends;
    std::uint64_t dropped = 0;
    std::thread writer;
    bool writerWaiting = false;
    bool writerDone = false;
    // Counts writers: one that the end of its session had to leave behind (stuck in a write)
    // finds another number when it wakes, and ends without touching anything of its successor's.
    std::uint64_t generation = 0;
    std::condition_variable done;
    Clock::time_point deadline;
    // An eventfd that wakes the writer; made once and never closed, so that no thread can signal
    // a descriptor that has come to mean something else.
    int wake = -1;
};

// Holds a T that is never destroyed.
template <typename T>
union Forever {
    Forever() : value() {}
    ~Forever() {}
    T value;
};

State& state() {
    static Forever<State> instance;
    return instance.value;
}

int standardDescriptor(Stream stream) {
    return stream == Stream::error ? STDERR_FILENO : STDOUT_FILENO;
}

int storeOf(const State& st, Stream stream) {
    return st.shared ? 0 : static_cast<int>(stream);
}

int storesIn(const State& st) {
    return st.shared ? 1 : 2;
}

std::uint32_t linesIn(const char* text, std::size_t size) {
    return static_cast<std::uint32_t>(std::count(text, text + size, '\n'));
}

// Writes all of text with write(2), whatever interrupts it: a signal (EINTR, or a write cut short)
// and a descriptor that is not ready yet are waited out. A line that cannot be written at all
// (the reader is gone: EPIPE) is dropped.
void writeWaiting(int descriptor, const char* text, std::size_t size) {
    std::size_t written = 0;
    while (written < size) {
        const ssize_t result = ::write(descriptor, text + written, size - written);
        if (result > 0) {
            written += static_cast<std::size_t>(result);
        } else if (result < 0 && errno == EINTR) {
            continue;
        } else if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd ready{descriptor, POLLOUT, 0};
            ::poll(&ready, 1, -1);
        } else {
            return;
        }
    }
}

void signalWriter(const State& st) {
    if (st.wake < 0)
        return;
    const std::uint64_t one = 1;
    const ssize_t ignored = ::write(st.wake, &one, sizeof one);
    (void)ignored;
}

// Requires: st.mutex held.
void wakeWriter(State& st) {
    if (!st.writerWaiting)
        return;
    st.writerWaiting = false;
    signalWriter(st);
}

// Requires: st.mutex held.
void hand(State& st, Stream stream, const char* text, std::size_t size, std::uint32_t lines,
          bool last = false) {
    if (!st.acceptsLines || st.mode == Mode::closed)
        return;
    if (st.mode == Mode::direct) {
        writeWaiting(standardDescriptor(stream), text, size);
        return;
    }
    LineStore& store = st.stores[storeOf(st, stream)];
    const bool kept =
        last ? store.addLast(stream, text, size, lines) : store.add(stream, text, size, lines);
    if (!kept)
        st.dropped += lines;
    wakeWriter(st);
}

void handLine(State& st, Stream stream, std::string line) {
    line += '\n';
    hand(st, stream, line.data(), line.size(), 1);
}

// The summaries of the rate limits' windows that are over by now.
// Requires: st.mutex held.
void addSummaries(State& st, Clock::time_point now) {
    for (std::string& line : st.refusals.summaries(now))
        handLine(st, Stream::error, std::move(line));
    for (std::string& line : st.ends.summaries(now))
        handLine(st, Stream::error, std::move(line));
}

std::optional<Clock::time_point> nextWake(const State& st) {
    std::optional<Clock::time_point> next = st.refusals.nextEnd();
    const auto ends = st.ends.nextEnd();
    if (ends && (!next || *ends < *next))
        next = ends;
    if (st.mode == Mode::finishing && (!next || st.deadline < *next))
        next = st.deadline;
    return next;
}

// How the writer reaches stream standard: a socket without blocking; a pipe or a terminal through
// a non-blocking descriptor of its own (setting O_NONBLOCK on the standard descriptor would change
// it for every process that shares it, a shell among them); a file as it is, since it takes a write
// at once.
Destination destinationOf(int standard, const struct stat& info) {
    Destination to;
    to.descriptor = standard;
    if (S_ISSOCK(info.st_mode)) {
        to.socket = true;
    } else if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode)) {
        const std::string path = "/proc/self/fd/" + std::to_string(standard);
        const int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (own >= 0) {
            to.descriptor = own;
            to.own = true;
        } else {
            to.pollFirst = true;
        }
    }
    return to;
}

// Requires: no writer running.
void prepareDestinations(State& st) {
    struct stat out {};
    struct stat error {};
    const bool outKnown = ::fstat(STDOUT_FILENO, &out) == 0;
    const bool errorKnown = ::fstat(STDERR_FILENO, &error) == 0;
    st.shared = outKnown && errorKnown && out.st_dev == error.st_dev && out.st_ino == error.st_ino;
    st.destinations[0] = outKnown ? destinationOf(STDOUT_FILENO, out) : Destination{STDOUT_FILENO};
    st.destinations[1] =
        errorKnown ? destinationOf(STDERR_FILENO, error) : Destination{STDERR_FILENO};
}

// Requires: no writer running.
void closeDestinations(State& st) {
    for (Destination& to : st.destinations) {
        if (to.own)
            ::close(to.descriptor);
        to = Destination{};
    }
}

// Requires: st.mutex held.
void refill(State& st, Writer& writer) {
    for (int s = 0; s < storesIn(st); ++s) {
        InFlight& flight = writer.flights[s];
        if (flight.pending() || st.stores[s].empty())
            continue;
        const LineStore::Chunk chunk = st.stores[s].take(flight.bytes, sizeof flight.bytes);
        flight.size = chunk.size;
        flight.written = 0;
        flight.stream = chunk.stream;
    }
}

bool anyPending(const Writer& writer) {
    return writer.flights[0].pending() || writer.flights[1].pending();
}

bool anyWritable(const Writer& writer) {
    for (const InFlight& flight : writer.flights) {
        if (flight.pending() && flight.ready)
            return true;
    }
    return false;
}

ssize_t writeOnce(const Destination& to, const char* bytes, std::size_t size) {
    if (to.socket)
        return ::send(to.descriptor, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    return ::write(to.descriptor, bytes, size);
}

bool takesAWriteNow(int descriptor) {
    pollfd ready{descriptor, POLLOUT, 0};
    return ::poll(&ready, 1, 0) == 1;
}

// Writes what the stream takes of flight without waiting; a stream that takes nothing is left to
// poll. A stream that fails (its reader is gone) drops the bytes.
void writeSome(const Destination& to, InFlight& flight) {
    if (to.pollFirst && !takesAWriteNow(to.descriptor)) {
        flight.ready = false;
        return;
    }
    std::size_t size = flight.size - flight.written;
    for (;;) {
        const ssize_t result = writeOnce(to, flight.bytes + flight.written, size);
        if (result > 0) {
            flight.written += static_cast<std::size_t>(result);
            return;
        }
        if (result < 0 && errno == EINTR)
            continue;
        if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A full pipe may still take a line into the room left in its last page, where the
            // whole chunk does not fit: every line that it takes is out sooner.
            const char* at = flight.bytes + flight.written;
            const auto* newline = static_cast<const char*>(std::memchr(at, '\n', size));
            const std::size_t line = newline ? static_cast<std::size_t>(newline - at) + 1 : size;
            if (line < size) {
                size = line;
                continue;
            }
            flight.ready = false;
            return;
        }
        flight.written = flight.size;
        return;
    }
}

void writeReady(Writer& writer) {
    for (InFlight& flight : writer.flights) {
        if (flight.pending() && flight.ready)
            writeSome(writer.destinations[static_cast<int>(flight.stream)], flight);
    }
}

// Sleeps until a line is handed, a stream that was full takes a write again, a rate limit's
// window ends or the finish time comes.
// Requires: lock holds st.mutex.
void waitForOutput(State& st, Writer& writer, std::unique_lock<std::mutex>& lock) {
    pollfd watched[3];
    InFlight* flights[3] = {nullptr, nullptr, nullptr};
    nfds_t count = 0;
    if (st.wake >= 0)
        watched[count++] = pollfd{st.wake, POLLIN, 0};
    for (InFlight& flight : writer.flights) {
        if (!flight.pending())
            continue;
        flights[count] = &flight;
        watched[count++] =
            pollfd{writer.destinations[static_cast<int>(flight.stream)].descriptor, POLLOUT, 0};
    }
    int timeout = st.wake >= 0 ? -1 : kWakeWithoutDescriptorMs;
    if (const auto next = nextWake(st)) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
        const int ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
    }
    st.writerWaiting = true;
    lock.unlock();
    if (::poll(watched, count, timeout) > 0) {
        for (nfds_t i = 0; i < count; ++i) {
            if (watched[i].revents == 0)
                continue;
            if (flights[i] != nullptr) {
                flights[i]->ready = true;
            } else {
                std::uint64_t signals = 0;
                const ssize_t ignored = ::read(st.wake, &signals, sizeof signals);
                (void)ignored;
            }
        }
    }
    lock.lock();
    st.writerWaiting = false;
}

// At the deadline of a finish: what the output has not taken is dropped.
// Requires: st.mutex held.
void dropTheRest(State& st, Writer& writer) {
    std::uint64_t lines = 0;
    for (int s = 0; s < 2; ++s) {
        lines += st.stores[s].clear();
        InFlight& flight = writer.flights[s];
        if (flight.pending())
            lines += std::max<std::uint32_t>(
                1, linesIn(flight.bytes + flight.written, flight.size - flight.written));
        flight.size = flight.written = 0;
    }
    st.dropped += lines;
}

void runWriter(Writer writer) {
    State& st = state();
    std::unique_lock<std::mutex> lock(st.mutex);
    while (st.generation == writer.generation) {
        addSummaries(st, Clock::now());
        refill(st, writer);
        if (st.mode == Mode::finishing && (!anyPending(writer) || Clock::now() >= st.deadline)) {
            dropTheRest(st, writer);
            st.mode = Mode::direct;
            st.writerDone = true;
            st.done.notify_all();
            return;
        }
        if (!anyWritable(writer)) {
            waitForOutput(st, writer, lock);
            continue;
        }
        lock.unlock();
        writeReady(writer);
        lock.lock();
    }
}

}  // namespace

void OutputLog::write(Stream stream, const std::string& text, std::uint32_t lines) {
    State& st = state();
    std::lock_guard<std::mutex> lock(st.mutex);
    hand(st, stream, text.data(), text.size(), lines);
}

void OutputLog::writeLast(Stream stream, const std::string& text) {
    State& st = state();
    std::lock_guard<std::mutex> lock(st.mutex);
    hand(st, stream, text.data(), text.size(), linesIn(text.data(), text.size()), true);
    st.acceptsLines = false;
}

void OutputLog::refused(const std::string& ip, std::uint16_t port, const std::string& reason) {
    State& st = state();
    std::lock_guard<std::mutex> lock(st.mutex);
    for (std::string& line : st.refusals.refused(Clock::now(), ip, port, reason))
        handLine(st, Stream::error, std::move(line));
    // A window may have opened: the writer wakes at its end.
    wakeWriter(st);
}

void OutputLog::clientEnded(const std::string& ip, int socket) {
    State& st = state();
    std::lock_guard<std::mutex> lock(st.mutex);
    for (std::string& line : st.ends.ended(Clock::now(), ip, socket))
        handLine(st, Stream::error, std::move(line));
    wakeWriter(st);
}

std::uint64_t OutputLog::droppedLines() {
    State& st = state();
    std::lock_guard<std::mutex> lock(st.mutex);
    return st.dropped;
}

OutputLog::Session::Session(bool forTrace) {
    State& st = state();
    std::lock_guard<std::mutex> lock(st.mutex);
    if (st.sessions++ > 0)
        return;
    if (st.wake < 0)
        st.wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    prepareDestinations(st);
    st.stores[0] = LineStore(gOutBytes, forTrace ? kTraceStoreBytes : kStoreBytes, kLastLineRoom);
    st.stores[1] = LineStore(gErrorBytes, kStoreBytes, kLastLineRoom);
    st.mode = Mode::serving;
    st.writerWaiting = st.writerDone = false;
    Writer writer;
    writer.generation = ++st.generation;
    writer.destinations[0] = st.destinations[0];
    writer.destinations[1] = st.destinations[1];
    try {
        // The writer takes no signal: a stop signal must reach the thread that waits in accept.
        const SignalBlock signalsBelongToTheMainThread(SignalBlock::Which::all);
        st.writer = std::thread(runWriter, writer);
    } catch (...) {
        --st.sessions;
        st.mode = Mode::direct;
        closeDestinations(st);
        throw;
    }
}

OutputLog::Session::~Session() {
    State& st = state();
    std::unique_lock<std::mutex> lock(st.mutex);
    if (--st.sessions > 0)
        return;
    for (std::string& line : st.refusals.allSummaries())
        handLine(st, Stream::error, std::move(line));
    for (std::string& line : st.ends.allSummaries())
        handLine(st, Stream::error, std::move(line));
    st.mode = Mode::finishing;
    st.deadline = Clock::now() + kFinishTime;
    signalWriter(st);
    if (!st.done.wait_until(lock, st.deadline + kWriterGrace, [&st] { return st.writerDone; })) {
        // The writer is inside a write that blocks after all (a terminal that took part of it):
        // it is left to the end of the process, with its descriptors.
        ++st.generation;
        st.mode = Mode::closed;
        st.writer.detach();
        for (Destination& to : st.destinations)
            to = Destination{};
        return;
    }
    lock.unlock();
    st.writer.join();
    lock.lock();
    closeDestinations(st);
}

/*
 * Runs programs under test as child processes, finds TCP and UDP ports for them, and talks to them
 * over a framed loopback connection. A typical test calls startListening, which draws a port,
 * builds the command line, forks the program and polls its captured output for the ready line,
 * then connects a FrameClient to that port. Output capture, exit detection and signalling all rest
 * on the state in ChildProcess: once an exit has been collected, its status is kept and the pid is
 * no longer used. Waits are mostly loops around a steady-clock deadline fixed at the start, so
 * interrupted calls and partial reads do not extend them. The statistics helpers signal the bridge
 * and read its answer back from the same captured output.
 */
#include "TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Framing.h"
#include "SystemError.h"

namespace testsupport {
namespace {

// A file that cannot be opened reads as an empty string. Pollers depend on this, because the child
// creates its output files itself and may not have done so at the first look.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Never negative, since poll takes a negative time-out as "wait for ever". Fractions are cut off,
// so 0.9 ms left counts as 0.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// True also for a hang-up or an error on fd, which the read that follows then reports. With the
// deadline already past, poll still looks once, so data that is already there is found.
bool waitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, remainingMs(deadline));
        if (r > 0)
            return true;
        if (r == 0)
            return false;
        // A signal only interrupts the wait; the next round computes the time left anew, so the
        // deadline stays where it was.
        if (errno != EINTR)
            return false;
    }
}

// The first executable match in PATH order wins. Without one the bare name is returned, and the
// later execv, which does no search of its own, takes it relative to the current directory.
std::string findOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return name;
}

// The soft limit on descriptors: no descriptor of the process lies at or above it.
int descriptorLimit() {
    rlimit limit{};
    // Without a usable limit, 65536 bounds the closing loop in closeDescriptorsFrom; a finite
    // limit is capped at 1048576, so that the loop stays affordable.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 1 << 16;
    return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
}

// In a child between fork and exec: a program under test gets standard input, output and error
// and nothing else of the test's (its sockets, pipes and files, which the program would hold
// open and, for a client's socket, keep connected after the test closed it). Only
// async-signal-safe calls.
void closeDescriptorsFrom(int first, int end) {
#ifdef SYS_close_range
    // One call closes everything from first upwards. It fails on a kernel that does not know it,
    // and the loop below then does the work one descriptor at a time.
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0u, 0u) == 0)
        return;
#endif
    for (int descriptor = first; descriptor < end; ++descriptor)
        ::close(descriptor);
}

}  // namespace

// Cross-built programs run under an emulator named by MBX_TEST_EMULATOR (words separated by
// blanks, for instance "qemu-aarch64 -L /usr/aarch64-linux-gnu").
std::vector<std::string> emulatorWords() {
    // Stays empty when the variable is unset or blank, and the program is then run directly.
    // Blanks always separate, as quotes have no special meaning here.
    std::vector<std::string> words;
    if (const char* emulator = std::getenv("MBX_TEST_EMULATOR")) {
        std::istringstream in(emulator);
        for (std::string w; in >> w;)
            words.push_back(w);
    }
    return words;
}

// Everything that allocates or reads the environment happens before the fork; the child then makes
// only simple calls on prepared data. A pipe or fork failure throws, but a failure in the child
// shows only later, as exit code 127.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, Run run, Stdout out) {
    dir_ = makeMemoryDirectory();
    outPath_ = dir_ + "/stdout";
    errPath_ = dir_ + "/stderr";
    std::vector<std::string> full;
    if (run == Run::underEmulator)
        full = emulatorWords();
    // With the emulator words "qemu-aarch64 -L /usr/aarch64-linux-gnu" and argv {"/x/prog", "-p"},
    // full has five words and full[0] is the emulator, so the PATH search below concerns the
    // emulator and not the program.
    full.insert(full.end(), argv.begin(), argv.end());
    if (!full.empty() && full[0].find('/') == std::string::npos)
        full[0] = findOnPath(full[0]);
    // These pointers lead into the strings of full, which must neither change nor go away before
    // execv.
    std::vector<char*> args;
    for (const auto& a : full)
        args.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the arguments by this null pointer.
    args.push_back(nullptr);
    int pipeEnds[2] = {-1, -1};
    // Close-on-exec keeps both ends out of other programs that the test may start. The child's
    // copy made by dup2 does not carry the flag, so its standard output survives the exec.
    if (out == Stdout::toPipe && ::pipe2(pipeEnds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe: " + std::string(strerror(errno)));
    // Asked before the fork, to leave the child with as little to do as possible.
    const int mostDescriptors = descriptorLimit();
    pid_ = ::fork();
    if (pid_ < 0)
        throw std::runtime_error("fork: " + std::string(strerror(errno)));
    if (pid_ == 0) {
        int in = ::open("/dev/null", O_RDONLY);
        int stdoutFd = out == Stdout::toPipe
                           ? pipeEnds[1]
                           : ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || stdoutFd < 0 || err < 0)
            _exit(127);
        ::dup2(in, 0);
        ::dup2(stdoutFd, 1);
        ::dup2(err, 2);
        // Must follow the dup2 calls: it closes the originals they copied from, along with the
        // child's copy of the pipe's read end.
        closeDescriptorsFrom(3, mostDescriptors);
        // Start from a clean signal state: gtest or the parent may have changed it.
        sigset_t none;
        // The signal mask and ignored signals pass through execv unchanged, whereas caught signals
        // return to their defaults by themselves.
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGINT, SIG_DFL);
        ::execv(args[0], args.data());
        // Reached only when execv failed. _exit leaves the exit handlers and the stdio buffers
        // copied from the test alone, which exit would run and flush a second time.
        _exit(127);
    }
    // The parent has to give up its write end, or reading would never report the end of the output
    // after the program has gone.
    if (out == Stdout::toPipe) {
        ::close(pipeEnds[1]);
        pipe_ = pipeEnds[0];
        piped_ = true;
    }
}

// The program is killed and reaped before its directory goes, so it can no longer write there. A
// process already reaped is skipped, because its pid may belong to another process by now.
ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    closeStdoutPipe();
    // With an error code remove_all reports a failure there instead of throwing, which a
    // destructor must not do.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

// May be called repeatedly, as the -1 marks the pipe as closed. Text read earlier stays in
// pipedText_. A program that writes afterwards gets SIGPIPE, whose default action the constructor
// restored.
void ChildProcess::closeStdoutPipe() {
    if (pipe_ >= 0)
        ::close(pipe_);
    pipe_ = -1;
}

// True means that the pipe is still open but had nothing more by the deadline; false means end of
// output, a read error or a pipe closed by the test. With a wait of zero it takes what is there
// and stops at the first empty poll.
bool ChildProcess::drainStdoutPipe(milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    char buf[4096];
    while (pipe_ >= 0) {
        if (!waitReadable(pipe_, deadline))
            return true;
        ssize_t r = ::read(pipe_, buf, sizeof buf);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        pipedText_.append(buf, static_cast<std::size_t>(r));
        wait = milliseconds(0);
    }
    return false;
}

std::string ChildProcess::readStdoutPipe(const std::string& needle, milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (needle.empty() || pipedText_.find(needle) == std::string::npos) {
        const int left = remainingMs(deadline);
        if (!drainStdoutPipe(milliseconds(left)) || left == 0)
            break;
    }
    return pipedText_;
}

// Does nothing once the exit has been collected, since the system may have given the pid to
// another process.
void ChildProcess::sendSignal(int signo) const {
    if (pid_ > 0 && !reaped_)
        ::kill(pid_, signo);
}

// waitpid hands out an exit status only once, so it is stored and later calls return the stored
// value whatever their timeout.
std::optional<int> ChildProcess::waitExit(milliseconds timeout) {
    if (reaped_)
        return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            status_ = status;
            return status;
        }
        // Checked after waitpid, so a timeout of zero still looks exactly once; running() is built
        // on that.
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(milliseconds(2));
    }
}

std::optional<int> ChildProcess::waitExitCode(milliseconds timeout) {
    auto status = waitExit(timeout);
    if (!status)
        return std::nullopt;
    if (WIFEXITED(*status))
        return WEXITSTATUS(*status);
    // A process killed by SIGKILL (9) gives -1009, which cannot be confused with an exit code, as
    // those lie between 0 and 255.
    if (WIFSIGNALED(*status))
        return -1000 - WTERMSIG(*status);
    return -1;
}

// Not a pure query: when the program has ended, this reaps it, and sendSignal has no effect from
// then on.
bool ChildProcess::running() {
    return !waitExit(milliseconds(0)).has_value();
}

// For a pipe this returns only what other calls have drained so far and reads nothing itself; for
// a file it reads the whole file again.
std::string ChildProcess::stdoutText() const {
    return piped_ ? pipedText_ : readFile(outPath_);
}
std::string ChildProcess::stderrText() const {
    return readFile(errPath_);
}

bool ChildProcess::waitForText(bool errorStream, const std::string& needle, milliseconds timeout) {
    const auto holds = [&] {
        if (piped_ && !errorStream)
            drainStdoutPipe(milliseconds(0));
        return (errorStream ? stderrText() : stdoutText()).find(needle) != std::string::npos;
    };
    bool exited = false;
    // What a program writes before it exits is in its file once it has exited: one more look.
    const bool found = eventually(
        [&] {
            // The exit is checked before the text is read. Output written before the exit is
            // therefore complete by the time holds() looks at it.
            exited = exited || !running();
            return holds() || exited;
        },
        timeout);
    // The polling also ends on a mere exit, so the text decides here. A needle found once is found
    // again, because the captured output only grows.
    return found && holds();
}

bool ChildProcess::waitForStdout(const std::string& needle, milliseconds timeout) {
    return waitForText(false, needle, timeout);
}

bool ChildProcess::waitForStderr(const std::string& needle, milliseconds timeout) {
    return waitForText(true, needle, timeout);
}

namespace {

// Test ports come from here up to the first ephemeral port, unless that range is too small.
constexpr int kFirstTestPort = 20000;
constexpr int kFewestTestPorts = 1000;

// With ephemeral ports from 32768 the range is 20000 to 32767. With a lower bound of 15000 too
// little is left above 20000, so it becomes 1025 to 14999. With 1024 neither start fits and 49152
// to 65535 is used. If the file cannot be opened, 32768 stands.
std::pair<int, int> testPortRange() {
    int ephemeralLow = 32768;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range >> ephemeralLow;
    int first = kFirstTestPort;
    if (ephemeralLow - first < kFewestTestPorts)
        first = 1025;
    if (ephemeralLow - first < kFewestTestPorts)
        return {49152, 65535};
    return {first, ephemeralLow - 1};
}

// A socket bound to port as the programs under test bind: every interface, with SO_REUSEADDR
// for TCP; -1 when the port is taken.
int bindAsTheProgramsDo(int port, Transport transport = Transport::tcp) {
    const bool tcp = transport == Transport::tcp;
    int fd = ::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket: " + std::string(strerror(errno)));
    int one = 1;
    // TCP needs the option to bind over connections in TIME_WAIT. For UDP, Linux would let two
    // sockets that both set it share a port, so it is left off there.
    if (tcp)
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        return fd;
    ::close(fd);
    return -1;
}

bool bindable(int port, Transport transport) {
    const int fd = bindAsTheProgramsDo(port, transport);
    if (fd >= 0)
        ::close(fd);
    return fd >= 0;
}

// The port is only probed and released again, not reserved, so callers must be ready to lose it.
// Each thread has its own generator, which needs no lock.
int freePort(Transport transport) {
    thread_local std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    const auto [first, last] = testPortRange();
    std::uniform_int_distribution<int> pick(first, last);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int port = pick(random);
        if (bindable(port, transport))
            return port;
    }
    throw std::runtime_error("no free test port between " + std::to_string(first) + " and " +
                             std::to_string(last));
}

constexpr int kStartAttempts = 8;

// The message counts only after the exit; running() comes first and makes sure that the error text
// is complete.
bool exitedBecausePortTaken(ChildProcess& child) {
    return !child.running() &&
           child.stderrText().find("Address already in use") != std::string::npos;
}

}  // namespace

int freeTcpPort() {
    return freePort(Transport::tcp);
}

int freeUdpPort() {
    return freePort(Transport::udp);
}

// Draws a port and binds it again, up to kStartAttempts times, since the port can be lost between
// the two steps.
HeldPort::HeldPort(Transport transport) {
    for (int attempt = 0; attempt < kStartAttempts && descriptor_ < 0; ++attempt) {
        port_ = freePort(transport);
        descriptor_ = bindAsTheProgramsDo(port_, transport);
        // On Linux two sockets with SO_REUSEADDR can bind the same port as long as neither
        // listens, so the conflict may appear only at listen. The port is then given up and
        // another one tried.
        if (descriptor_ >= 0 && transport == Transport::tcp && ::listen(descriptor_, 1) != 0) {
            ::close(descriptor_);
            descriptor_ = -1;
        }
    }
    if (descriptor_ < 0)
        throw std::runtime_error("no test port could be held");
}

HeldPort::~HeldPort() {
    if (descriptor_ >= 0)
        ::close(descriptor_);
}

// ftruncate extends the emptied file without writing data, so even a large size takes hardly any
// space on a file system that supports holes.
void makeSparseFile(const std::string& path, std::uint64_t bytes) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool sized = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(bytes)) == 0;
    // Saved at once, because the close below may overwrite errno before the message is built.
    const int err = errno;
    if (fd >= 0)
        ::close(fd);
    if (!sized)
        throw std::runtime_error(
            errnoMessage("cannot make " + path + " of " + std::to_string(bytes) + " bytes", err));
}

Listening startListening(const std::function<std::vector<std::string>(int port)>& argvFor,
                         const std::function<std::string(int port)>& readyLine,
                         milliseconds timeout, ChildProcess::Run run, ChildProcess::Stdout out) {
    std::string tried;
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        Listening started;
        started.port = freeTcpPort();
        const std::vector<std::string> argv = argvFor(started.port);
        started.process = std::make_unique<ChildProcess>(argv, run, out);
        ChildProcess& child = *started.process;
        // Each attempt gets the full timeout, so retries on taken ports can make the whole call
        // last longer than timeout.
        if (child.waitForStdout(readyLine(started.port), timeout))
            return started;
        if (exitedBecausePortTaken(child)) {
            tried += " " + std::to_string(started.port);
            continue;
        }
        // A zero wait tells the two failures apart: a code means that the program ended, none that
        // it still runs. The message is put together while started exists, as its destruction
        // removes the output files.
        const auto code = child.waitExitCode(milliseconds(0));
        throw std::runtime_error(
            argv.front() +
            (code ? " exited with status " + std::to_string(*code)
                  : " did not get ready within " + std::to_string(timeout.count()) + " ms") +
            "\nstdout:\n" + child.stdoutText() + "\nstderr:\n" + child.stderrText());
    }
    // Port 0 serves only to get the program's name from the command line; nothing is started with
    // it.
    throw std::runtime_error(argvFor(0).front() + ": every port was taken:" + tried);
}

std::function<std::vector<std::string>(int)> bridgeArgv(const std::string& device,
                                                        const std::string& address) {
    // Captured by value, so the returned function may outlive the arguments.
    return [device, address](int port) {
        return std::vector<std::string>{bridgePath(), "-p",  std::to_string(port), "-m", address,
                                        "-d",         device};
    };
}

std::string bridgeListeningLine(int port) {
    return "Server is listening on port " + std::to_string(port) + "\n";
}

FrameClient::~FrameClient() {
    close();
}

// The source is left with -1, so that its destructor does not close the descriptor that now
// belongs here.
FrameClient::FrameClient(FrameClient&& other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

FrameClient& FrameClient::operator=(FrameClient&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

// Drops an existing connection first. At least one attempt is made even with a zero timeout, and a
// refused one is repeated after 10 ms, which covers a server that is still starting.
bool FrameClient::connect(int port, milliseconds timeout) {
    close();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // A new socket for each attempt, as the state of a socket after a failed connect is
        // unspecified.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            return false;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            fd_ = fd;
            return true;
        }
        ::close(fd);
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
}

void FrameClient::close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

bool FrameClient::sendBytes(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // send may accept only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by the peer into an error return instead of a SIGPIPE that would end the test.
        ssize_t r = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        sent += static_cast<std::size_t>(r);
    }
    return true;
}

bool FrameClient::sendFrame(const Words& words) {
    return sendBytes(encodeFrame(words));
}

// One deadline covers all the pieces. When it returns nothing, bytes already received are dropped,
// so the stream may stand in the middle of a frame and the connection should not be read further
// as frames.
std::optional<std::string> FrameClient::receiveBytes(std::size_t n, milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        if (!waitReadable(fd_, deadline))
            return std::nullopt;
        ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return std::nullopt;
        got += static_cast<std::size_t>(r);
    }
    return out;
}

std::optional<Words> FrameClient::receiveFrame(milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto head = receiveBytes(4, timeout);
    if (!head)
        return std::nullopt;
    // The count is in bytes: 8 gives two words. With 10 there are also two words, but all ten
    // bytes are read, so the next call starts at the next frame.
    const std::uint32_t count =
        Framing::readCount(reinterpret_cast<const unsigned char*>(head->data()));
    Words words(count / 4);
    // An empty frame is a valid answer and comes back as empty Words, distinct from the nullopt of
    // a failure.
    if (count == 0)
        return words;
    // The body gets only what the header left of the timeout.
    auto body = receiveBytes(count, milliseconds(remainingMs(deadline)));
    if (!body)
        return std::nullopt;
    std::memcpy(words.data(), body->data(), words.size() * 4);
    return words;
}

bool FrameClient::waitClosed(milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    for (;;) {
        if (!waitReadable(fd_, deadline))
            return false;
        ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
        if (r == 0)
            return true;
        // A reset or another hard error counts as closed too; only an interruption or a spurious
        // wake-up leads to another wait.
        if (r < 0 && errno != EINTR && errno != EAGAIN)
            return true;
    }
}

std::string bigEndianCount(std::uint32_t count) {
    // The bytes are copied as they lie in memory, so the word must already be in wire order.
    const std::uint32_t word = Framing::countWord(count);
    return std::string(reinterpret_cast<const char*>(&word), sizeof word);
}

std::string encodeFrame(const Words& words) {
    return Framing::frameOf(words);
}

// Advances the caller's generator, so successive calls give different words.
Words randomWords(std::size_t count, std::mt19937& random) {
    Words words(count);
    for (auto& word : words)
        word = static_cast<std::uint32_t>(random());
    return words;
}

Words randomWords(std::size_t count, std::uint32_t seed) {
    std::mt19937 random(seed);
    return randomWords(count, random);
}

std::vector<std::string> optionsMissingFrom(const std::string& help,
                                            const std::vector<std::string>& args) {
    std::vector<std::string> missing;
    for (const std::string& arg : args) {
        if (arg.rfind("--", 0) != 0 && arg != "-h")
            continue;
        // "--timeout-ms=500" is looked up as "--timeout-ms"; without an '=' find gives npos and
        // substr keeps the whole word.
        const std::string option = arg.substr(0, arg.find('='));
        if (help.find(option) == std::string::npos)
            missing.push_back(option);
    }
    return missing;
}

// The search resumes behind each match, so "aa" occurs twice in "aaaa". needle must not be empty,
// as the search moves on by its length.
std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

// The bridge must write its output to a file: on a pipe stdoutText shows only what was drained,
// and nothing here drains it.
std::optional<std::string> askForStatistics(const ChildProcess& bridge, milliseconds timeout) {
    static const std::string kLine = "Statistics: ";
    // Counted before the signal goes out, so that an earlier statistics line is not taken for the
    // answer.
    const std::size_t before = occurrences(bridge.stdoutText(), kLine);
    bridge.sendSignal(SIGUSR1);
    std::string line;
    const bool written = eventually(
        [&] {
            const std::string out = bridge.stdoutText();
            if (occurrences(out, kLine) <= before)
                return false;
            const std::size_t start = out.rfind(kLine);
            const std::size_t end = out.find('\n', start);
            if (end == std::string::npos)
                return false;
            line = out.substr(start, end - start);
            return true;
        },
        timeout);
    if (!written)
        return std::nullopt;
    return line;
}

std::optional<std::uint64_t> bridgeStatistic(ChildProcess& bridge, const std::string& name,
                                             milliseconds timeout) {
    const std::optional<std::string> line = askForStatistics(bridge, timeout);
    if (!line)
        return std::nullopt;
    // The leading blank lets the first field match like the others, and searching for blank, name
    // and '=' keeps a name from matching the end of a longer one. For "a" in " a=5 ba=7" the match
    // is at 0, the digits start at 0 + 1 + 2 = 3, and strtoull stops at the next blank with 5.
    const std::string fields = " " + line->substr(std::string("Statistics: ").size());
    const std::size_t at = fields.find(" " + name + "=");
    if (at == std::string::npos)
        return std::nullopt;
    return std::strtoull(fields.c_str() + at + name.size() + 2, nullptr, 10);
}

std::string bridgePath() {
    return MBX_BRIDGE_PATH;
}
std::string simPath() {
    return MBX_SIM_PATH;
}
std::string benchPath() {
    return MBX_BENCH_PATH;
}

}  // namespace testsupport

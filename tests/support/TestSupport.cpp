#include "TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Framing.h"

namespace testsupport {
namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Memory files live best in memory: on a disk file system their pages fault again after every
// writeback, which stalls the simulated firmware for milliseconds.
std::string tempBase() {
    const char* base = std::getenv("TMPDIR");
    if (base && *base) return base;
    if (::access("/dev/shm", W_OK) == 0) return "/dev/shm";
    return "/tmp";
}

std::string makeTempDir() {
    std::string pattern = tempBase() + "/mbx-test-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp: " + std::string(strerror(errno)));
    return buf.data();
}

int remainingMs(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool waitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, remainingMs(deadline));
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

std::string findOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return name;
}

}  // namespace

// Cross-built programs run under an emulator named by MBX_TEST_EMULATOR (words separated by
// blanks, for instance "qemu-aarch64 -L /usr/aarch64-linux-gnu").
std::vector<std::string> emulatorWords() {
    std::vector<std::string> words;
    if (const char* emulator = std::getenv("MBX_TEST_EMULATOR")) {
        std::istringstream in(emulator);
        for (std::string w; in >> w;) words.push_back(w);
    }
    return words;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, Run run) {
    dir_ = makeTempDir();
    outPath_ = dir_ + "/stdout";
    errPath_ = dir_ + "/stderr";
    std::vector<std::string> full;
    if (run == Run::underEmulator) full = emulatorWords();
    full.insert(full.end(), argv.begin(), argv.end());
    if (!full.empty() && full[0].find('/') == std::string::npos) full[0] = findOnPath(full[0]);
    std::vector<char*> args;
    for (const auto& a : full) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork: " + std::string(strerror(errno)));
    if (pid_ == 0) {
        int in = ::open("/dev/null", O_RDONLY);
        int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0) _exit(127);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // Start from a clean signal state: gtest or the parent may have changed it.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGINT, SIG_DFL);
        ::execv(args[0], args.data());
        _exit(127);
    }
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

void ChildProcess::sendSignal(int signo) const {
    if (pid_ > 0 && !reaped_) ::kill(pid_, signo);
}

std::optional<int> ChildProcess::waitExit(milliseconds timeout) {
    static int lastStatus = 0;
    if (reaped_) return lastStatus;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            lastStatus = status;
            return status;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(milliseconds(2));
    }
}

std::optional<int> ChildProcess::waitExitCode(milliseconds timeout) {
    auto status = waitExit(timeout);
    if (!status) return std::nullopt;
    if (WIFEXITED(*status)) return WEXITSTATUS(*status);
    if (WIFSIGNALED(*status)) return -1000 - WTERMSIG(*status);
    return -1;
}

bool ChildProcess::running() { return !waitExit(milliseconds(0)).has_value(); }

std::string ChildProcess::stdoutText() const { return readFile(outPath_); }
std::string ChildProcess::stderrText() const { return readFile(errPath_); }

bool ChildProcess::waitForStdout(const std::string& needle, milliseconds timeout) const {
    return eventually([&] { return stdoutText().find(needle) != std::string::npos; }, timeout);
}

bool ChildProcess::waitForStderr(const std::string& needle, milliseconds timeout) const {
    return eventually([&] { return stderrText().find(needle) != std::string::npos; }, timeout);
}

TempDir::TempDir() : path_(makeTempDir()) {}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

int freeTcpPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket: " + std::string(strerror(errno)));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("bind: " + std::string(strerror(errno)));
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

FrameClient::~FrameClient() { close(); }

FrameClient::FrameClient(FrameClient&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FrameClient& FrameClient::operator=(FrameClient&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

bool FrameClient::connect(int port, milliseconds timeout) {
    close();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return false;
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
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
}

void FrameClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool FrameClient::sendBytes(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t r = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        sent += static_cast<std::size_t>(r);
    }
    return true;
}

bool FrameClient::sendFrame(const Words& words) { return sendBytes(encodeFrame(words)); }

std::optional<std::string> FrameClient::receiveBytes(std::size_t n, milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        if (!waitReadable(fd_, deadline)) return std::nullopt;
        ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        got += static_cast<std::size_t>(r);
    }
    return out;
}

std::optional<Words> FrameClient::receiveFrame(milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto head = receiveBytes(4, timeout);
    if (!head) return std::nullopt;
    const std::uint32_t count =
        Framing::readCount(reinterpret_cast<const unsigned char*>(head->data()));
    Words words(count / 4);
    if (count == 0) return words;
    auto body = receiveBytes(count, milliseconds(remainingMs(deadline)));
    if (!body) return std::nullopt;
    std::memcpy(words.data(), body->data(), words.size() * 4);
    return words;
}

bool FrameClient::waitClosed(milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    for (;;) {
        if (!waitReadable(fd_, deadline)) return false;
        ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
        if (r == 0) return true;
        if (r < 0 && errno != EINTR && errno != EAGAIN) return true;
    }
}

std::string bigEndianCount(std::uint32_t count) {
    const std::uint32_t word = Framing::countWord(count);
    return std::string(reinterpret_cast<const char*>(&word), sizeof word);
}

std::string encodeFrame(const Words& words) { return Framing::frameOf(words); }

std::string bridgePath() { return MBX_BRIDGE_PATH; }
std::string simPath() { return MBX_SIM_PATH; }
std::string benchPath() { return MBX_BENCH_PATH; }

}  // namespace testsupport

#include "BridgeRig.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace reliability {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC defines the __SANITIZE_ macros, while Clang answers through __has_feature. The inner test
// stands in an #if of its own because a preprocessor without __has_feature could not parse it. A
// build with UndefinedBehaviorSanitizer alone counts as plain here.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Start-up of a sanitized program maps its shadow memory first; under load that can take seconds.
constexpr milliseconds kStartTime = 10s;

// Gives "" when the file cannot be opened, which statusField then turns into -1. Files in /proc
// report a size of 0, so the stream is read to its end instead of being measured first.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Returns the first number after the field's name, or -1 when there is no such line. The newline
// in the search ties the name to a line start, so the caller puts one before the text to make its
// first line findable. The 2 skips that newline and the colon; strtol then skips blanks and stops
// before a unit such as " kB".
long statusField(const std::string& status, const std::string& field) {
    const std::size_t at = status.find("\n" + field + ":");
    if (at == std::string::npos)
        return -1;
    return std::strtol(status.c_str() + at + field.size() + 2, nullptr, 10);
}

// The error_code overloads keep a process that exits during the walk from throwing. A walk that
// fails half-way gives -1, not a partial count.
int countEntries(const std::string& directory) {
    std::error_code error;
    int count = 0;
    for (auto it = std::filesystem::directory_iterator(directory, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        ++count;
    }
    return error ? -1 : count;
}

// A long error output (one line per ended connection) is cut to its end.
std::string lastLines(const std::string& text, int count) {
    std::size_t at = text.size();
    // Looks for count + 1 newlines, because the text normally ends with one. With count 2 and
    // "a\nb\nc\n" it finds offsets 5, 3 and 1, and the result is "b\nc\n" after the dots. The test
    // for at > 0 keeps at - 1 from wrapping round.
    for (int n = 0; n <= count && at != std::string::npos && at > 0; ++n)
        at = text.rfind('\n', at - 1);
    if (at == std::string::npos || at == 0)
        return text;
    return "...\n" + text.substr(at + 1);
}

// A sanitizer's report from its first line, or else the end of the output (one line per ended
// connection can make it long).
std::string excerpt(const std::string& text) {
    const std::size_t report = sanitizerReportStart(text);
    if (report != std::string::npos)
        return text.substr(report, 8000);
    // The reasons ("Error: ...") say more than the lines that name the ended connections.
    std::string reasons;
    int count = 0;
    for (std::size_t at = text.find("Error: "); at != std::string::npos && count < 10;
         at = text.find("Error: ", at + 1)) {
        // Only matches at a line start count, and ten are enough to show the cause without
        // flooding the failure message.
        if (at == 0 || text[at - 1] == '\n') {
            // A last line without a newline makes the length huge, which substr cuts to what is
            // there.
            reasons += text.substr(at, text.find('\n', at) - at) + "\n";
            ++count;
        }
    }
    return reasons + lastLines(text, 20);
}

}  // namespace

// The larger factor wins and the two are not multiplied: kStartTime of 10 s becomes 100 s under
// ThreadSanitizer or an emulator, 40 s under AddressSanitizer and stays 10 s in a plain build.
int slowdown() {
    if (threadSanitized() || emulated())
        return 10;
    return kSanitized ? 4 : 1;
}

bool emulated() {
    const char* emulator = std::getenv("MBX_TEST_EMULATOR");
    // A variable that is set but empty counts as no emulator.
    return emulator != nullptr && *emulator != '\0';
}

int runtimeThreads() {
    // TSan's background thread; an emulator's helper threads (qemu's RCU thread, for one).
    return (threadSanitized() ? 1 : 0) + (emulated() ? 2 : 0);
}

bool sanitized() {
    return kSanitized;
}

bool threadSanitized() {
#if defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

std::optional<ProcessStats> statsOf(int pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    // The added newline lets statusField match the first line too. When the process is gone the
    // text is this newline alone, and both fields come back as -1.
    const std::string status = "\n" + readFile(base + "/status");
    ProcessStats stats;
    stats.residentKiB = statusField(status, "VmRSS");
    stats.threads = static_cast<int>(statusField(status, "Threads"));
    stats.descriptors = countEntries(base + "/fd");
    // A process that has exited but is not yet reaped still has a status file, though without
    // VmRSS, so it too counts as gone.
    if (stats.residentKiB < 0 || stats.threads < 0 || stats.descriptors < 0)
        return std::nullopt;
    return stats;
}

std::string descriptorsOf(int pid) {
    const std::string directory = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    std::string lines;
    for (auto it = std::filesystem::directory_iterator(directory, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        // An error separate from the loop's: a descriptor closed between the listing and this read
        // becomes "?" and the walk goes on.
        std::error_code unreadable;
        const auto target = std::filesystem::read_symlink(it->path(), unreadable);
        lines += it->path().filename().string() + " -> " +
                 (unreadable ? std::string("?") : target.string()) + "\n";
    }
    return lines;
}

std::optional<int> threadsInSystemCall(int pid, long number) {
    return threadsInSystemCalls(pid, {number});
}

std::optional<int> threadsInSystemCalls(int pid, const std::vector<long>& numbers) {
    // Under an emulator the kernel reports the host's system call numbers, not the target's.
    if (emulated())
        return std::nullopt;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    int inside = 0;
    bool readable = false;
    for (auto it = std::filesystem::directory_iterator(tasks, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        std::ifstream call(it->path() / "syscall");
        // The file starts with the call's number for a blocked thread but with the word "running"
        // for a running one. That word fails the extraction, so such a thread is not counted. If
        // no thread gives a number, the result is nothing rather than 0.
        long current = -1;
        if (call >> current) {
            readable = true;
            inside += std::find(numbers.begin(), numbers.end(), current) != numbers.end() ? 1 : 0;
        }
    }
    if (!readable)
        return std::nullopt;
    return inside;
}

std::size_t sanitizerReportStart(const std::string& text) {
    static const char* const kMarks[] = {
        "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
        "ERROR: ThreadSanitizer",  "runtime error:",       "SUMMARY: UndefinedBehaviorSanitizer",
    };
    // npos is the largest size_t, so a mark that is absent never wins the minimum, and npos is
    // left when none is found.
    std::size_t first = std::string::npos;
    for (const char* mark : kMarks)
        first = std::min(first, text.find(mark));
    return first;
}

bool hasSanitizerReport(const std::string& text) {
    return sanitizerReportStart(text) != std::string::npos;
}

bool allowDescriptors(rlim_t count) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    // A limit that is already high enough is left alone, so this never lowers it. With a soft
    // limit of 1024 and a hard one of 4096, a count of 2000 sets the soft limit to 2000 and a
    // count of 5000 returns false.
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= count)
        return true;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < count)
        return false;
    limit.rlim_cur = count;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

std::optional<long> tcpMemoryKiB() {
    std::ifstream sockstat("/proc/net/sockstat");
    for (std::string line; std::getline(sockstat, line);) {
        const std::size_t at = line.find(" mem ");
        if (line.rfind("TCP:", 0) == 0 && at != std::string::npos)
            return std::stol(line.substr(at + 5)) * (::sysconf(_SC_PAGESIZE) / 1024);
    }
    return std::nullopt;
}

std::optional<long> socketMemoryKiB(int port) {
    const std::string command =
        "ss -tmnH state all '( sport = :" + std::to_string(port) + " )' 2>/dev/null";
    FILE* ss = ::popen(command.c_str(), "r");
    if (ss == nullptr)
        return std::nullopt;
    std::string text;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, ss)) > 0;)
        text.append(chunk, n);
    if (::pclose(ss) != 0)
        return std::nullopt;
    // skmem:(r<rmem>,rb<rcvbuf>,t<wmem>,tb<sndbuf>,f<forward>,w<queued>,...) for each socket.
    const std::regex fields("skmem:\\(r([0-9]+),rb[0-9]+,t[0-9]+,tb[0-9]+,f([0-9]+),w([0-9]+)");
    long bytes = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), fields), end; it != end; ++it)
        bytes += std::stol((*it)[1]) + std::stol((*it)[2]) + std::stol((*it)[3]);
    return bytes / 1024;
}

void reportFigure(const std::string& name, double value, const std::string& unit) {
    std::printf("[ FIGURE   ] %s: %.1f %s\n", name.c_str(), value, unit.c_str());
    // Output to a pipe or file is buffered, and a crash later in the test would otherwise lose the
    // figure.
    std::fflush(stdout);
    ::testing::Test::RecordProperty(name, std::to_string(value) + " " + unit);
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

BridgeRig::BridgeRig() = default;

BridgeRig::~BridgeRig() = default;

void BridgeRig::startSimulator(const std::vector<std::string>& options) {
    programs_.createDeviceFile();
    programs_.startSimulator(options, kStartTime * slowdown());
}

void BridgeRig::createDeviceFile() {
    programs_.createDeviceFile();
}

void BridgeRig::startBridge(const std::vector<std::string>& options) {
    programs_.startBridge(kStartTime * slowdown(), ChildProcess::Stdout::toFile, options);
    awaitWindow();
}

void BridgeRig::startBridgeWithUdp(const std::vector<std::string>& options) {
    programs_.startBridgeWithUdp(options, kStartTime * slowdown());
    awaitWindow();
}

// Clients could connect from the listening line on (the backlog holds them), but the window is
// mapped only after it: a test that takes the bridge's idle figures (its descriptors, its memory)
// must take them once the device is open and mapped, or under load it finds one descriptor more
// later and waits in vain for the bridge to come back to idle.
void BridgeRig::awaitWindow() {
    if (!programs_.bridge().waitForStdout("Memory window: ", kStartTime * slowdown()))
        throw std::runtime_error("mailbox-bridge did not map its window:\n" + diagnostics());
}

ExitResult BridgeRig::interruptBridge(milliseconds limit) {
    // Taken before the signal, so elapsed covers the bridge's whole shutdown. When the bridge does
    // not exit in time, code is empty and elapsed is about the limit.
    const auto start = std::chrono::steady_clock::now();
    programs_.bridge().sendSignal(SIGINT);
    ExitResult result;
    result.code = programs_.bridge().waitExitCode(limit);
    result.elapsed =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    return result;
}

std::string BridgeRig::stopSimulator() {
    return programs_.stopSimulator(3 * kStartTime * slowdown());
}

ProcessStats BridgeRig::bridgeStats() const {
    const auto stats = statsOf(programs_.bridge().pid());
    if (!stats)
        throw std::runtime_error("the bridge is gone:\n" + diagnostics());
    return *stats;
}

std::size_t BridgeRig::connectionsReported() const {
    return occurrences(programs_.bridge().stdoutText(), "Client connected: ");
}

std::optional<std::uint64_t> BridgeRig::statistic(const std::string& name) {
    const auto line = testsupport::askForStatistics(programs_.bridge(), kStartTime * slowdown());
    if (!line)
        return std::nullopt;
    const std::string fields = " " + line->substr(line->find(' ') + 1);
    const std::size_t at = fields.find(" " + name + "=");
    if (at == std::string::npos)
        return std::nullopt;
    return std::strtoull(fields.c_str() + at + name.size() + 2, nullptr, 10);
}

// Usable at any stage, as each child is looked at only if it has been started; startBridge relies
// on this when it builds its exception.
std::string BridgeRig::diagnostics() const {
    std::string text;
    if (programs_.hasBridge()) {
        const std::string out = programs_.bridge().stdoutText();
        text += "bridge time-outs: " + std::to_string(occurrences(out, "Time out:"));
        const std::size_t first = out.find("Time out:");
        if (first != std::string::npos)
            text += ", first: " + out.substr(first, out.find('\n', first) - first);
        text += "\nbridge stderr:\n" + excerpt(programs_.bridge().stderrText());
    }
    if (programs_.hasSimulator())
        text += "simulator stderr:\n" + excerpt(programs_.simulator().stderrText());
    return text;
}

}  // namespace reliability

/*
 * Exchanges requests and replies with a simulator through shared memory, polling instead of using
 * any signal. A transaction takes the page position and the counter from the status words, stores
 * the request in that page, then waits for the counter to move before it reads the reply from the
 * same page. Each access goes straight to the mapping, so the status words must be read before the
 * request is stored.
 */
#include "MailboxPeer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace simtest {

namespace {

constexpr std::uint32_t kReplyOffset = 4;

// The sum is formed in 64 bits, so a first word near the top of the 32-bit range cannot wrap round
// and pass.
void checkRun(std::uint64_t first, std::uint64_t count) {
    if (first + count > MailboxPeer::kWindowWords) {
        throw std::out_of_range("run of " + std::to_string(count) + " words at " +
                                std::to_string(first) + " leaves the window");
    }
}

}  // namespace

MailboxPeer::MailboxPeer(const std::string& path, std::uint64_t address) {
    descriptor_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (descriptor_ < 0)
        throw std::runtime_error("open " + path + ": " + std::strerror(errno));
    void* mapping = ::mmap(nullptr, kWindowWords * 4, PROT_READ | PROT_WRITE, MAP_SHARED,
                           descriptor_, static_cast<off_t>(address));
    if (mapping == MAP_FAILED) {
        // Saved before close(), which may overwrite errno; the destructor does not run when a
        // constructor throws.
        const std::string reason = std::strerror(errno);
        ::close(descriptor_);
        throw std::runtime_error("mmap " + path + ": " + reason);
    }
    words_ = static_cast<std::uint32_t*>(mapping);
}

MailboxPeer::~MailboxPeer() {
    ::munmap(words_, kWindowWords * 4);
    ::close(descriptor_);
}

std::uint32_t MailboxPeer::word(std::uint32_t index) const {
    checkRun(index, 1);
    // Acquire keeps later loads behind this one: reply words read after a changed counter are not
    // older than it.
    return __atomic_load_n(words_ + index, __ATOMIC_ACQUIRE);
}

Words MailboxPeer::words(std::uint32_t first, std::uint32_t count) const {
    Words out;
    for (std::uint32_t i = 0; i < count; ++i)
        out.push_back(word(first + i));
    return out;
}

std::uint32_t MailboxPeer::pageBase() const {
    return word(1) * word(2);
}

Words MailboxPeer::requestRun(const Words& request) {
    Words run;
    run.push_back((static_cast<std::uint32_t>(request.size()) - 1) | 0x10000);
    run.insert(run.end(), request.begin(), request.end());
    // At least one zero is added: 300 request words make a run of 301, padded to 304, while 3 make
    // 4, padded to 8.
    run.resize(run.size() + 4 - run.size() % 4, 0);
    return run;
}

void MailboxPeer::writeRun(std::uint32_t index, const Words& run) {
    checkRun(index, run.size());
    if (run.empty())
        return;
    // As the bridge writes: every word whole, and the first one, the header, last. A block copy
    // may store a word in pieces (a sanitizer's copies go byte by byte), and a header read half
    // written is no header at all.
    for (std::size_t i = 1; i < run.size(); ++i)
        __atomic_store_n(words_ + index + i, run[i], __ATOMIC_RELAXED);
    __atomic_store_n(words_ + index, run[0], __ATOMIC_RELEASE);
}

// Any difference counts, so a wrap from 0xFFFFFFFF to 0 is seen too.
bool MailboxPeer::waitCounterChange(std::uint32_t baseline, milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (counter() == baseline) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

Words MailboxPeer::readReply(std::uint32_t base) const {
    const std::uint32_t header = word(base + kReplyOffset);
    const std::uint32_t k = (header & 0xFFFF) + (header >> 16);
    // The words of the reply's page, then zeros: past the page lie other transactions' pages.
    const std::uint32_t wordsPerPage = word(1);
    // The test avoids unsigned wrap on tiny pages; 4,096 words leave room for 4,091.
    const std::uint64_t room =
        wordsPerPage > kReplyOffset + 1 ? wordsPerPage - kReplyOffset - 1 : 0;
    const std::uint64_t inWindow = kWindowWords - (std::uint64_t{base} + kReplyOffset + 1);
    const auto taken = static_cast<std::uint32_t>(std::min({std::uint64_t{k}, room, inWindow}));
    Words reply = words(base + kReplyOffset + 1, taken);
    reply.resize(k, 0);
    return reply;
}

std::optional<Words> MailboxPeer::transact(const Words& request, milliseconds timeout) {
    const std::uint32_t base = pageBase();
    const std::uint32_t baseline = counter();
    // Throws before storing anything if the designated page puts the run outside the window.
    writeRun(base, requestRun(request));
    if (!waitCounterChange(baseline, timeout))
        return std::nullopt;
    return readReply(base);
}

}  // namespace simtest

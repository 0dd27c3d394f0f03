// MailboxPeer plays the bridge's side of the mailbox on the file that a simulator serves, so the
// simulator can be tested without the bridge. It writes the way the bridge's window does: one
// block copy of the request header, the words and 1 to 4 zero words, at the designated page; it
// reads the reply the way the bridge does: K from the header's two halves at P + 4, the K words
// after it as far as they lie in the page, zeros for anything past it.
//
// It owns its own mapping of the file (released in the destructor). Not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace simtest {

using Words = std::vector<std::uint32_t>;
using std::chrono::milliseconds;

class MailboxPeer {
  public:
    static constexpr std::uint32_t kWindowWords = 131072;

    // Throws: std::runtime_error when the file cannot be opened or mapped.
    MailboxPeer(const std::string& path, std::uint64_t address);
    ~MailboxPeer();
    MailboxPeer(const MailboxPeer&) = delete;
    MailboxPeer& operator=(const MailboxPeer&) = delete;

    // Requires: index < kWindowWords (checked; throws std::out_of_range).
    std::uint32_t word(std::uint32_t index) const;
    Words words(std::uint32_t first, std::uint32_t count) const;
    std::uint32_t counter() const { return word(3); }
    // wordsPerPage x nextPageIndex, as the bridge computes it.
    std::uint32_t pageBase() const;

    // The run the bridge writes for request: (N - 1) | 0x10000, the words, 1 to 4 zeros.
    static Words requestRun(const Words& request);
    // Writes run to the window at index as the bridge does: each word whole, the first one last.
    // Throws: std::out_of_range past the window.
    void writeRun(std::uint32_t index, const Words& run);

    // Waits until the reply counter differs from baseline; false on time-out.
    bool waitCounterChange(std::uint32_t baseline, milliseconds timeout) const;
    // The reply at page base as the bridge forms it.
    Words readReply(std::uint32_t base) const;
    // A whole transaction: write at the designated page, wait for the counter, read the reply.
    // Nothing when the counter does not move within timeout.
    std::optional<Words> transact(const Words& request, milliseconds timeout = milliseconds(5000));

  private:
    int descriptor_ = -1;
    std::uint32_t* words_ = nullptr;
};

}  // namespace simtest

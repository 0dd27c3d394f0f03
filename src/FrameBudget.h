// FrameBudget is the memory that the requests and replies of all connections may hold together
// beyond a first step each (TCPSocket's first receive step, which holds an IPbus packet of the
// usual size, and the mailbox's first read of a reply page): the storage of frames still arriving,
// of replies that their clients have not taken yet, and what a busy connection keeps for its next
// frame. Memory then follows the budget rather than the bytes that clients send or leave unread,
// where a thousand connections that each send all but the last byte of the largest frame would
// otherwise hold 256 MiB, and a thousand that never read replies of 131,070 words 500 MiB.
//
// The budget is shared by every connection's Share, which takes bytes from it and gives them back
// with one atomic operation each, and gives back all it holds when destroyed. The budget must
// outlive its shares. Thread-safety: each Share belongs to one thread; shares of many threads may
// use the budget at once; setTotal only while no share holds anything.
#pragma once

#include <atomic>
#include <cstdint>

class FrameBudget {
  public:
    static constexpr std::uint64_t kDefaultMiB = 32;

    explicit FrameBudget(std::uint64_t totalBytes = kDefaultMiB << 20);
    FrameBudget(const FrameBudget&) = delete;
    FrameBudget& operator=(const FrameBudget&) = delete;

    // Requires: no share holds anything.
    void setTotal(std::uint64_t totalBytes);
    std::uint64_t total() const { return totalBytes; }
    std::uint64_t available() const;

    // One connection's part of the budget.
    class Share {
      public:
        explicit Share(FrameBudget& budget) : budget_(budget) {}
        ~Share();
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;

        // Makes the share hold bytes. Returns: false, holding what it held, when the budget has
        // not the bytes it would take more; giving back never fails.
        bool resize(std::uint64_t bytes);
        std::uint64_t size() const { return held_; }

      private:
        FrameBudget& budget_;
        std::uint64_t held_ = 0;
    };

  private:
    bool take(std::uint64_t bytes);
    void giveBack(std::uint64_t bytes);

    std::uint64_t totalBytes;
    std::atomic<std::uint64_t> left;
};

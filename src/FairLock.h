// FairLock is a mutex that goes to its waiters in the order they came, each of whom may give up
// its place at a deadline of its own. The bridge's mailbox is one: a request waits behind those
// that came before it, never behind one that came later, and no longer than its own reply wait.
// (A plain mutex lets a thread that comes back at once take it again ahead of the sleepers, and
// a request that must be answered within its time can then be passed over until it is too late.)
//
// The lock owns nothing but its bookkeeping; each waiter's place lives on its own stack while it
// waits. It meets the standard's Lockable and TimedLockable requirements for steady_clock, so it
// is taken with std::lock_guard or std::unique_lock. Thread-safety: any number of threads may
// lock and unlock it at once; a thread never takes it twice.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

class FairLock {
  public:
    using Clock = std::chrono::steady_clock;

    FairLock() = default;
    FairLock(const FairLock&) = delete;
    FairLock& operator=(const FairLock&) = delete;

    // Waits, after every thread that asked before, until the lock is this thread's.
    void lock();
    // The same, giving up at deadline. Returns: true when the lock was taken (by then, possibly
    // just after the deadline); false, with this thread's place given up, when not.
    bool try_lock_until(Clock::time_point deadline);
    bool try_lock();
    // Hands the lock to the longest waiter, or frees it. Requires: held by this thread.
    void unlock();

    // The threads waiting for the lock now.
    std::size_t waiting();

  private:
    struct Waiter {
        std::condition_variable turn;
        bool granted = false;
        Waiter* next = nullptr;
    };

    // Requires: mutex held.
    void enqueue(Waiter& waiter);
    void remove(Waiter& waiter);

    std::mutex mutex;
    bool held = false;
    Waiter* first = nullptr;
    Waiter* last = nullptr;
};

// TimedLock is a mutex that a thread may wait for until a deadline of its own on the steady
// clock, and whose waiters are never passed over for long: the bridge's mailbox, for which no
// request waits longer than its own reply wait, nor is starved by the others meanwhile.
//
// While it is free it goes to whoever asks first, as a plain mutex does, so that the thread that
// has just given it back (a client pipelining its requests) takes it again at once, without
// waking another thread for each transaction. (Handed to its waiters in turn on every release, it
// served fewer than half the transactions a second.) But a waiter that has waited a while (half
// of what it had until its deadline, or 100 ms, whichever is less) is overdue: until no waiter
// is, newcomers wait before they ask, and the lock goes to those already waiting.
//
// A wait with a deadline is made of slices of at most 10 ms on the system clock
// (pthread_mutex_timedlock, which every tool sees; the steady clock's own timed lock goes through
// a call that ThreadSanitizer does not know, and it then takes the mutex for no lock at all). The
// deadline is checked on the steady clock between slices. A slice ends early when the system
// clock is set forward, and lasts longer when it is set back; even then it ends as soon as the
// holder lets go, after which a thread past its deadline gives the lock straight back.
//
// The lock owns its mutexes. It meets the standard's Lockable and TimedLockable requirements for
// the steady clock, so it is taken with std::lock_guard or std::unique_lock. Thread-safety: any
// number of threads may lock and unlock it at once; a thread never takes it twice.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

class TimedLock {
  public:
    using Clock = std::chrono::steady_clock;
    // How long a waiter waits at most before it is overdue, unless half of what it has until its
    // deadline is less.
    static constexpr std::chrono::milliseconds kPatience{100};

    TimedLock() = default;
    TimedLock(const TimedLock&) = delete;
    TimedLock& operator=(const TimedLock&) = delete;

    void lock();
    // Takes the lock if it is free and no waiter is overdue.
    bool try_lock();
    // Waits for the lock until deadline. Returns: true when it was taken (by then, possibly just
    // after the deadline); false when not.
    bool try_lock_until(Clock::time_point deadline);
    // Requires: held by this thread.
    void unlock() { mutex.unlock(); }

    // Whether a waiter is overdue now: newcomers then wait before they ask.
    bool anyOverdue() const { return overdue.load() != 0; }

  private:
    // Waits until no waiter is overdue, or deadline. Returns: false at the deadline.
    bool awaitNoOverdue(Clock::time_point deadline);
    bool waitForTurn(Clock::time_point deadline);

    std::timed_mutex mutex;
    // Waiters that are overdue; newcomers wait on noneOverdue until there is none.
    std::atomic<int> overdue{0};
    std::mutex gateMutex;
    std::condition_variable noneOverdue;
};

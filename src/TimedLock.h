// TimedLock is a mutex that a thread may wait for until a deadline of its own on the steady
// clock: the bridge's mailbox, for which no request waits longer than its own reply wait. While
// it is free it goes to whoever asks first, as a plain mutex does, so that the thread that has
// just given it back (a client pipelining its requests) takes it again at once, without waking
// another thread for each transaction.
//
// A wait with a deadline is made of slices of at most 10 ms on the system clock
// (pthread_mutex_timedlock, which every tool sees; the steady clock's own timed lock goes through
// a call that ThreadSanitizer does not know, and it then takes the mutex for no lock at all). The
// deadline is checked on the steady clock between slices. A slice ends early when the system
// clock is set forward, and lasts longer when it is set back; even then it ends as soon as the
// holder lets go, after which a thread past its deadline gives the lock straight back.
//
// The lock owns its mutex. It meets the standard's Lockable and TimedLockable requirements for
// the steady clock, so it is taken with std::lock_guard or std::unique_lock. Thread-safety: any
// number of threads may lock and unlock it at once; a thread never takes it twice.
#pragma once

#include <chrono>
#include <mutex>

class TimedLock {
  public:
    using Clock = std::chrono::steady_clock;

    TimedLock() = default;
    TimedLock(const TimedLock&) = delete;
    TimedLock& operator=(const TimedLock&) = delete;

    void lock() { mutex.lock(); }
    bool try_lock() { return mutex.try_lock(); }
    // Waits for the lock until deadline. Returns: true when it was taken (by then, possibly just
    // after the deadline); false when not.
    bool try_lock_until(Clock::time_point deadline);
    // Requires: held by this thread.
    void unlock() { mutex.unlock(); }

  private:
    std::timed_mutex mutex;
};

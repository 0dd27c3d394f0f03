#include "TimedLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;
using Clock = TimedLock::Clock;

// A free lock is taken whatever the deadline; a held one is waited for until the deadline, not
// less, and then left alone; one given back before the deadline is taken.
TEST(TimedLock, AWaiterTakesTheLockWhenFreedAndGivesUpAtItsDeadline) {
    TimedLock lock;
    EXPECT_TRUE(lock.try_lock_until(Clock::now() - 1s)) << "a free lock";
    std::thread impatient([&] {
        const auto asked = Clock::now();
        EXPECT_FALSE(lock.try_lock_until(asked + 50ms));
        EXPECT_GE(Clock::now() - asked, 50ms);
        EXPECT_FALSE(lock.try_lock_until(Clock::now() - 1ms)) << "a past deadline, a held lock";
    });
    impatient.join();
    std::atomic<bool> taken{false};
    std::thread patient([&] {
        taken = lock.try_lock_until(Clock::now() + 60s);
        if (taken)
            lock.unlock();
    });
    lock.unlock();
    patient.join();
    EXPECT_TRUE(taken.load());
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

// A waiter that has waited half of its time (or 100 ms) is overdue: the thread that gives the
// lock back cannot take it again at once, nor can a newcomer, before the overdue waiter has had
// it.
TEST(TimedLock, AnOverdueWaiterIsNotPassedOver) {
    TimedLock lock;
    lock.lock();
    std::atomic<bool> waiterHadIt{false};
    std::thread waiter([&] {
        ASSERT_TRUE(lock.try_lock_until(Clock::now() + 60s));
        waiterHadIt = true;
        lock.unlock();
    });
    ASSERT_TRUE(testsupport::eventually([&] { return lock.anyOverdue(); }, 10000ms));
    lock.unlock();
    // On a busy machine the waiter may have had the lock and given it back before this look.
    if (lock.try_lock()) {
        EXPECT_TRUE(waiterHadIt.load()) << "the releasing thread passed the overdue waiter";
        lock.unlock();
    }
    ASSERT_TRUE(lock.try_lock_until(Clock::now() + 60s));
    EXPECT_TRUE(waiterHadIt.load()) << "a newcomer passed the overdue waiter";
    lock.unlock();
    waiter.join();
    EXPECT_FALSE(lock.anyOverdue());
}

// Many threads, with deadlines and without: one holds the lock at a time, and those that give up
// leave it working for the rest.
TEST(TimedLock, OneHolderAtATimeAmongManyThreads) {
    TimedLock lock;
    std::atomic<int> holders{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                bool got = true;
                if (t % 2 == 0)
                    lock.lock();
                else
                    got = lock.try_lock_until(Clock::now() + std::chrono::microseconds(i % 7));
                if (!got)
                    continue;
                if (holders.fetch_add(1) != 0)
                    ++overlaps;
                ++taken;
                holders.fetch_sub(1);
                lock.unlock();
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_GE(taken.load(), 4 * 2000);
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

}  // namespace

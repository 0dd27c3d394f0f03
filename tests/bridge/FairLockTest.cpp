#include "FairLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;
using Clock = FairLock::Clock;

// Threads that come one after another while the lock is held get it in that order, however the
// scheduler wakes them.
TEST(FairLock, WaitersTakeTheLockInTheOrderTheyCame) {
    FairLock lock;
    lock.lock();
    std::mutex orderMutex;
    std::vector<int> order;
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&, i] {
            const bool timed = i % 2 == 1;
            if (timed && !lock.try_lock_until(Clock::now() + 60s)) {
                ADD_FAILURE() << "waiter " << i << " gave up";
                return;
            }
            if (!timed)
                lock.lock();
            {
                const std::lock_guard<std::mutex> guard(orderMutex);
                order.push_back(i);
            }
            lock.unlock();
        });
        ASSERT_TRUE(testsupport::eventually(
            [&] { return lock.waiting() == static_cast<std::size_t>(i + 1); }, 10000ms));
    }
    EXPECT_FALSE(lock.try_lock()) << "a newcomer passed the waiters";
    lock.unlock();
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

// A waiter whose deadline passes gives its place up, not before the deadline; the waiters behind
// it move up, and a free lock is taken at once whatever the deadline.
TEST(FairLock, AWaiterGivesUpItsPlaceAtItsDeadline) {
    FairLock lock;
    EXPECT_TRUE(lock.try_lock_until(Clock::now() - 1s)) << "a free lock";
    std::atomic<bool> behindGotIt{false};
    std::thread impatient([&] {
        const auto asked = Clock::now();
        EXPECT_FALSE(lock.try_lock_until(asked + 50ms));
        EXPECT_GE(Clock::now() - asked, 50ms);
    });
    ASSERT_TRUE(testsupport::eventually([&] { return lock.waiting() == 1; }, 10000ms));
    std::thread patient([&] {
        lock.lock();
        behindGotIt = true;
        lock.unlock();
    });
    ASSERT_TRUE(testsupport::eventually([&] { return lock.waiting() == 2; }, 10000ms));
    impatient.join();
    EXPECT_EQ(lock.waiting(), 1u);
    EXPECT_FALSE(behindGotIt.load());
    lock.unlock();
    patient.join();
    EXPECT_TRUE(behindGotIt.load());
    EXPECT_EQ(lock.waiting(), 0u);
}

// Many threads, with and without deadlines: one holds the lock at a time, and those that give up
// leave the lock working for the rest.
TEST(FairLock, OneHolderAtATimeAmongManyThreads) {
    FairLock lock;
    std::atomic<int> holders{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                const bool got =
                    t % 2 == 0
                        ? (lock.lock(), true)
                        : lock.try_lock_until(Clock::now() + std::chrono::microseconds(i % 7));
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
    EXPECT_EQ(lock.waiting(), 0u);
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

}  // namespace

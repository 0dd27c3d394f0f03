#include "TimedLock.h"

#include <algorithm>

namespace {

// Long enough that a waiter wakes rarely, short enough that a step of the system clock cannot
// stretch a wait by more than this while the lock is taken and given back.
constexpr std::chrono::milliseconds kSlice(10);

}  // namespace

bool TimedLock::try_lock_until(Clock::time_point deadline) {
    for (;;) {
        const Clock::duration left = deadline - Clock::now();
        if (left <= Clock::duration::zero())
            return mutex.try_lock();
        const auto slice = std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::min<Clock::duration>(left, kSlice));
        if (mutex.try_lock_until(std::chrono::system_clock::now() + slice))
            return true;
    }
}

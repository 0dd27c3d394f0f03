#include "TimedLock.h"

#include <algorithm>

namespace {

// Long enough that a waiter wakes rarely, short enough that a step of the system clock cannot
// stretch a wait by more than this while the lock is taken and given back.
constexpr std::chrono::milliseconds kSlice(10);

}  // namespace

void TimedLock::lock() {
    while (!try_lock_until(Clock::time_point::max())) {
    }
}

bool TimedLock::try_lock() {
    return overdue.load() == 0 && mutex.try_lock();
}

bool TimedLock::try_lock_until(Clock::time_point deadline) {
    if (!awaitNoOverdue(deadline))
        return false;
    if (mutex.try_lock())
        return true;
    return waitForTurn(deadline);
}

bool TimedLock::awaitNoOverdue(Clock::time_point deadline) {
    if (overdue.load() == 0)
        return true;
    std::unique_lock<std::mutex> gate(gateMutex);
    const auto clear = [this] { return overdue.load() == 0; };
    if (deadline == Clock::time_point::max()) {
        noneOverdue.wait(gate, clear);
        return true;
    }
    return noneOverdue.wait_until(gate, deadline, clear);
}

bool TimedLock::waitForTurn(Clock::time_point deadline) {
    const Clock::time_point asked = Clock::now();
    const Clock::duration patience = std::max(
        Clock::duration::zero(),
        std::min<Clock::duration>(
            kPatience, deadline == Clock::time_point::max() ? kPatience : (deadline - asked) / 2));
    const Clock::time_point dueAt = asked + patience;
    bool isOverdue = false;
    bool taken = false;
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            taken = mutex.try_lock();
            break;
        }
        if (!isOverdue && now >= dueAt) {
            isOverdue = true;
            overdue.fetch_add(1);
        }
        const Clock::time_point until = isOverdue ? deadline : std::min(dueAt, deadline);
        const auto slice = std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::min<Clock::duration>(until - now, kSlice));
        if (mutex.try_lock_until(std::chrono::system_clock::now() + slice)) {
            taken = true;
            break;
        }
    }
    if (isOverdue && overdue.fetch_sub(1) == 1) {
        // Taken so that a newcomer between its look at the count and its wait hears this.
        { const std::lock_guard<std::mutex> gate(gateMutex); }
        noneOverdue.notify_all();
    }
    return taken;
}

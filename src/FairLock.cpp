/*
 * Queues threads that find the lock taken as a linked list of Waiter objects, under an inner mutex
 * held only for the bookkeeping. A taker that finds the lock free and nobody queued sets held;
 * otherwise it sleeps on its own condition until unlock sets its granted. held stays true through
 * such a handover.
 */
#include "FairLock.h"

void FairLock::lock() {
    std::unique_lock<std::mutex> guard(mutex);
    if (!held && first == nullptr) {
        held = true;
        return;
    }
    Waiter self;
    enqueue(self);
    self.turn.wait(guard, [&self] { return self.granted; });
}

bool FairLock::try_lock_until(Clock::time_point deadline) {
    std::unique_lock<std::mutex> guard(mutex);
    if (!held && first == nullptr) {
        held = true;
        return true;
    }
    Waiter self;
    enqueue(self);
    // The predicate is tested once more at the deadline with mutex held, so a grant that came just
    // in time counts as taken.
    if (self.turn.wait_until(guard, deadline, [&self] { return self.granted; }))
        return true;
    // Without a grant the place is still queued; left there, the list would point into a dead
    // stack frame.
    remove(self);
    return false;
}

bool FairLock::try_lock() {
    const std::lock_guard<std::mutex> guard(mutex);
    if (held || first != nullptr)
        return false;
    held = true;
    return true;
}

void FairLock::unlock() {
    const std::lock_guard<std::mutex> guard(mutex);
    Waiter* next = first;
    if (next == nullptr) {
        held = false;
        return;
    }
    // The lock passes straight to the waiter: nobody can take it in between. The waiter's place
    // lives on its stack and goes once it sees granted, so it is told while the mutex is held.
    first = next->next;
    if (first == nullptr)
        last = nullptr;
    next->granted = true;
    next->turn.notify_one();
}

std::size_t FairLock::waiting() {
    const std::lock_guard<std::mutex> guard(mutex);
    std::size_t count = 0;
    for (const Waiter* at = first; at != nullptr; at = at->next)
        ++count;
    return count;
}

void FairLock::enqueue(Waiter& waiter) {
    if (last != nullptr)
        last->next = &waiter;
    else
        first = &waiter;
    last = &waiter;
}

void FairLock::remove(Waiter& waiter) {
    Waiter* before = nullptr;
    for (Waiter* at = first; at != nullptr; before = at, at = at->next) {
        if (at != &waiter)
            continue;
        if (before != nullptr)
            before->next = at->next;
        else
            first = at->next;
        // If the tail left, its predecessor becomes the tail, or null when the queue is now empty.
        if (last == at)
            last = before;
        return;
    }
}

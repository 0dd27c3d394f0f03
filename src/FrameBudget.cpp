/*
 * Shares draw on one atomic count of free bytes, each moving only the difference between its old
 * and new size.
 */
#include "FrameBudget.h"

FrameBudget::FrameBudget(std::uint64_t total) : totalBytes(total), left(total) {}

void FrameBudget::setTotal(std::uint64_t total) {
    totalBytes = total;
    left.store(total);
}

std::uint64_t FrameBudget::available() const {
    return left.load(std::memory_order_relaxed);
}

bool FrameBudget::take(std::uint64_t bytes) {
    std::uint64_t current = left.load(std::memory_order_relaxed);
    // A failed exchange reloads current, so the check runs again and the subtraction cannot wrap.
    do {
        if (current < bytes)
            return false;
    } while (!left.compare_exchange_weak(current, current - bytes, std::memory_order_relaxed));
    return true;
}

void FrameBudget::giveBack(std::uint64_t bytes) {
    left.fetch_add(bytes, std::memory_order_relaxed);
}

FrameBudget::Share::~Share() {
    budget_.giveBack(held_);
}

bool FrameBudget::Share::resize(std::uint64_t bytes) {
    // Growing from 100 to 150 takes 50; a refusal leaves held_ matching what was taken.
    if (bytes > held_ && !budget_.take(bytes - held_))
        return false;
    if (bytes < held_)
        budget_.giveBack(held_ - bytes);
    held_ = bytes;
    return true;
}

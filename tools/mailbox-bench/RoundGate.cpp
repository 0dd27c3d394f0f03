/*
 * Numbers the rounds under one mutex, so that each client can tell a new round from the one it has
 * seen.
 */
#include "RoundGate.h"

namespace mbxbench {

void RoundGate::runRound(const Round& round) {
    std::unique_lock<std::mutex> lock(mutex_);
    round_ = round;
    ++number_;
    finishedCount_ = 0;
    opened_.notify_all();
    // Waiting releases mutex_, which lets the clients in.
    finished_.wait(lock, [this] { return finishedCount_ == clients_; });
}

void RoundGate::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    round_ = Round{};
    round_.stop = true;
    ++number_;
    opened_.notify_all();
}

Round RoundGate::awaitRound(std::uint64_t& seen) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Comparing numbers lets a client that arrives after the notification still enter.
    opened_.wait(lock, [&] { return number_ != seen; });
    seen = number_;
    return round_;
}

void RoundGate::finishRound() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (++finishedCount_ == clients_)
        finished_.notify_one();
}

}  // namespace mbxbench

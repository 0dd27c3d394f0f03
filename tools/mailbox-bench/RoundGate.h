// RoundGate lets the coordinating thread run the client threads in lock step: it opens a round
// (which target, how many requests, measured or not) for all of them at once and waits until
// every one has finished it, so that each round loads one target only, with all clients.
//
// The gate owns nothing but its state. Thread-safety: fully synchronised; one coordinator calls
// runRound and stop, each client thread calls awaitRound and finishRound. What a client thread
// writes before finishRound is visible to the coordinator after runRound returns.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace mbxbench {

struct Round {
    bool stop = false;
    std::size_t target = 0;
    std::uint64_t requests = 0;
    bool record = false;
};

class RoundGate {
  public:
    explicit RoundGate(std::size_t clients) : clients_(clients) {}
    RoundGate(const RoundGate&) = delete;
    RoundGate& operator=(const RoundGate&) = delete;

    // Opens round for every client and waits until each has finished it.
    void runRound(const Round& round);
    // Tells every client thread to end; does not wait.
    void stop();

    // Waits for the round after the one numbered seen, and updates seen.
    Round awaitRound(std::uint64_t& seen);
    void finishRound();

  private:
    const std::size_t clients_;
    std::mutex mutex_;
    std::condition_variable opened_;
    std::condition_variable finished_;
    Round round_;
    std::uint64_t number_ = 0;
    std::size_t finishedCount_ = 0;
};

}  // namespace mbxbench

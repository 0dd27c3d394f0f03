// FaultyEchoServer is a framed echo server for tests that misbehaves on purpose at one chosen
// request: it delays replies, changes a word of one, cuts it short, adds a word, keeps silent or
// closes the connection, so that tests can check that the load generator notices each fault.
//
// It owns its listening socket and one serving thread, which takes connections one after the
// other; stop() or the destructor wakes and joins it. Thread-safety: construct and stop on one
// thread; the serving thread is internal.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace benchtest {

enum class Fault { None, FlipWord, ShortReply, LongReply, Silent, Close };

class FaultyEchoServer {
  public:
    // Misbehaves on the faultyRequest-th request (1-based) of every connection, and holds back
    // every reply for replyDelay.
    FaultyEchoServer(Fault fault, std::uint64_t faultyRequest,
                     std::chrono::milliseconds replyDelay = std::chrono::milliseconds(0));
    ~FaultyEchoServer();
    FaultyEchoServer(const FaultyEchoServer&) = delete;
    FaultyEchoServer& operator=(const FaultyEchoServer&) = delete;

    int port() const { return port_; }
    void stop();

  private:
    void acceptLoop();
    void serve(int fd);
    bool answer(int fd, std::uint64_t number, std::uint32_t* frame, std::uint32_t count);

    const Fault fault_;
    const std::uint64_t faultyRequest_;
    const std::chrono::milliseconds replyDelay_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<int> connection_{-1};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace benchtest

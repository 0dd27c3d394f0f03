// FrameEchoServer is the baseline that the bridge is measured against: a framed raw TCP echo
// server, i.e. the bridge minus the mailbox hop. One thread per connection reads a frame's count
// and payload with blocking receives and sends the whole frame back with one send, TCP_NODELAY
// set, so that the difference to the bridge is what the mailbox costs. It can also hold each reply
// back for a while, working on the processor as a server would, to show what a server that takes
// that much longer costs a client on this machine.
//
// The server owns its listening socket, its accept thread and every connection with its thread;
// stop() (or the destructor) wakes and joins them all. Thread-safety: port() and stop() may be
// called from any thread; the server is not copyable.
#pragma once

#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "FileDescriptor.h"

namespace mbxbench {

class FrameEchoServer {
  public:
    // Listens on host:port (an IPv4 address; port 0 picks a free one) and starts accepting.
    // Each reply leaves at least hold after its request has arrived, the thread busy meanwhile.
    // Throws: std::runtime_error "Could not listen on H:P: <reason>".
    FrameEchoServer(const std::string& host, int port,
                    std::chrono::microseconds hold = std::chrono::microseconds(0));
    ~FrameEchoServer();
    FrameEchoServer(const FrameEchoServer&) = delete;
    FrameEchoServer& operator=(const FrameEchoServer&) = delete;

    int port() const { return port_; }

    // Closes every connection and joins every thread. Idempotent.
    void stop();

  private:
    struct Connection {
        FileDescriptor socket;
        std::thread thread;
        std::atomic<bool> finished{false};
    };

    void acceptLoop();
    void startConnection(int descriptor);
    void joinFinished();
    static void serve(Connection& connection, std::chrono::microseconds hold);

    FileDescriptor listener_;
    int port_ = 0;
    std::chrono::microseconds hold_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::list<Connection> connections_;  // guarded by mutex_; a list so that nodes never move
    std::thread acceptThread_;
};

}  // namespace mbxbench

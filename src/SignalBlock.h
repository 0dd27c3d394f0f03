// SignalBlock blocks signals on the calling thread for the life of the object, then restores the
// thread's mask. A thread started meanwhile inherits the block: the bridge starts every thread but
// the main one under a block, so that a stop signal always reaches the main thread, whose accept
// it must end.
//
// blockForGood is the same block without an end, for a thread that must never take these signals
// again; blockOnReturn makes it from within a signal handler.
//
// It owns nothing but the saved mask. Thread-safety: it changes the calling thread's mask alone;
// make and destroy it on one thread.
#pragma once

#include <signal.h>

class SignalBlock {
  public:
    enum class Which {
        stopSignals,  // SIGINT and SIGTERM
        all,
    };

    explicit SignalBlock(Which which);
    ~SignalBlock();
    SignalBlock(const SignalBlock&) = delete;
    SignalBlock& operator=(const SignalBlock&) = delete;

    // Blocks the signals on the calling thread for the rest of its life.
    static void blockForGood(Which which);
    // From a signal handler: the signals stay blocked on its thread once it returns.
    // Requires: handlerContext is the third argument of a handler installed with SA_SIGINFO.
    // Async-signal-safe.
    static void blockOnReturn(void* handlerContext, Which which);

  private:
    sigset_t previous;
};

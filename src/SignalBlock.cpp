/*
 * Changes the calling thread's signal mask, either directly through pthread_sigmask or, inside a
 * handler, by editing the mask saved in its context.
 */
#include "SignalBlock.h"

#include <pthread.h>
#include <ucontext.h>

namespace {

// Async-signal-safe, for blockOnReturn.
void addSignals(sigset_t& set, SignalBlock::Which which) {
    if (which == SignalBlock::Which::all) {
        sigfillset(&set);
        return;
    }
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
}

sigset_t signalsOf(SignalBlock::Which which) {
    sigset_t blocked;
    // A sigset_t must be initialised before sigaddset may touch it.
    sigemptyset(&blocked);
    addSignals(blocked, which);
    return blocked;
}

}  // namespace

SignalBlock::SignalBlock(Which which) {
    const sigset_t blocked = signalsOf(which);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
}

void SignalBlock::blockForGood(Which which) {
    const sigset_t blocked = signalsOf(which);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
}

SignalBlock::~SignalBlock() {
    // Sets the saved mask instead of unblocking, so signals that were already blocked stay blocked
    // and nested blocks unwind correctly.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void SignalBlock::blockOnReturn(void* handlerContext, Which which) {
    // The kernel restores the thread's mask from the context when the handler returns.
    addSignals(static_cast<ucontext_t*>(handlerContext)->uc_sigmask, which);
}

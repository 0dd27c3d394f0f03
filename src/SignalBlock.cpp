/*
 * The constructor adds a set of signals to the thread's mask; the destructor puts the earlier mask
 * back.
 */
#include "SignalBlock.h"

#include <pthread.h>

SignalBlock::SignalBlock(Which which) {
    sigset_t blocked;
    if (which == Which::all) {
        sigfillset(&blocked);
    } else {
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGINT);
        sigaddset(&blocked, SIGTERM);
    }
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
}

SignalBlock::~SignalBlock() {
    // Replacing the mask, not unblocking, keeps blocked whatever was blocked before.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

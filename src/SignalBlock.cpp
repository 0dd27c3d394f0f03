#include "SignalBlock.h"

#include <pthread.h>

namespace {

sigset_t signalsOf(SignalBlock::Which which) {
    sigset_t blocked;
    if (which == SignalBlock::Which::all) {
        sigfillset(&blocked);
    } else {
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGINT);
        sigaddset(&blocked, SIGTERM);
    }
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
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

#include "SignalBlock.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

namespace {

bool blockedOnThisThread(int signum) {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return sigismember(&mask, signum) == 1;
}

volatile sig_atomic_t handled = 0;

void blockingHandler(int, siginfo_t*, void* context) {
    handled = handled + 1;
    SignalBlock::blockOnReturn(context, SignalBlock::Which::stopSignals);
}

// A handler that blocks the stop signals keeps them blocked once it has returned, so that a
// second one stays pending instead of running it again; a scoped block ends with its scope.
TEST(SignalBlock, AHandlerBlocksTheStopSignalsForWhenItReturns) {
    sigset_t before;
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    {
        const SignalBlock scoped(SignalBlock::Which::stopSignals);
        EXPECT_TRUE(blockedOnThisThread(SIGINT));
        EXPECT_TRUE(blockedOnThisThread(SIGTERM));
    }
    EXPECT_FALSE(blockedOnThisThread(SIGTERM)) << "the scoped block outlived its scope";

    struct sigaction action {};
    struct sigaction previous {};
    action.sa_sigaction = blockingHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGTERM, &action, &previous);
    raise(SIGTERM);
    EXPECT_EQ(handled, 1);
    EXPECT_TRUE(blockedOnThisThread(SIGTERM));
    EXPECT_TRUE(blockedOnThisThread(SIGINT));
    raise(SIGTERM);
    EXPECT_EQ(handled, 1) << "a blocked stop ran the handler";

    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGTERM), 1);
    // The pending one is let go into an ignoring action, then everything is as it was.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGTERM, &ignore, nullptr);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    sigaction(SIGTERM, &previous, nullptr);
}

}  // namespace

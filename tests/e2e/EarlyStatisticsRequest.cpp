// Loaded into the bridge with LD_PRELOAD by a lifecycle test: a request for statistics (SIGUSR1)
// as early as a library can make one, before the constructors of the bridge's other libraries and
// its own, since a signal may come at any moment after exec. The bridge must not die of it. The
// file that MBX_EARLY_REQUEST_MARK names tells the test that the request was made (a statically
// linked bridge loads no library).
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

__attribute__((constructor)) void requestStatisticsEarly() {
    const char* mark = ::getenv("MBX_EARLY_REQUEST_MARK");
    if (mark != nullptr) {
        const int made = ::open(mark, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (made >= 0)
            ::close(made);
    }
    ::raise(SIGUSR1);
}

}  // namespace

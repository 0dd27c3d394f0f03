// DescriptorLimit fits the process's limit on open descriptors (RLIMIT_NOFILE) to the connections
// that the bridge is to serve: each connection takes one descriptor, and the bridge needs some of
// its own besides. A limit too low for the connection limit would let accept fail at the last
// places, and the clients beyond them would be taken in by the kernel and then hear nothing.
//
// Stateless. fit changes the whole process's limit, so it belongs to start-up, on one thread.
#pragma once

#include <sys/resource.h>

#include <cstdint>

class DescriptorLimit {
  public:
    DescriptorLimit() = delete;

    // The bridge's own descriptors: the standard streams, the listening socket, the pipes of its
    // report threads, the memory device while it is mapped, and the connection being refused when
    // every place is taken; with room to spare, as Redis keeps for its own.
    static constexpr long kOwnDescriptors = 32;

    struct Fit {
        long connections = 0;  // the connection limit that fits: the one asked for, or lower
        rlim_t softLimit = 0;  // the soft limit to have: the present one, or a higher one
    };

    // What fits connections when the limits are soft and hard: the soft limit is raised as far as
    // the hard limit allows, to connections + kOwnDescriptors; what still does not fit lowers the
    // connection limit (to 1 at least).
    // Requires: connections >= 1; soft <= hard.
    static Fit plan(long connections, rlim_t soft, rlim_t hard);

    // Raises this process's soft limit by plan and returns what fits. A limit that cannot be read
    // or set is taken as it is.
    static Fit fit(long connections);
};

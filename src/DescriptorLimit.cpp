/*
 * plan does the arithmetic without system calls; fit reads the current limits, applies plan's
 * answer, and plans again if the raise is refused.
 */
#include "DescriptorLimit.h"

#include <algorithm>

DescriptorLimit::Fit DescriptorLimit::plan(long connections, rlim_t soft, rlim_t hard) {
    const auto wanted = static_cast<rlim_t>(connections + kOwnDescriptors);
    Fit fit;
    fit.softLimit = std::max(soft, std::min(wanted, hard));
    if (fit.softLimit >= wanted) {
        fit.connections = connections;
    } else {
        // With both limits at 64, 100 connections shrink to 32; limits of 32 or less would give
        // zero or below.
        const auto room = static_cast<long>(fit.softLimit) - kOwnDescriptors;
        fit.connections = std::max(1L, room);
    }
    return fit;
}

DescriptorLimit::Fit DescriptorLimit::fit(long connections) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return {connections, 0};
    const Fit planned = plan(connections, limit.rlim_cur, limit.rlim_max);
    if (planned.softLimit == limit.rlim_cur)
        return planned;
    const rlimit raised{planned.softLimit, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
        return planned;
    // Passing the soft limit as both bounds rules out a raise.
    return plan(connections, limit.rlim_cur, limit.rlim_cur);
}

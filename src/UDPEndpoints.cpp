/*
 * A list in order of use holds the endpoints, and an index maps each source to its list node, so
 * lookup and eviction need no search through the list. Every use or find first forgets idle
 * entries, then moves a hit to the front.
 */
#include "UDPEndpoints.h"

#include <iterator>

UDPEndpoints::UDPEndpoints(std::size_t mostEndpoints, Clock::duration idle)
    : most(mostEndpoints), idleTime(idle) {}

std::uint64_t UDPEndpoints::key(std::uint32_t address, std::uint16_t port) {
    // The port fills the low 16 bits and the address the 32 above, so different sources never
    // share a key.
    return (std::uint64_t{address} << 16) | port;
}

UDPEndpoint& UDPEndpoints::use(std::uint64_t source, Clock::time_point now) {
    if (UDPEndpoint* known = find(source, now))
        return *known;
    if (index.size() >= most)
        forget(std::prev(recent.end()));
    recent.emplace_front();
    Entry& entry = recent.front();
    entry.source = source;
    entry.lastUse = now;
    index.emplace(source, recent.begin());
    return entry.state;
}

UDPEndpoint* UDPEndpoints::find(std::uint64_t source, Clock::time_point now) {
    forgetIdle(now);
    const auto found = index.find(source);
    if (found == index.end())
        return nullptr;
    // Moved to the front without copying the endpoint's state.
    recent.splice(recent.begin(), recent, found->second);
    found->second->lastUse = now;
    return &found->second->state;
}

void UDPEndpoints::forgetIdle(Clock::time_point now) {
    // The back has the oldest lastUse as long as now never goes backwards between calls, so the
    // loop can stop at the first fresh entry.
    while (!recent.empty() && now - recent.back().lastUse >= idleTime)
        forget(std::prev(recent.end()));
}

void UDPEndpoints::forget(Recent::iterator entry) {
    // The index goes first, since its key is read from the entry destroyed next.
    index.erase(entry->source);
    recent.erase(entry);
}

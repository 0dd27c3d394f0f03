// ClientEndLog decides which lines the ends of connections get, so that a host that connects and
// leaves in a loop cannot fill the log. Within a second of the first end of a connection from a
// source address, the first kLinesPerWindow ends have their lines:
//   Error handling client on socket <n>
// and the others are only counted; once the second is over, one line gives their number:
//   Error handling <n> more clients from <ip> within 1 s
// kLinesPerWindow is the default limit of connections per source address: every connection that
// one host may hold can end at once (its program exits) and still be told in full. Sources beyond
// SourceWindows::kMostSources at once share one count ("from other addresses").
//
// Pure bookkeeping over SourceWindows: the caller gives the time and writes the lines.
// Thread-safety: none; the owner serialises calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "SourceWindows.h"

class ClientEndLog {
  public:
    using Clock = SourceWindows::Clock;

    static constexpr std::uint64_t kLinesPerWindow = 64;

    // Returns: the lines to write now for the end of the connection on socket from ip, in order:
    // the summary of the source's last window if that is over, then the end's own line unless it
    // is only counted.
    std::vector<std::string> ended(Clock::time_point now, const std::string& ip, int socket);

    // Returns: the summaries of the windows over by now (every window's, with the end of time),
    // and forgets those windows.
    std::vector<std::string> summaries(Clock::time_point now);
    std::vector<std::string> allSummaries() { return summaries(Clock::time_point::max()); }

    // When the next window ends; nothing when none is open.
    std::optional<Clock::time_point> nextEnd() const { return windows.nextEnd(); }

  private:
    static std::string summaryOf(const SourceWindows::Over& over);

    SourceWindows windows{kLinesPerWindow};
};

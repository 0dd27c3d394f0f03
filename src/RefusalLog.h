// RefusalLog decides which lines a flood of refused connections gets. Within a second of a source
// address's first refusal (for one reason), that first refusal has its line in full:
//   Refused connection from <ip>:<port>: <reason>
// and the others are only counted; once the second is over, one line gives their number:
//   Refused <n> more connections from <ip> within 1 s: <reason>
// So a host that floods the port costs the log two lines a second, whatever its rate. Sources
// beyond kMostSources at once share one count ("from other addresses"), so that the table stays
// small however many addresses a flood comes from. Other floods (datagrams dropped by the UDP
// side) get the same bookkeeping with their own words: "Dropped UDP packet from ...".
//
// Pure bookkeeping over SourceWindows: the caller gives the time and writes the lines.
// Thread-safety: none; the owner serialises calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "SourceWindows.h"

class RefusalLog {
  public:
    using Clock = SourceWindows::Clock;

    static constexpr std::chrono::seconds kWindow = SourceWindows::kWindow;
    static constexpr std::size_t kMostSources = SourceWindows::kMostSources;

    // How the lines name what was refused: "<verb> <one> from ...", "<verb> <n> more <many> ...".
    struct Wording {
        std::string verb = "Refused";
        std::string one = "connection";
        std::string many = "connections";
    };

    RefusalLog() = default;
    explicit RefusalLog(Wording wording) : words(std::move(wording)) {}

    // Returns: the lines to write now for this refusal, in order: the summary of the source's last
    // window if that is over, then this refusal's own line if it begins a window; nothing when the
    // refusal is only counted.
    std::vector<std::string> refused(Clock::time_point now, const std::string& ip,
                                     std::uint16_t port, const std::string& reason);

    // Returns: the summaries of the windows over by now (every window's, with the end of time),
    // and forgets those windows.
    std::vector<std::string> summaries(Clock::time_point now);
    std::vector<std::string> allSummaries() { return summaries(Clock::time_point::max()); }

    // When the next window ends; nothing when none is open.
    std::optional<Clock::time_point> nextEnd() const { return windows.nextEnd(); }

  private:
    std::string summaryOf(const SourceWindows::Over& over) const;

    Wording words;
    SourceWindows windows{1};
};

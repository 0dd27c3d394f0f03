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
// Pure bookkeeping: the caller gives the time and writes the lines. Thread-safety: none; the owner
// serialises calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class RefusalLog {
  public:
    using Clock = std::chrono::steady_clock;

    // How long a refusal's line stands for the refusals from its source that follow it.
    static constexpr std::chrono::seconds kWindow{1};
    static constexpr std::size_t kMostSources = 1024;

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
    std::optional<Clock::time_point> nextEnd() const;

  private:
    struct Window {
        Clock::time_point ends;
        std::uint64_t more = 0;  // refusals after the one that has its line
    };
    using Key = std::pair<std::string, std::string>;  // source address (or kOthers), reason

    std::string summaryOf(const Key& key, const Window& window) const;

    Wording words;
    std::map<Key, Window> windows;
};

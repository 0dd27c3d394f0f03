// SourceWindows decides which events of a flood from one source address get a line of their own.
// A window opens at a source's first event of one kind (a detail such as a refusal's reason) and
// stands for a second: the first linesPerWindow events in it have their lines, the others are only
// counted, and once the second is over the window gives their number for one summary line. So a
// source costs the log at most linesPerWindow + 1 lines a second for each kind, whatever its rate.
// Sources beyond kMostSources at once share one window per kind (kOthers), whose events are only
// counted, so that the table stays small however many addresses a flood comes from.
//
// Pure bookkeeping: the caller gives the time and writes the lines. Thread-safety: none; the
// owner serialises calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class SourceWindows {
  public:
    using Clock = std::chrono::steady_clock;

    // How long the lines of a window's first events stand for the events that follow them.
    static constexpr std::chrono::seconds kWindow{1};
    static constexpr std::size_t kMostSources = 1024;
    // The source of the shared windows, for addresses beyond the table.
    static constexpr const char* kOthers = "other addresses";

    // A window that is over, with the events that it only counted.
    struct Over {
        std::string source;
        std::string detail;
        std::uint64_t more = 0;
    };

    // Requires: linesPerWindow >= 1.
    explicit SourceWindows(std::uint64_t linesPerWindow) : linesPerWindow_(linesPerWindow) {}

    // Counts an event of source and detail at now. Returns: true when the event has its line.
    // Appends to over the window of the same source and detail when that is over and counted
    // events; it is forgotten, and the event opens the next one.
    bool admit(Clock::time_point now, const std::string& source, const std::string& detail,
               std::vector<Over>& over);

    // Returns: the windows over by now (every window with the end of time) that counted events,
    // and forgets every window over by now.
    std::vector<Over> takeOver(Clock::time_point now);
    // The same, each window as the line that summaryOf makes of it.
    std::vector<std::string> takeOverLines(Clock::time_point now,
                                           std::string (*summaryOf)(const Over&));

    // When the next window ends; nothing when none is open.
    std::optional<Clock::time_point> nextEnd() const;

  private:
    struct Window {
        Clock::time_point ends;
        std::uint64_t lines = 0;  // events that had their lines
        std::uint64_t more = 0;   // events only counted
    };
    using Key = std::pair<std::string, std::string>;  // source (or kOthers), detail

    std::uint64_t linesPerWindow_;
    std::map<Key, Window> windows;
};

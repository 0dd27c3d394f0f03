/*
 * Keeps a table of one-second windows keyed by source and detail. admit opens and fills them, and
 * replaces a finished one when its source returns; takeOver collects the rest, and nextEnd tells
 * the caller when that is next worthwhile.
 */
#include "SourceWindows.h"

bool SourceWindows::admit(Clock::time_point now, const std::string& source,
                          const std::string& detail, std::vector<Over>& over) {
    Key key{source, detail};
    auto window = windows.find(key);
    // An event exactly at the end belongs to the next window, as in takeOver.
    if (window != windows.end() && window->second.ends <= now) {
        if (window->second.more > 0)
            over.push_back(Over{key.first, key.second, window->second.more});
        windows.erase(window);
        window = windows.end();
    }
    // Only a key without a window comes here, so known sources keep theirs when the table is full.
    if (window == windows.end() && windows.size() >= kMostSources) {
        key.first = kOthers;
        window = windows.find(key);
        // Starts with its lines used up, so that even its first event falls through to the count.
        if (window == windows.end())
            window = windows.emplace(key, Window{now + kWindow, linesPerWindow_, 0}).first;
    }
    if (window == windows.end()) {
        windows.emplace(key, Window{now + kWindow, 1, 0});
        return true;
    }
    if (window->second.lines < linesPerWindow_) {
        ++window->second.lines;
        return true;
    }
    // With linesPerWindow 1, five events leave lines at 1 and more at 4.
    ++window->second.more;
    return false;
}

std::vector<SourceWindows::Over> SourceWindows::takeOver(Clock::time_point now) {
    std::vector<Over> over;
    for (auto window = windows.begin(); window != windows.end();) {
        if (window->second.ends > now) {
            ++window;
            continue;
        }
        if (window->second.more > 0)
            over.push_back(Over{window->first.first, window->first.second, window->second.more});
        // erase returns the next iterator, which keeps the walk valid.
        window = windows.erase(window);
    }
    return over;
}

std::vector<std::string> SourceWindows::takeOverLines(Clock::time_point now,
                                                      std::string (*summaryOf)(const Over&)) {
    std::vector<std::string> lines;
    for (const Over& window : takeOver(now))
        lines.push_back(summaryOf(window));
    return lines;
}

std::optional<SourceWindows::Clock::time_point> SourceWindows::nextEnd() const {
    std::optional<Clock::time_point> next;
    // The map is ordered by key, not by end, hence the full scan.
    for (const auto& window : windows) {
        if (!next || window.second.ends < *next)
            next = window.second.ends;
    }
    return next;
}

#include "RefusalLog.h"

namespace {

// The source of the shared window, for addresses beyond the table.
const char kOthers[] = "other addresses";

}  // namespace

std::vector<std::string> RefusalLog::refused(Clock::time_point now, const std::string& ip,
                                             std::uint16_t port, const std::string& reason) {
    std::vector<std::string> lines;
    Key key{ip, reason};
    auto window = windows.find(key);
    if (window != windows.end() && window->second.ends <= now) {
        if (window->second.more > 0)
            lines.push_back(summaryOf(key, window->second));
        windows.erase(window);
        window = windows.end();
    }
    if (window == windows.end() && windows.size() >= kMostSources) {
        key.first = kOthers;
        window = windows.find(key);
        if (window == windows.end())
            window = windows.emplace(key, Window{now + kWindow, 0}).first;
    }
    if (window != windows.end()) {
        ++window->second.more;
        return lines;
    }
    windows.emplace(key, Window{now + kWindow, 0});
    lines.push_back(words.verb + " " + words.one + " from " + ip + ":" + std::to_string(port) +
                    ": " + reason);
    return lines;
}

std::vector<std::string> RefusalLog::summaries(Clock::time_point now) {
    std::vector<std::string> lines;
    for (auto window = windows.begin(); window != windows.end();) {
        if (window->second.ends > now) {
            ++window;
            continue;
        }
        if (window->second.more > 0)
            lines.push_back(summaryOf(window->first, window->second));
        window = windows.erase(window);
    }
    return lines;
}

std::optional<RefusalLog::Clock::time_point> RefusalLog::nextEnd() const {
    std::optional<Clock::time_point> next;
    for (const auto& window : windows) {
        if (!next || window.second.ends < *next)
            next = window.second.ends;
    }
    return next;
}

std::string RefusalLog::summaryOf(const Key& key, const Window& window) const {
    const std::string& what = window.more == 1 ? words.one : words.many;
    return words.verb + " " + std::to_string(window.more) + " more " + what + " from " + key.first +
           " within " + std::to_string(kWindow.count()) + " s: " + key.second;
}

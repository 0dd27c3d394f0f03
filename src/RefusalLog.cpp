/*
 * Turns the windows that SourceWindows keeps into lines of text. Each refusal passes through the
 * window table, which says whether it has its own line and hands back a finished window to be
 * summed up; later summaries come from polling with the time.
 */
#include "RefusalLog.h"

std::vector<std::string> RefusalLog::refused(Clock::time_point now, const std::string& ip,
                                             std::uint16_t port, const std::string& reason) {
    std::vector<SourceWindows::Over> over;
    const bool ownLine = windows.admit(now, ip, reason, over);
    std::vector<std::string> lines;
    for (const SourceWindows::Over& window : over)
        lines.push_back(summaryOf(window));
    // Added after the summary, so the old window's count precedes the line that opens the new one.
    if (ownLine) {
        lines.push_back(words.verb + " " + words.one + " from " + ip + ":" + std::to_string(port) +
                        ": " + reason);
    }
    return lines;
}

std::vector<std::string> RefusalLog::summaries(Clock::time_point now) {
    std::vector<std::string> lines;
    for (const SourceWindows::Over& window : windows.takeOver(now))
        lines.push_back(summaryOf(window));
    return lines;
}

std::string RefusalLog::summaryOf(const SourceWindows::Over& over) const {
    // With one line per window, five refusals in a second give one full line, then "4 more
    // connections".
    const std::string& what = over.more == 1 ? words.one : words.many;
    return words.verb + " " + std::to_string(over.more) + " more " + what + " from " + over.source +
           " within " + std::to_string(kWindow.count()) + " s: " + over.detail;
}

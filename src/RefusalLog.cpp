#include "RefusalLog.h"

std::vector<std::string> RefusalLog::refused(Clock::time_point now, const std::string& ip,
                                             std::uint16_t port, const std::string& reason) {
    std::vector<SourceWindows::Over> over;
    const bool ownLine = windows.admit(now, ip, reason, over);
    std::vector<std::string> lines;
    for (const SourceWindows::Over& window : over)
        lines.push_back(summaryOf(window));
    if (ownLine) {
        lines.push_back("Refused connection from " + ip + ":" + std::to_string(port) + ": " +
                        reason);
    }
    return lines;
}

std::vector<std::string> RefusalLog::summaries(Clock::time_point now) {
    return windows.takeOverLines(now, summaryOf);
}

std::string RefusalLog::summaryOf(const SourceWindows::Over& over) {
    const std::string connections = over.more == 1 ? " more connection" : " more connections";
    return "Refused " + std::to_string(over.more) + connections + " from " + over.source +
           " within " + std::to_string(kWindow.count()) + " s: " + over.detail;
}

/*
 * Turns the verdicts of SourceWindows into log text: admit decides whether an end gets its own
 * line, and windows already over, met there or collected by summaries, are worded by the same
 * summaryOf.
 */
#include "ClientEndLog.h"

std::vector<std::string> ClientEndLog::ended(Clock::time_point now, const std::string& ip,
                                             int socket) {
    std::vector<SourceWindows::Over> over;
    const bool ownLine = windows.admit(now, ip, "", over);
    std::vector<std::string> lines;
    for (const SourceWindows::Over& window : over)
        lines.push_back(summaryOf(window));
    if (ownLine)
        lines.push_back("Error handling client on socket " + std::to_string(socket));
    return lines;
}

std::vector<std::string> ClientEndLog::summaries(Clock::time_point now) {
    // summaryOf is static, so it can be passed as a plain function, without an object.
    return windows.takeOverLines(now, summaryOf);
}

std::string ClientEndLog::summaryOf(const SourceWindows::Over& over) {
    // With 64 lines per window, 65 ends leave one counted, "1 more client"; 66 leave "2 more
    // clients".
    const std::string clients = over.more == 1 ? " more client" : " more clients";
    return "Error handling " + std::to_string(over.more) + clients + " from " + over.source +
           " within " + std::to_string(SourceWindows::kWindow.count()) + " s";
}

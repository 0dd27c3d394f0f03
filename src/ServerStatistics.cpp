#include "ServerStatistics.h"

namespace {

std::string field(const char* name, std::uint64_t value) {
    return std::string(" ") + name + "=" + std::to_string(value);
}

std::uint64_t read(const ServerStatistics::Counter& counter) {
    return counter.load(std::memory_order_relaxed);
}

}  // namespace

std::string ServerStatistics::line() const {
    const std::int64_t open = openConnections.load(std::memory_order_relaxed);
    std::string text = "Statistics:";
    text += field("connections", open > 0 ? static_cast<std::uint64_t>(open) : 0);
    text += field("accepted", read(accepted));
    text += field("refused", read(refused));
    text += field("requests", read(requests));
    text += field("words_in", read(wordsIn));
    text += field("words_out", read(wordsOut));
    text += field("timeouts", read(timeouts));
    text += field("late_replies", read(lateReplies));
    text += field("refused_pages", read(refusedPages));
    text += field("closed", read(closed));
    text += field("client_errors", read(clientErrors));
    text += field("dropped_readers", read(droppedReaders));
    text += field("transaction_us_p50", transactionMicroseconds.percentile(0.50));
    text += field("transaction_us_p99", transactionMicroseconds.percentile(0.99));
    text += field("transaction_us_max", transactionMicroseconds.maximum());
    text += field("unwritten_timeouts", read(unwrittenTimeouts));
    text += field("abandoned_requests", read(abandonedRequests));
    text += field("foreign_replies", read(foreignReplies));
    return text;
}

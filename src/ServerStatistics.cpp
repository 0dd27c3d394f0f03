/*
 * Formats the counters and the two latency histograms as one line of name=value fields, TCP side
 * first. Each value is loaded on its own while other threads go on counting, so the line is no
 * snapshot: a connection that is accepted and closed between two loads can show in closed but not
 * yet in accepted.
 */
#include "ServerStatistics.h"

namespace {

// Brings its own leading space, so fields are simply appended: accepted at 3 becomes "
// accepted=3".
std::string field(const std::string& name, std::uint64_t value) {
    return " " + name + "=" + std::to_string(value);
}

// Relaxed suffices because each number is reported for itself and no other data is read on the
// strength of it.
std::uint64_t read(const ServerStatistics::Counter& counter) {
    return counter.load(std::memory_order_relaxed);
}

// Gauges are signed because they also go down. A value below zero prints as 0; cast directly, -1
// would become 18446744073709551615.
std::uint64_t read(const std::atomic<std::int64_t>& gauge) {
    const std::int64_t value = gauge.load(std::memory_order_relaxed);
    return value > 0 ? static_cast<std::uint64_t>(value) : 0;
}

// Makes three fields from one histogram, such as transaction_us_p50, _p99 and _max. They are
// computed one after another, so a sample recorded in between may count in only the later ones.
std::string percentiles(const std::string& name, const LatencyHistogram& histogram) {
    return field(name + "_p50", histogram.percentile(0.50)) +
           field(name + "_p99", histogram.percentile(0.99)) +
           field(name + "_max", histogram.maximum());
}

}  // namespace

std::string ServerStatistics::line() const {
    std::string text = "Statistics:";
    text += field("connections", read(openConnections));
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
    text += percentiles("transaction_us", transactionMicroseconds);
    // These TCP counters follow the latency fields, so a reader of the line should find fields by
    // name and not take the latency as the end of the TCP part.
    text += field("unwritten_timeouts", read(unwrittenTimeouts));
    text += field("abandoned_requests", read(abandonedRequests));
    text += field("foreign_replies", read(foreignReplies));
    text += field("udp_endpoints", read(udpEndpoints));
    text += field("udp_served", read(udpServed));
    text += field("udp_status", read(udpStatus));
    text += field("udp_resent", read(udpResent));
    text += field("udp_unanswered", read(udpUnanswered));
    text += field("udp_failed", read(udpFailed));
    text += field("udp_refused", read(udpRefused));
    text += field("udp_dropped_id", read(udpDroppedId));
    text += field("udp_dropped_not_kept", read(udpDroppedNotKept));
    text += field("udp_dropped_resend_limit", read(udpDroppedResendLimit));
    text += field("udp_dropped_empty", read(udpDroppedEmpty));
    text += field("udp_dropped_partial", read(udpDroppedPartial));
    text += field("udp_dropped_not_ipbus", read(udpDroppedNotIpbus));
    text += field("udp_dropped_type", read(udpDroppedType));
    text += field("udp_dropped_length", read(udpDroppedLength));
    text += field("udp_dropped_large", read(udpDroppedLarge));
    text += percentiles("udp_transaction_us", udpTransactionMicroseconds);
    return text;
}

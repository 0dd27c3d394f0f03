#include "BenchSession.h"

#include <stdexcept>

namespace mbxbench {

RecoveryCounts& RecoveryCounts::operator+=(const RecoveryCounts& other) {
    sessions += other.sessions;
    statusPackets += other.statusPackets;
    resendPackets += other.resendPackets;
    resentRequests += other.resentRequests;
    strayReplies += other.strayReplies;
    givenUp += other.givenUp;
    return *this;
}

void BenchSession::run(std::uint64_t count, bool record, const std::atomic<bool>& abort) {
    if (record)
        latency_.reserveMore(count);
    try {
        runRequests(count, record, abort);
    } catch (const SessionError&) {
        throw;
    } catch (const std::exception& e) {
        throw SessionError(where() + e.what());
    }
}

void BenchSession::finish(const Request& r, const std::uint32_t* reply, std::size_t words,
                          Clock::duration roundTrip, bool record, std::size_t bytesSent,
                          std::size_t bytesReceived) {
    const std::string problem = workload_ != nullptr ? workload_->check(r, reply, words)
                                                     : Workload::checkEcho(r, reply, words);
    if (!problem.empty())
        throw std::runtime_error(problem);
    if (!record)
        return;
    latency_.record(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(roundTrip).count()));
    ++totals_.requests;
    totals_.bytesSent += bytesSent;
    totals_.bytesReceived += bytesReceived;
}

}  // namespace mbxbench

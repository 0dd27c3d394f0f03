// RequestDetector watches the designated page for the bridge's request and says when it is
// complete, so that the endpoint never acts on a request that is still being written.
//
// The bridge writes a request with one block copy whose store order nobody can observe: header
// at the page base P, N words, then at least one zero word. So before a page is designated it is
// filled with a sentinel S, fresh and random for every fill. Until the bridge stores a word, that
// word reads S; so the request is complete once the header is no longer S and decodes to N, the
// word at P + N + 1 is zero (S has no zero byte, so no part of it passes for zero) and none of
// the N words reads S. The one ambiguity is a request word that is S by coincidence (odds 2^-32
// per word for a random S), which looks exactly like a word still to come: such a request is
// taken once it has stayed the same for the settle time. The same rule covers the words that the
// fill could not prepare: those past the end of the page, and the status words that page 0
// shares.
//
// Filling a page of 4,096 words takes microseconds, so pages can be prepared ahead of time, while
// the bridge is busy with a reply; arming a prepared page costs nothing. A request whose run
// reached past the end of its page may have overwritten prepared pages, so the detector forgets
// them all when it sees one.
//
// The detector reads and writes the window it is given, which must outlive it; it owns its copy
// of the request. Not thread-safe: one polling thread drives it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "MailboxGeometry.h"
#include "SharedWindow.h"

class RequestDetector {
  public:
    enum class Result {
        kNothing,     // the header is still untouched
        kIncomplete,  // being written, or its words may still change
        kComplete,    // request() holds the words
        kRejected,  // the header is no request of the bridge's, or its words would leave the window
    };

    RequestDetector(SharedWindow& window, const MailboxGeometry& geometry,
                    std::chrono::microseconds settleTime);
    RequestDetector(const RequestDetector&) = delete;
    RequestDetector& operator=(const RequestDetector&) = delete;

    // Watches page from now on, filling it with a fresh sentinel (all of it but the status words
    // of page 0) unless prepare() has done so since it was last armed.
    // Requires: page <= geometry.lastPage(); the status block is already written, since page 0's
    // header slot is the page-count word until the bridge writes.
    void arm(std::uint32_t page);

    // Fills page with a fresh sentinel for a later arm(). Requires: page <= geometry.lastPage(),
    // and nobody reads or writes it until it is armed.
    void prepare(std::uint32_t page);

    // Looks at the watched page once. Requires: arm() has been called.
    Result poll();

    // The request's words without the header; valid after poll() returned kComplete, until the
    // next poll() or arm().
    const std::vector<std::uint32_t>& request() const { return request_; }
    std::uint32_t sentinel() const { return sentinel_; }

    // Words of the request that a header announces: (N - 1) | 0x10000 for N = 1 to 65,536, and
    // all ones for an empty request (0 - 1 in 32 bits); nothing for any other value.
    static std::optional<std::uint32_t> requestLength(std::uint32_t header);
    // A sentinel must never read as a request header nor have a byte that reads as zero.
    static bool isUsableSentinel(std::uint32_t value);

  private:
    std::uint32_t freshSentinel();
    // Fills page and returns its sentinel.
    std::uint32_t fillPage(std::uint32_t page);
    Result finish(Result result, std::uint32_t length);
    bool lengthFitsWindow(std::uint32_t length) const;
    bool provenBySentinel(std::uint32_t length) const;
    bool hasSettled(std::uint32_t header);

    SharedWindow& window_;
    const MailboxGeometry geometry_;
    const std::chrono::microseconds settleTime_;
    std::mt19937 random_;
    std::uint32_t sentinel_ = 0;
    std::uint32_t base_ = 0;
    std::uint32_t fillBegin_ = 0;
    std::uint32_t fillEnd_ = 0;
    std::uint32_t idleHeader_ = 0;         // what the header slot holds until the bridge writes
    std::vector<std::uint32_t> prepared_;  // sentinel of each prepared page; 0 when not prepared
    std::vector<std::uint32_t> request_;
    // The ambiguous request last seen, and since when it has not changed.
    bool settling_ = false;
    std::uint32_t settlingHeader_ = 0;
    std::vector<std::uint32_t> settlingWords_;
    std::chrono::steady_clock::time_point settlingSince_;
};

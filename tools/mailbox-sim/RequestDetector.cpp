#include "RequestDetector.h"

#include <algorithm>

namespace {

constexpr std::uint32_t kEmptyRequestHeader = 0xFFFFFFFF;

bool hasZeroByte(std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        if (((value >> shift) & 0xFF) == 0)
            return true;
    }
    return false;
}

}  // namespace

RequestDetector::RequestDetector(SharedWindow& window, const MailboxGeometry& geometry,
                                 std::chrono::microseconds settleTime)
    : window_(window),
      geometry_(geometry),
      settleTime_(settleTime),
      random_(std::random_device{}()),
      prepared_(geometry.pages(), 0) {
    // Sized here, on the thread that builds the detector: the polling thread's first allocation
    // would create a malloc arena of its own, tens of microseconds while a request waits.
    request_.reserve(geometry.wordsPerPage());
    settlingWords_.reserve(geometry.wordsPerPage());
}

std::optional<std::uint32_t> RequestDetector::requestLength(std::uint32_t header) {
    if (header == kEmptyRequestHeader)
        return 0;
    if ((header >> 16) != 1)
        return std::nullopt;
    return (header & 0xFFFF) + 1;
}

bool RequestDetector::isUsableSentinel(std::uint32_t value) {
    return !hasZeroByte(value) && !requestLength(value).has_value();
}

std::uint32_t RequestDetector::freshSentinel() {
    for (;;) {
        const std::uint32_t candidate = static_cast<std::uint32_t>(random_());
        if (isUsableSentinel(candidate) && candidate != sentinel_)
            return candidate;
    }
}

void RequestDetector::arm(std::uint32_t page) {
    base_ = geometry_.pageBase(page);
    fillBegin_ = std::max(base_, MailboxGeometry::kStatusWords);
    fillEnd_ = base_ + geometry_.wordsPerPage();
    sentinel_ = prepared_[page] != 0 ? prepared_[page] : fillPage(page);
    prepared_[page] = 0;
    idleHeader_ = window_.load(base_);
    settling_ = false;
}

void RequestDetector::prepare(std::uint32_t page) {
    prepared_[page] = fillPage(page);
}

std::uint32_t RequestDetector::fillPage(std::uint32_t page) {
    const std::uint32_t base = geometry_.pageBase(page);
    const std::uint32_t begin = std::max(base, MailboxGeometry::kStatusWords);
    const std::uint32_t sentinel = freshSentinel();
    window_.fill(begin, base + geometry_.wordsPerPage() - begin, sentinel);
    return sentinel;
}

RequestDetector::Result RequestDetector::poll() {
    const std::uint32_t header = window_.loadAcquire(base_);
    if (header == idleHeader_)
        return Result::kNothing;
    const std::optional<std::uint32_t> length = requestLength(header);
    // The header is one word, stored whole: a value that is no request header now never becomes
    // one, so waiting longer would not help.
    if (!length || !lengthFitsWindow(*length))
        return finish(Result::kRejected, 0);
    request_.resize(*length);
    window_.copyOut(base_ + 1, *length, request_.data());
    if (window_.load(base_ + 1 + *length) != 0) {
        settling_ = false;
        return Result::kIncomplete;
    }
    if (provenBySentinel(*length))
        return finish(Result::kComplete, *length);
    return hasSettled(header) ? finish(Result::kComplete, *length) : Result::kIncomplete;
}

RequestDetector::Result RequestDetector::finish(Result result, std::uint32_t length) {
    // The bridge's run is the header, the words and 1 to 4 zero words, a multiple of four words.
    const std::uint64_t runEnd = base_ + (std::uint64_t{length} + 1) / 4 * 4 + 4;
    if (result == Result::kRejected || runEnd > fillEnd_) {
        std::fill(prepared_.begin(), prepared_.end(), 0);
    }
    return result;
}

bool RequestDetector::lengthFitsWindow(std::uint32_t length) const {
    return std::uint64_t{base_} + length + 2 <= MailboxGeometry::kWindowWords;
}

bool RequestDetector::provenBySentinel(std::uint32_t length) const {
    // Words from P + 1 up to and including the zero word at P + N + 1 must all have been filled.
    const bool allPrepared =
        base_ + 1 >= fillBegin_ && std::uint64_t{base_} + length + 2 <= fillEnd_;
    return allPrepared && std::find(request_.begin(), request_.end(), sentinel_) == request_.end();
}

bool RequestDetector::hasSettled(std::uint32_t header) {
    const auto now = std::chrono::steady_clock::now();
    if (!settling_ || header != settlingHeader_ || request_ != settlingWords_) {
        settling_ = true;
        settlingHeader_ = header;
        settlingWords_ = request_;
        settlingSince_ = now;
        return false;
    }
    return now - settlingSince_ >= settleTime_;
}

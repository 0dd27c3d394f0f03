/*
 * Rejects a bad page layout by throwing from the constructor, which lets the page arithmetic after
 * it divide and wrap around without checks of its own.
 */
#include "MailboxGeometry.h"

#include <stdexcept>
#include <string>

namespace {

void require(bool condition, const std::string& reason) {
    if (!condition)
        throw std::invalid_argument(reason);
}

}  // namespace

MailboxGeometry::MailboxGeometry(std::uint32_t pages, std::uint32_t wordsPerPage, bool usePageZero)
    : pages_(pages), wordsPerPage_(wordsPerPage), firstPage_(usePageZero ? 0 : 1) {
    // Even, so that every page base is the first word of a 64-bit granule, as the bridge's
    // transfers expect.
    require(wordsPerPage % 2 == 0 && wordsPerPage >= kMinWordsPerPage,
            "words per page must be even and at least " + std::to_string(kMinWordsPerPage) +
                ", not " + std::to_string(wordsPerPage));
    require(pages >= firstPage_ + 2, "at least " + std::to_string(firstPage_ + 2) +
                                         " pages are needed (two take requests " + "in turn" +
                                         (usePageZero ? "" : ", page 0 holds the status block") +
                                         "), not " + std::to_string(pages));
    // Multiplied in 64 bits: 67,108,864 pages of 64 words would wrap to 0 in 32 bits and pass the
    // check.
    const std::uint64_t span = std::uint64_t{pages} * wordsPerPage;
    require(span <= kWindowWords,
            std::to_string(pages) + " pages of " + std::to_string(wordsPerPage) +
                " words exceed the window of " + std::to_string(kWindowWords) + " words");
}

std::uint32_t MailboxGeometry::nextPage(std::uint32_t page) const {
    // With 4 pages and page 0 reserved, the turn goes 1, 2, 3, 1.
    return page >= lastPage() ? firstPage_ : page + 1;
}

std::uint32_t MailboxGeometry::pageOutsideWindow() const {
    // Rounds up: 100-word pages give 1,311, whose base 131,100 is past the window's 131,072 words,
    // while page 1,310 still starts inside.
    return (kWindowWords + wordsPerPage_ - 1) / wordsPerPage_;
}

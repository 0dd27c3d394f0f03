// MailboxGeometry is the page layout that the simulated endpoint announces in the status block:
// how many pages there are, how far apart they lie, and which of them take requests in turn.
//
// Construction validates the layout against the 512 KiB window, so an object that exists
// describes a mailbox the bridge can use: pages that fill the window to its last word are served
// (the bridge stops its first reply read at the window's end). A plain value; copy it freely.
// Immutable, so safe to share between threads.
#pragma once

#include <cstdint>

#include "SharedWindow.h"

class MailboxGeometry {
  public:
    // The mailbox's layout, written down again here on purpose: the simulator stands in for the
    // firmware and must not inherit the bridge's mistakes by sharing the bridge's constants.
    static constexpr std::uint32_t kWindowWords = SharedWindow::kWords;
    // Status block word indices, counted from the start of the window.
    static constexpr std::uint32_t kNumberOfPages = 0;
    static constexpr std::uint32_t kWordsPerPage = 1;
    static constexpr std::uint32_t kNextPageIndex = 2;
    static constexpr std::uint32_t kNumberOfReplies = 3;
    static constexpr std::uint32_t kStatusWords = 4;
    // The reply header lies this many words past the page base, the reply words right after it.
    static constexpr std::uint32_t kReplyOffset = 4;
    static constexpr std::uint32_t kMinWordsPerPage = 64;

    // Throws: std::invalid_argument with a one-line reason when wordsPerPage is odd or below
    // kMinWordsPerPage, when fewer than two pages take requests (the next page is prepared while
    // the bridge may still read the reply in the current one), or when the pages do not fit the
    // window.
    MailboxGeometry(std::uint32_t pages, std::uint32_t wordsPerPage, bool usePageZero);

    std::uint32_t pages() const { return pages_; }
    std::uint32_t wordsPerPage() const { return wordsPerPage_; }
    // Page 0 shares its first words with the status block, so it takes requests only on demand.
    std::uint32_t firstPage() const { return firstPage_; }
    std::uint32_t lastPage() const { return pages_ - 1; }

    // Requires: page <= lastPage(), so the product cannot leave the window.
    std::uint32_t pageBase(std::uint32_t page) const { return page * wordsPerPage_; }
    // Round robin over firstPage() .. lastPage().
    std::uint32_t nextPage(std::uint32_t page) const;

    // Most reply words that fit behind the reply header without leaving the page.
    std::uint32_t replyCapacity() const { return wordsPerPage_ - kReplyOffset - 1; }
    // The first page number whose base lies at or past the end of the window.
    std::uint32_t pageOutsideWindow() const;

  private:
    std::uint32_t pages_;
    std::uint32_t wordsPerPage_;
    std::uint32_t firstPage_;
};

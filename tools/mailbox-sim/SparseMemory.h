// SparseMemory is the register space of the simulated IPbus target: every 32-bit address
// 0x0-0xFFFFFFFF holds a 32-bit word, and a word never written reads 0. Storage grows with what
// is written: pages of kPageWords words, made (zeroed) on a page's first write and found through
// a two-level table, so that an address table that puts registers and memories anywhere in the
// space costs only the pages it writes. Reads of never-written words allocate nothing.
//
// The storage that writes may take, pages and the tables that find them, is bounded at
// construction. A write that needs storage past the bound changes nothing and says so; what is
// already stored stays readable and writable. The memory owns its pages; it is not copyable.
// Not thread-safe: one thread drives it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class SparseMemory {
  public:
    static constexpr unsigned kPageBits = 10;
    static constexpr std::uint32_t kPageWords = 1u << kPageBits;
    static constexpr std::uint32_t kOffsetMask = kPageWords - 1;
    static constexpr std::size_t kPageBytes = kPageWords * sizeof(std::uint32_t);
    // Pages are found through one of 2^11 directories of 2^11 pages each.
    static constexpr unsigned kDirectoryBits = 11;
    static constexpr std::size_t kDirectoryEntries = std::size_t{1} << kDirectoryBits;
    static constexpr std::size_t kDirectoryBytes = kDirectoryEntries * sizeof(void*);
    // Words from address to the end of the space: a run may not wrap past 0xFFFFFFFF.
    static constexpr std::uint64_t kSpaceWords = std::uint64_t{1} << 32;

    // maxBytes bounds the storage of pages and directories together.
    explicit SparseMemory(std::size_t maxBytes);
    SparseMemory(const SparseMemory&) = delete;
    SparseMemory& operator=(const SparseMemory&) = delete;

    std::uint32_t load(std::uint32_t address) const {
        const Page* page = findPage(address);
        return page == nullptr ? 0 : (*page)[address & kOffsetMask];
    }

    // Appends the count words from address on to out. Requires: address + count <= kSpaceWords.
    void readRun(std::uint32_t address, std::uint32_t count,
                 std::vector<std::uint32_t>& out) const {
        if (count == 1)
            out.push_back(load(address));
        else
            readPages(address, count, out);
    }

    // Makes storage for the count words from address on, all of it or none: false when that
    // would take storage past the bound. Requires: address + count <= kSpaceWords.
    bool reserve(std::uint32_t address, std::uint32_t count) {
        if (count <= wordsToPageEnd(address) && findPage(address) != nullptr)
            return true;
        return reservePages(address, count);
    }

    // The stored word at address and the words after it up to the end of its page, to write.
    // Requires: reserve() has made storage for address.
    std::uint32_t* storage(std::uint32_t address) {
        return findPage(address)->data() + (address & kOffsetMask);
    }

    // Words from address to the end of its page (1 to kPageWords).
    static std::uint32_t wordsToPageEnd(std::uint32_t address) {
        return kPageWords - (address & (kPageWords - 1));
    }

    std::size_t bytesUsed() const { return bytesUsed_; }
    std::size_t maxBytes() const { return maxBytes_; }

  private:
    using Page = std::array<std::uint32_t, kPageWords>;
    using Directory = std::array<std::unique_ptr<Page>, kDirectoryEntries>;

    static std::size_t directoryIndex(std::uint32_t address) {
        return address >> (kPageBits + kDirectoryBits);
    }
    static std::size_t pageIndex(std::uint32_t address) {
        return (address >> kPageBits) & (kDirectoryEntries - 1);
    }
    // The page that holds address, or null when none has been made.
    Page* findPage(std::uint32_t address) const {
        if (lastPage_ != nullptr && address >> kPageBits == lastPageNumber_)
            return lastPage_;
        return lookUpPage(address);
    }
    // findPage() through the tables; remembers the page found.
    Page* lookUpPage(std::uint32_t address) const;
    bool reservePages(std::uint32_t address, std::uint32_t count);
    void readPages(std::uint32_t address, std::uint32_t count,
                   std::vector<std::uint32_t>& out) const;
    // Bytes that storage for the pages from first to last (page numbers) would add.
    std::size_t bytesToReserve(std::uint32_t firstPage, std::uint32_t lastPage) const;

    std::size_t maxBytes_;
    std::size_t bytesUsed_ = 0;
    std::vector<std::unique_ptr<Directory>> directories_;
    // The page found last: clients work on one register or block at a time, so most lookups
    // hit it and skip the two tables. Null until a page exists.
    mutable Page* lastPage_ = nullptr;
    mutable std::uint32_t lastPageNumber_ = 0;
};

/*
 * Looks up, reads and creates the pages behind the 32-bit word space. A page number is an address
 * without its low 10 bits; its upper 11 bits pick a directory and its lower 11 a slot in it. Reads
 * fill gaps with zeros and allocate nothing, while reservePages() first prices a run with
 * bytesToReserve() and then builds what is missing.
 */
#include "SparseMemory.h"

#include <algorithm>
#include <new>

namespace {

constexpr std::uint32_t kPageNumberMask = SparseMemory::kDirectoryEntries - 1;

// Requires count >= 1. Address 1000 with 100 words ends at 1099, which is page 1.
std::uint32_t lastPageOf(std::uint32_t address, std::uint32_t count) {
    return static_cast<std::uint32_t>((std::uint64_t{address} + count - 1) >>
                                      SparseMemory::kPageBits);
}

}  // namespace

SparseMemory::SparseMemory(std::size_t maxBytes)
    : maxBytes_(maxBytes), directories_(kDirectoryEntries) {}

// Only a page that was found is remembered. A miss is not, since a later write may create that
// page. The cached pointer stays valid because pages are never freed or moved while the memory
// lives.
SparseMemory::Page* SparseMemory::lookUpPage(std::uint32_t address) const {
    Directory* directory = directories_[directoryIndex(address)].get();
    Page* page = directory == nullptr ? nullptr : (*directory)[pageIndex(address)].get();
    if (page != nullptr) {
        lastPage_ = page;
        lastPageNumber_ = address >> kPageBits;
    }
    return page;
}

void SparseMemory::readPages(std::uint32_t address, std::uint32_t count,
                             std::vector<std::uint32_t>& out) const {
    while (count > 0) {
        // Splits the run at page ends: 10 words from address 1020 are read as 4 and then 6.
        const std::uint32_t n = std::min(count, wordsToPageEnd(address));
        const Page* page = findPage(address);
        if (page == nullptr) {
            out.insert(out.end(), n, 0u);
        } else {
            const std::uint32_t* first = page->data() + (address & kOffsetMask);
            out.insert(out.end(), first, first + n);
        }
        count -= n;
        address += n;  // wraps to 0 only once count is 0
    }
}

// Must count exactly what reservePages() adds. In an empty memory, pages 2047 and 2048 cost two
// pages and two directories, as they lie on either side of a directory boundary.
std::size_t SparseMemory::bytesToReserve(std::uint32_t firstPage, std::uint32_t lastPage) const {
    std::size_t bytes = 0;
    for (std::uint32_t p = firstPage; p <= lastPage; ++p) {
        const Directory* directory = directories_[p >> kDirectoryBits].get();
        if (directory == nullptr) {
            // Counted once, at the first page of the run that falls into it.
            if (p == firstPage || (p & kPageNumberMask) == 0)
                bytes += kDirectoryBytes;
            bytes += kPageBytes;
        } else if ((*directory)[p & kPageNumberMask] == nullptr) {
            bytes += kPageBytes;
        }
    }
    return bytes;
}

bool SparseMemory::reservePages(std::uint32_t address, std::uint32_t count) {
    if (count == 0)
        return true;
    const std::uint32_t firstPage = address >> kPageBits;
    const std::uint32_t lastPage = lastPageOf(address, count);
    const std::size_t needed = bytesToReserve(firstPage, lastPage);
    if (needed == 0)
        return true;
    // bytesUsed_ never exceeds maxBytes_, because growth happens only past this test, so the
    // subtraction cannot wrap.
    if (needed > maxBytes_ - bytesUsed_)
        return false;
    // A machine that cannot give what the bound allows refuses the write like the bound does;
    // pages made before it ran out stay, zero and counted, and change nothing a read sees.
    try {
        for (std::uint32_t p = firstPage; p <= lastPage; ++p) {
            std::unique_ptr<Directory>& directory = directories_[p >> kDirectoryBits];
            if (directory == nullptr) {
                directory = std::make_unique<Directory>();
                bytesUsed_ += kDirectoryBytes;
            }
            std::unique_ptr<Page>& page = (*directory)[p & kPageNumberMask];
            if (page == nullptr) {
                // make_unique zeroes the page, which keeps its unwritten words reading 0. Bytes
                // are counted only after the allocation succeeds, so an exception leaves the count
                // right.
                page = std::make_unique<Page>();
                bytesUsed_ += kPageBytes;
            }
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

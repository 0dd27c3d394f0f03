/*
 * Maps the window in steps that each rely on the one before: check the address, open the backing,
 * size it if it is a file, and map it last. Afterwards every access passes through checkRun()
 * before it touches words_. Single words move as atomics, relaxed or ordered. Block copies and
 * fills choose between a plain library call and a word loop by wordByWord_, which the constructor
 * sets once from the backing.
 */
#include "SharedWindow.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "SystemError.h"

SharedWindow::SharedWindow(const std::string& path, std::uint64_t address, WindowBacking backing)
    : wordByWord_(backing == WindowBacking::kDevice) {
    // mmap() accepts only offsets that are multiples of the page size, which differs between
    // systems: 0x41000 passes with 4 KiB pages but leaves 0x1000 over with 64 KiB pages.
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pageSize > 0 && address % static_cast<std::uint64_t>(pageSize) != 0) {
        throw std::invalid_argument("address must be a multiple of the page size (" +
                                    std::to_string(pageSize) + " bytes)");
    }
    const auto largestOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    // Subtracting on the right keeps the test from overflowing: 0xFFFFFFFFFFFFF000 + 0x80000 would
    // wrap to 0x7F000 and look small. Once this has passed, address + kBytes below cannot wrap and
    // fits off_t.
    if (address > largestOffset - kBytes) {
        throw std::invalid_argument("address leaves no room for the window in a file");
    }
    // The descriptor has an owner of its own, and the mapping is the last step: a failure at
    // any step leaves nothing behind.
    if (backing == WindowBacking::kDevice) {
        openDevice(path);
    } else {
        openFile(path);
        growFile(path, address + kBytes);
    }
    mapWindow(path, address);
}

// Runs only after a constructor that finished, so words_ is a real mapping here and never null.
SharedWindow::~SharedWindow() {
    ::munmap(words_, kBytes);
}

void SharedWindow::openFile(const std::string& path) {
    descriptor_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!descriptor_.valid())
        throw std::runtime_error(errnoMessage("cannot open " + path));
}

void SharedWindow::growFile(const std::string& path, std::uint64_t length) {
    struct stat info {};
    if (::fstat(descriptor_.get(), &info) != 0)
        throw std::runtime_error(errnoMessage("cannot stat " + path));
    // A device such as /dev/mem would be real memory, and a stand-in must never touch that.
    if (!S_ISREG(info.st_mode))
        throw std::runtime_error(path + " is not a regular file");
    // A longer file keeps its length and its contents. A shorter one must grow before it is
    // mapped, since touching a mapped page that lies wholly past the end of the file raises
    // SIGBUS.
    if (static_cast<std::uint64_t>(info.st_size) >= length)
        return;
    if (::ftruncate(descriptor_.get(), static_cast<off_t>(length)) != 0) {
        throw std::runtime_error(errnoMessage("cannot size " + path));
    }
}

void SharedWindow::openDevice(const std::string& path) {
    // No O_CREAT: a missing device must not turn into a file that merely looks like memory.
    descriptor_.reset(::open(path.c_str(), O_RDWR | O_SYNC | O_CLOEXEC));
    if (!descriptor_.valid())
        throw std::runtime_error(errnoMessage("cannot open " + path));
    struct stat info {};
    if (::fstat(descriptor_.get(), &info) != 0)
        throw std::runtime_error(errnoMessage("cannot stat " + path));
    if (!S_ISCHR(info.st_mode))
        throw std::runtime_error(path + " is not a character device");
}

void SharedWindow::mapWindow(const std::string& path, std::uint64_t address) {
    // Populated up front: a page fault taken while a request waits is time the bridge counts
    // against its short poll limit.
    void* mapping = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE,
                           descriptor_.get(), static_cast<off_t>(address));
    if (mapping == MAP_FAILED)
        throw std::runtime_error(errnoMessage("cannot map " + path));
    words_ = static_cast<std::uint32_t*>(mapping);
}

void SharedWindow::checkRun(std::uint32_t first, std::uint64_t count) {
    // The first test keeps kWords - first from wrapping. With 131,072 words, a run from 131,070
    // may hold 2 words but not 3; an empty run may start at 131,072 itself.
    if (first > kWords || count > kWords - first) {
        throw std::out_of_range("window words " + std::to_string(first) + " + " +
                                std::to_string(count) + " lie outside the window");
    }
}

std::uint32_t SharedWindow::load(std::uint32_t index) const {
    checkRun(index, 1);
    return __atomic_load_n(words_ + index, __ATOMIC_RELAXED);
}

std::uint32_t SharedWindow::loadAcquire(std::uint32_t index) const {
    checkRun(index, 1);
    return __atomic_load_n(words_ + index, __ATOMIC_ACQUIRE);
}

void SharedWindow::store(std::uint32_t index, std::uint32_t value) {
    checkRun(index, 1);
    __atomic_store_n(words_ + index, value, __ATOMIC_RELAXED);
}

void SharedWindow::storeRelease(std::uint32_t index, std::uint32_t value) {
    checkRun(index, 1);
    __atomic_store_n(words_ + index, value, __ATOMIC_RELEASE);
}

// Each word is whole, but the run is no snapshot: while the other process writes, the words copied
// may mix old and new ones.
void SharedWindow::copyOut(std::uint32_t first, std::uint32_t count, std::uint32_t* out) const {
    checkRun(first, count);
    for (std::uint32_t i = 0; i < count; ++i)
        out[i] = __atomic_load_n(words_ + first + i, __ATOMIC_RELAXED);
}

void SharedWindow::copyIn(std::uint32_t first, const std::uint32_t* words, std::uint32_t count) {
    checkRun(first, count);
    if (!wordByWord_) {
        std::copy_n(words, count, words_ + first);
        return;
    }
    for (std::uint32_t i = 0; i < count; ++i)
        __atomic_store_n(words_ + first + i, words[i], __ATOMIC_RELAXED);
}

void SharedWindow::fill(std::uint32_t first, std::uint32_t count, std::uint32_t value) {
    checkRun(first, count);
    if (!wordByWord_) {
        std::fill_n(words_ + first, count, value);
        return;
    }
    for (std::uint32_t i = 0; i < count; ++i)
        __atomic_store_n(words_ + first + i, value, __ATOMIC_RELAXED);
}

// Unit tests of the simulator's sparse register storage: what a run of words costs against the
// bound (pages and the directories that find them), that a refused run takes nothing, and that
// reads see stored words and zeros wherever nothing was stored.
#include "SparseMemory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Words = std::vector<std::uint32_t>;

constexpr std::size_t kPage = SparseMemory::kPageBytes;
constexpr std::size_t kDirectory = SparseMemory::kDirectoryBytes;
// Words that one directory's pages cover.
constexpr std::uint32_t kDirectorySpan = SparseMemory::kPageWords * SparseMemory::kDirectoryEntries;

struct ReserveCase {
    std::string name;
    std::uint32_t address;
    std::uint32_t count;
    std::size_t bytes;  // what the run takes from an empty memory
};

void PrintTo(const ReserveCase& c, std::ostream* out) {
    *out << c.name;
}

class ReserveTest : public ::testing::TestWithParam<ReserveCase> {};

TEST_P(ReserveTest, TakesPagesAndDirectoriesOnceAndAllOrNothing) {
    const ReserveCase& c = GetParam();
    SparseMemory memory(c.bytes);
    ASSERT_TRUE(memory.reserve(c.address, c.count));
    EXPECT_EQ(memory.bytesUsed(), c.bytes);
    ASSERT_TRUE(memory.reserve(c.address, c.count)) << "stored runs take nothing more";
    EXPECT_EQ(memory.bytesUsed(), c.bytes);

    SparseMemory tooSmall(c.bytes - 1);
    EXPECT_FALSE(tooSmall.reserve(c.address, c.count));
    EXPECT_EQ(tooSmall.bytesUsed(), 0u) << "a refused run takes nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReserveTest,
    ::testing::Values(
        ReserveCase{"OneWordAtTheBottom", 0, 1, kDirectory + kPage},
        ReserveCase{"OneWordAtTheTop", 0xFFFFFFFF, 1, kDirectory + kPage},
        ReserveCase{"AcrossAPageBoundary", SparseMemory::kPageWords - 1, 2, kDirectory + 2 * kPage},
        ReserveCase{"AcrossADirectoryBoundary", kDirectorySpan - 1, 2, 2 * kDirectory + 2 * kPage},
        ReserveCase{"ManyPages", 0x100000, 0x40000,
                    kDirectory + 0x40000 / SparseMemory::kPageWords* kPage},
        ReserveCase{"EndingAtTheTop", 0xFFFFFFFF - 2 * SparseMemory::kPageWords, 2049,
                    kDirectory + 3 * kPage}),
    [](const auto& p) { return p.param.name; });

TEST(SparseMemory, NothingReservedTakesNothing) {
    SparseMemory memory(0);
    EXPECT_TRUE(memory.reserve(0x12345678, 0));
    EXPECT_FALSE(memory.reserve(0x12345678, 1));
    EXPECT_EQ(memory.bytesUsed(), 0u);
}

TEST(SparseMemory, ReadsSeeStoredWordsAndZerosElsewhere) {
    SparseMemory memory(1 << 20);
    const std::uint32_t first = 3 * SparseMemory::kPageWords - 2;  // the last two of a page
    ASSERT_TRUE(memory.reserve(first, 4));
    for (std::uint32_t i = 0; i < 4; ++i)
        *memory.storage(first + i) = 0xA0 + i;
    ASSERT_TRUE(memory.reserve(0xFFFFFFFF, 1));
    *memory.storage(0xFFFFFFFF) = 0xEE;

    Words run;
    memory.readRun(first - 1, 6, run);
    EXPECT_EQ(run, (Words{0, 0xA0, 0xA1, 0xA2, 0xA3, 0}));
    run.clear();
    // From a page never made into a stored one: 2 zeros, then the stored words.
    memory.readRun(first - SparseMemory::kPageWords - 1, SparseMemory::kPageWords + 3, run);
    EXPECT_EQ(Words(run.end() - 3, run.end()), (Words{0, 0xA0, 0xA1}));
    EXPECT_EQ(std::count(run.begin(), run.end(), 0u), SparseMemory::kPageWords + 1);
    run.clear();
    memory.readRun(0xFFFFFFFE, 2, run);
    EXPECT_EQ(run, (Words{0, 0xEE}));
    EXPECT_EQ(memory.load(0xFFFFFFFF), 0xEEu);
    EXPECT_EQ(memory.load(0x7FFFFFFF), 0u);
}

// The lookup remembers the last page: storage found through it must be the page of the address
// asked for, whichever page was used before.
TEST(SparseMemory, EveryAddressReachesItsOwnWordWhateverWasUsedBefore) {
    SparseMemory memory(1 << 20);
    const std::vector<std::uint32_t> addresses = {
        5, SparseMemory::kPageWords + 5, 5, kDirectorySpan + 5, 0xFFFFFFFF, 6};
    for (std::uint32_t a : addresses)
        ASSERT_TRUE(memory.reserve(a, 1));
    for (std::uint32_t a : addresses)
        *memory.storage(a) = a ^ 0x5A5A5A5A;
    for (std::uint32_t a : addresses)
        EXPECT_EQ(memory.load(a), a ^ 0x5A5A5A5A) << a;
    EXPECT_EQ(memory.load(kDirectorySpan + SparseMemory::kPageWords + 5), 0u);
}

}  // namespace

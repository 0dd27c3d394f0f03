/*
 * Runs transfers of 32-bit words through a window mapped over an ordinary file, then compares the
 * file, the returned words or the access counts with fixed tables. The tables follow one rule: the
 * window is accessed in granules of two words (8 bytes), so a transfer at an odd index also
 * involves the word before it, and a write is followed by zero words. Reads leave that rounding
 * out of the caller's result, while writes show it as zeros in the window. The fixture builds a
 * fresh patterned file for each of its tests; the remaining tests cover opening failures and the
 * run-end arithmetic alone.
 */
#include "MemoryWindow.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

using Words = std::vector<std::uint32_t>;

// The offset must be a multiple of the page size because mmap accepts no other. Being above zero,
// it also leaves words in front of the window, so index -1 can be checked.
constexpr std::uint64_t kBase = 0x2000;  // page aligned, and not at the start of the file
constexpr std::uint32_t kBackground = 0xEEEEEEEE;

// The low bits carry the index, so a misplaced word tells where it came from: 0xA000000B is the
// word of index 11.
std::uint32_t patternWord(std::uint64_t index) {
    return 0xA0000000u + static_cast<std::uint32_t>(index);
}

// A file standing in for the memory device: every word of the window starts as patternWord(i),
// the bytes around the window as kBackground, so any stray byte shows.
class MemoryWindowTest : public ::testing::Test {
  protected:
    // Lays the file out as 2048 background words (0x2000 / 4), the window, and another 1024
    // background words. The trailing words let a test look just past the window and still read
    // real file contents. A failed ASSERT here keeps the test body from running with no window.
    void SetUp() override {
        path = dir.file("mem");
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        const std::uint64_t totalWords = (kBase + MemoryWindow::kSizeBytes) / 4 + 1024;
        Words contents(totalWords, kBackground);
        for (std::uint64_t i = 0; i < MemoryWindow::kSizeWords; ++i) {
            contents[kBase / 4 + i] = patternWord(i);
        }
        ASSERT_EQ(::write(fd, contents.data(), contents.size() * 4),
                  static_cast<ssize_t>(contents.size() * 4));
        ::close(fd);
        // The window comes last because its constructor refuses a file that ends before the window
        // does.
        window = std::make_unique<MemoryWindow>(kBase, path);
    }

    // Word at window index i as the file holds it (may lie outside the window).
    std::uint32_t fileWord(std::int64_t index) const {
        std::uint32_t word = 0;
        // Opens the file anew instead of asking the window, so a check does not depend on the read
        // code under test and sees just what the stores left in the file.
        int fd = ::open(path.c_str(), O_RDONLY);
        ::pread(fd, &word, 4, static_cast<off_t>(kBase + 4 * index));
        ::close(fd);
        return word;
    }

    testsupport::TempDir dir;
    std::string path;
    std::unique_ptr<MemoryWindow> window;
};

// The vector's earlier size matters because read32 must bring it to exactly the count, growing an
// empty vector and shrinking a longer one.
struct ReadCase {
    const char* name;
    std::uint32_t index;
    std::uint32_t count;
    std::size_t vectorSizeBefore;
};

// An odd index or an odd end makes the read load words that nobody asked for. One word at index 11
// loads the granule of words 10 and 11 and must return just 0xA000000B.
TEST_F(MemoryWindowTest, ReadReturnsExactlyTheRequestedWords) {
    const ReadCase cases[] = {
        {"one word at an even index", 10, 1, 0},
        {"one word at an odd index", 11, 1, 0},
        {"two words at an odd index", 11, 2, 0},
        {"three words at an even index", 10, 3, 0},
        {"count 0 at an even index", 10, 0, 5},
        {"count 0 at an odd index", 11, 0, 5},
        {"one word into a vector of 2048", 3, 1, 2048},
        {"four status words into an empty vector", 0, 4, 0},
        {"the last word of the window", MemoryWindow::kSizeWords - 1, 1, 0},
        {"2048 words of a reply page", 1540, 2048, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The filler differs from every pattern word, so an element that read32 left as it was
        // shows up as a mismatch.
        Words words(c.vectorSizeBefore, 0x55555555);
        window->read32(c.index, c.count, words);
        ASSERT_EQ(words.size(), c.count);
        for (std::uint32_t i = 0; i < c.count; ++i)
            EXPECT_EQ(words[i], patternWord(c.index + i));
    }
}

// The run is given as literal words and not computed, so the table states the padding rule
// independently of the code it tests.
struct WriteCase {
    const char* name;
    std::uint32_t index;
    Words words;
    std::uint32_t runStart;  // first word the run covers
    Words run;               // what the window holds from runStart afterwards
};

// A run starts at the even index at or below the given one and is filled with zeros to the next
// multiple of four words that leaves at least one zero at the end. Three words at 401 start at 400
// and fill four words with the leading zero, so the run grows to eight; three words at an even
// index need just four.
TEST_F(MemoryWindowTest, WritePadsItsRunWithZeroWordsAndTouchesNothingElse) {
    const std::uint32_t A = 0x11111111, B = 0x22222222, C = 0x33333333, D = 0x44444444;
    const WriteCase cases[] = {
        {"one word at an even index", 100, {A}, 100, {A, 0, 0, 0}},
        {"one word at an odd index", 201, {A}, 200, {0, A, 0, 0}},
        {"four words at an even index", 300, {A, B, C, D}, 300, {A, B, C, D, 0, 0, 0, 0}},
        {"three words at an odd index", 401, {A, B, C}, 400, {0, A, B, C, 0, 0, 0, 0}},
        {"two words at an even index", 500, {A, B}, 500, {A, B, 0, 0}},
        {"an empty vector at an even index", 600, {}, 600, {0, 0, 0, 0}},
        {"the last granules of the window",
         MemoryWindow::kSizeWords - 4,
         {A, B, C},
         MemoryWindow::kSizeWords - 4,
         {A, B, C, 0}},
    };
    // The cases share one window that is not restored in between, so their runs must stay apart
    // for the neighbouring words still to hold the pattern.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        window->write32(c.index, c.words);
        for (std::size_t i = 0; i < c.run.size(); ++i) {
            EXPECT_EQ(fileWord(c.runStart + static_cast<std::int64_t>(i)), c.run[i])
                << "run word " << i;
        }
        EXPECT_EQ(fileWord(static_cast<std::int64_t>(c.runStart) - 1),
                  c.runStart == 0 ? kBackground : patternWord(c.runStart - 1));
        // The first word behind the run must be unchanged. For the run that ends with the window,
        // this is already a background word of the file.
        const std::int64_t after = c.runStart + static_cast<std::int64_t>(c.run.size());
        EXPECT_EQ(fileWord(after), after >= MemoryWindow::kSizeWords
                                       ? kBackground
                                       : patternWord(static_cast<std::uint64_t>(after)));
    }
}

// A packet goes to the window straight from the caller's words, with its header in front: the
// window then holds what write32 of header and words would have left there.
TEST_F(MemoryWindowTest, APacketIsWrittenAsItsHeaderAndWordsWouldBe) {
    for (std::uint32_t index : {8u, 9u, 10u, 11u}) {
        for (std::size_t count : {0u, 1u, 2u, 3u, 4u, 7u}) {
            SCOPED_TRACE(std::to_string(index) + ", " + std::to_string(count) + " words");
            Words words(count);
            for (std::size_t i = 0; i < count; ++i)
                words[i] = static_cast<std::uint32_t>(0xC0DE0000u + i);
            Words run = words;
            run.insert(run.begin(), 0x0001FFFFu);
            // Both writes start from the same filler, so leftovers of the first cannot pass for
            // output of the second. The longest run here is 12 words (header and 7 words at an odd
            // index: 9 with the leading zero), which leaves at least four filler words inside the
            // 16 compared.
            window->write32(index & ~1u, Words(16, 0x5A5A5A5Au));
            window->write32(index, run);
            Words expected;
            window->read32(index & ~1u, 16, expected);

            window->write32(index & ~1u, Words(16, 0x5A5A5A5Au));
            window->writePacket(index, 0x0001FFFFu, words);
            // The header must not be inserted into the caller's vector on the way.
            EXPECT_EQ(words.size(), count);
            Words written;
            window->read32(index & ~1u, 16, written);
            EXPECT_EQ(written, expected);
        }
    }
}

// With one zero word for padding, a packet's run ends with the granule that holds that word: the
// data and the zero word, and at most one more zero word to complete the granule.
TEST_F(MemoryWindowTest, APacketWithOneZeroWordEndsAtThatWordsGranule) {
    // The run is the leading zero if the index is odd, the header, the words and one zero, rounded
    // up to an even number of words. Header and three words make 4, then 5 with the zero, then 6;
    // the default padding would make 8.
    const std::uint32_t H = 0x00010002, A = 0x11111111, B = 0x22222222, C = 0x33333333;
    const WriteCase cases[] = {
        {"no words at an even index", 100, {}, 100, {H, 0}},
        {"one word at an even index", 200, {A}, 200, {H, A, 0, 0}},
        {"two words at an even index", 300, {A, B}, 300, {H, A, B, 0}},
        {"three words at an even index", 400, {A, B, C}, 400, {H, A, B, C, 0, 0}},
        {"one word at an odd index", 501, {A}, 500, {0, H, A, 0}},
        {"two words at an odd index", 601, {A, B}, 600, {0, H, A, B, 0, 0}},
        {"the last granules of the window",
         MemoryWindow::kSizeWords - 4,
         {A, B},
         MemoryWindow::kSizeWords - 4,
         {H, A, B, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The count passed to writeRunEnd includes the header, hence the + 1, and the result is a
        // byte offset from the window's start, hence the factor 4.
        EXPECT_EQ(MemoryWindow::writeRunEnd(c.index, c.words.size() + 1,
                                            MemoryWindow::Padding::oneZeroWord),
                  4 * (std::uint64_t{c.runStart} + c.run.size()));
        window->writePacket(c.index, H, c.words, MemoryWindow::Padding::oneZeroWord);
        for (std::size_t i = 0; i < c.run.size(); ++i) {
            EXPECT_EQ(fileWord(c.runStart + static_cast<std::int64_t>(i)), c.run[i])
                << "run word " << i;
        }
        EXPECT_EQ(fileWord(static_cast<std::int64_t>(c.runStart) - 1), patternWord(c.runStart - 1));
        const std::int64_t after = c.runStart + static_cast<std::int64_t>(c.run.size());
        EXPECT_EQ(fileWord(after), after >= MemoryWindow::kSizeWords
                                       ? kBackground
                                       : patternWord(static_cast<std::uint64_t>(after)));
    }
    // Header, two words and one zero need four words, but two are left before the end. The same
    // packet fits exactly at kSizeWords - 4, as the last case above shows.
    EXPECT_THROW(window->writePacket(MemoryWindow::kSizeWords - 2, H, {A, B},
                                     MemoryWindow::Padding::oneZeroWord),
                 std::out_of_range);
}

// A probe sees every granule that a transfer loads or stores, and nothing more.
TEST_F(MemoryWindowTest, AProbeCountsEveryGranuleAccess) {
    // The window keeps using the attached probe during transfers, so the probe must be detached
    // before this local goes out of scope.
    MemoryWindow::AccessProbe probe;
    int writes = 0;
    probe.afterWrite = [&writes] { ++writes; };
    window->attachProbe(&probe);
    // The counts are granules, not words. A packet of 350 words has 351 with its header and is
    // padded to 352 under either rule, giving 176 stores; with 3 words, one zero word gives 6
    // words and so 3 stores.
    const struct {
        const char* name;
        std::function<void()> transfer;
        std::uint64_t loads, stores;
    } cases[] = {
        {"one word at an even index",
         [&] {
             Words w;
             window->read32(10, 1, w);
         },
         1, 0},
        {"one word at an odd index",
         [&] {
             Words w;
             window->read32(11, 1, w);
         },
         1, 0},
        {"two words at an odd index",
         [&] {
             Words w;
             window->read32(11, 2, w);
         },
         2, 0},
        {"four status words",
         [&] {
             Words w;
             window->read32(0, 4, w);
         },
         2, 0},
        {"2,048 words into storage",
         [&] {
             Words w(2048);
             window->readWords(1540, 2048, w.data());
         },
         1024, 0},
        {"a write of three words at an odd index",
         [&] {
             window->write32(401, {1, 2, 3});
         },
         0, 4},
        {"a packet of 350 words", [&] { window->writePacket(1536, 0x1015D, Words(350, 7)); }, 0,
         176},
        {"a packet of 350 words with one zero word",
         [&] {
             window->writePacket(1536, 0x1015D, Words(350, 7), MemoryWindow::Padding::oneZeroWord);
         },
         0, 176},
        {"a packet of 3 words with one zero word",
         [&] {
             window->writePacket(1536, 0x10002, {1, 2, 3}, MemoryWindow::Padding::oneZeroWord);
         },
         0, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The probe accumulates over transfers, so it is cleared before each case.
        probe.loads = probe.stores = 0;
        writes = 0;
        c.transfer();
        EXPECT_EQ(probe.loads, c.loads);
        EXPECT_EQ(probe.stores, c.stores);
        // The callback runs once per write transfer, however many granules were stored, and not at
        // all for a read.
        EXPECT_EQ(writes, c.stores != 0 ? 1 : 0);
    }
    // The last case above is a write, which leaves loads at 0, so any load counted after this
    // point comes from the detached read.
    window->attachProbe(nullptr);
    Words words;
    window->read32(0, 4, words);
    EXPECT_EQ(probe.loads, 0u) << "a detached probe still counts";
}

TEST_F(MemoryWindowTest, WordsAreReadIntoAnyStorage) {
    // Six words cover indices 20 to 25, and the longest read below, five words from 21, ends
    // exactly at 25.
    window->write32(20, {1, 2, 3, 4, 5, 6});
    for (std::uint32_t index : {20u, 21u}) {
        for (std::uint32_t count : {0u, 1u, 2u, 3u, 5u}) {
            SCOPED_TRACE(std::to_string(index) + ", " + std::to_string(count) + " words");
            // One guard byte stands on each side of the destination, so a copy of whole granules
            // would overwrite a guard when the index or the end is odd.
            std::string bytes(1 + 4 * count + 1, '\x77');  // one byte off alignment
            window->readWords(index, count, &bytes[1]);
            Words expected;
            window->read32(index, count, expected);
            EXPECT_EQ(bytes.substr(1, 4 * count),
                      std::string(reinterpret_cast<const char*>(expected.data()), 4 * count));
            EXPECT_EQ(bytes.front(), '\x77');
            EXPECT_EQ(bytes.back(), '\x77');
        }
    }
}

struct OutOfBoundsCase {
    const char* name;
    bool isRead;
    std::uint32_t index;
    std::uint32_t count;
};

// The bounds apply to the rounded run and not just to the words asked for. Four words written at
// kSizeWords - 4 would fit by themselves, but the padded run is eight words long and is refused.
TEST_F(MemoryWindowTest, TransfersThatWouldLeaveTheWindowAreRefusedUntouched) {
    const std::uint32_t last = MemoryWindow::kSizeWords - 1;
    const OutOfBoundsCase cases[] = {
        {"read at the first index past the window", true, MemoryWindow::kSizeWords, 1},
        {"read whose last granule is rounded past the end", true, last - 1, 3},
        {"read of the whole index range", true, 0, 0xFFFFFFFF},
        {"read with a count that wraps in 32 bits", true, 1, 0xFFFFFFFF},
        {"read at the largest index", true, 0xFFFFFFFF, 1},
        {"write whose zero padding passes the end", false, last - 3, 4},
        {"write at the last word", false, last, 1},
        {"write at the largest index", false, 0xFFFFFFFF, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Words words(c.isRead ? 3 : c.count, 0x77777777);
        if (c.isRead) {
            EXPECT_THROW(window->read32(c.index, c.count, words), std::out_of_range);
            // The range must be checked before the vector is resized or filled, as the caller's
            // three words have to survive the exception.
            EXPECT_EQ(words, Words(3, 0x77777777));
            // The raw pointer form gets no size from its destination, so it is tried just with
            // counts that the three-word buffer could hold.
            if (c.count <= 3) {
                EXPECT_THROW(window->readWords(c.index, c.count, words.data()), std::out_of_range);
                EXPECT_EQ(words, Words(3, 0x77777777));
            }
        } else {
            EXPECT_THROW(window->write32(c.index, words), std::out_of_range);
            // A packet's header is one word more than its words.
            const Words shorter(words.begin() + 1, words.end());
            EXPECT_THROW(window->writePacket(c.index, 0x10000, shorter), std::out_of_range);
        }
    }
    // The eight words on each side of the window's end must be as SetUp left them, which shows
    // that a refused write stores nothing, not even the part that would have fit.
    for (std::int64_t i = MemoryWindow::kSizeWords - 8; i < MemoryWindow::kSizeWords + 8; ++i) {
        EXPECT_EQ(fileWord(i), i < MemoryWindow::kSizeWords
                                   ? patternWord(static_cast<std::uint64_t>(i))
                                   : kBackground);
    }
}

// The opening itself must fail, with an exception that says which step failed, on which path and
// why.
TEST(MemoryWindowOpen, FailuresNameTheDeviceAndTheReason) {
    testsupport::TempDir dir;
    const std::string shortFile = dir.file("short");
    // This file ends four bytes before a window at 0x1000 does. mmap accepts a range that reaches
    // past the end of a file, so this has to be found by comparing sizes.
    testsupport::makeSparseFile(shortFile, 0x1000 + MemoryWindow::kSizeBytes - 4);
    const std::string fullFile = dir.file("full");
    // Large enough for a window at 0x3000 and therefore also at 0x1004, so the misaligned case can
    // fail for its alignment alone.
    testsupport::makeSparseFile(fullFile, 0x3000 + MemoryWindow::kSizeBytes);

    struct Case {
        const char* name;
        std::string path;
        std::uint64_t address;
        std::string messageStart;
    };
    const Case cases[] = {
        {"missing device", dir.file("missing"), 0x1000,
         "Failed to open " + dir.file("missing") + ": No such file or directory"},
        {"file ends inside the window", shortFile, 0x1000,
         "Failed to map " + shortFile + ": the file holds"},
        {"window starts past the end of the file", shortFile, 0x40000000,
         "Failed to map " + shortFile + ": the file holds"},
        {"address not page aligned", fullFile, 0x1004,
         "Failed to map " + fullFile + ": Invalid argument"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            MemoryWindow window(c.address, c.path);
            ADD_FAILURE() << "the window was made";
        } catch (const std::runtime_error& error) {
            // rfind with position 0 can match just at the start, so this is a prefix test; the
            // rest of the message, such as the sizes, is left open.
            EXPECT_EQ(std::string(error.what()).rfind(c.messageStart, 0), 0u) << error.what();
        }
    }
    // The window ends exactly at the end of the file here, which must still be accepted.
    EXPECT_NO_THROW(MemoryWindow(0x3000, fullFile));
}

// Checks the arithmetic without a mapping. Ends are byte offsets from the window's start, computed
// in 64 bits.
TEST(MemoryWindowRuns, RunEndsFollowTheGranuleRules) {
    struct Case {
        std::uint32_t index;
        std::uint32_t count;
        std::uint64_t readEnd;
        std::uint64_t writeEnd;
    };
    // For index 3 and count 3, words 2 to 5 are read, ending at 24; the write starts at word 2 as
    // well, has four words with the leading zero and grows to eight, ending at word 10 or byte 40.
    // A count of 0 still reads a granule at an odd index, and a write of 0 words still stores four
    // zeros.
    const Case cases[] = {
        {0, 1, 8, 16},  {1, 1, 8, 16},  {1, 2, 16, 16},
        {0, 3, 16, 16}, {0, 4, 16, 32}, {3, 3, 24, 40},
        {0, 0, 0, 16},  {1, 0, 8, 16},  {1540, 2048, 1540 * 4 + 8192, 1540 * 4 + 8208},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MemoryWindow::readRunEnd(c.index, c.count), c.readEnd)
            << c.index << "+" << c.count;
        EXPECT_EQ(MemoryWindow::writeRunEnd(c.index, c.count), c.writeEnd)
            << c.index << "+" << c.count;
    }
}

}  // namespace

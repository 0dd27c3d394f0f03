#include "BusErrorReport.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// The physical address that a bus-error line names: the access itself when it lies in the
// window's mapping, else (a fault elsewhere) the window's base, never an address past its end.
TEST(BusErrorReport, TheLineNamesTheFaultingAccessOrElseTheWindowsBase) {
    constexpr std::uintptr_t kMapping = 0x7f0000000000;
    constexpr std::size_t kSize = 0x80000;
    constexpr std::uint64_t kBase = 0x90000000;
    const struct {
        std::uintptr_t fault;
        std::uint64_t named;
    } cases[] = {
        {kMapping, kBase},
        {kMapping + 8, kBase + 8},
        {kMapping + kSize - 1, kBase + kSize - 1},
        {kMapping + kSize, kBase},
        {kMapping - 1, kBase},
        {0, kBase},
        {UINTPTR_MAX, kBase},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        EXPECT_EQ(BusErrorReport::physicalAddress(c.fault, kMapping, kSize, kBase), c.named);
    }
}

}  // namespace

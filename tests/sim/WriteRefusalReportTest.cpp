// Unit tests of the line that tells why writes get bus errors: written at once for the first
// refusal, then at most once per interval with the count so far, whatever the number refused.
#include "WriteRefusalReport.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "TestSupport.h"

namespace {

using std::chrono::seconds;
using Clock = WriteRefusalReport::Clock;

TEST(WriteRefusalReport, TheFirstRefusalAtOnceThenOneLinePerInterval) {
    std::ostringstream out;
    WriteRefusalReport report(out, std::size_t{256} << 20, seconds(10));
    const Clock::time_point t0{};
    report.refused(0x00100000, 255, t0 + seconds(100));
    EXPECT_EQ(out.str(),
              "mailbox-sim: write of 255 words at 0x00100000 refused with a bus error: the "
              "registers written take all of --max-memory (256 MiB); 1 write refused so far\n");
    for (int i = 0; i < 1000; ++i)
        report.refused(0x00200000, 1, t0 + seconds(105));
    EXPECT_EQ(testsupport::occurrences(out.str(), "\n"), 1u) << out.str();

    report.refused(0xFFFFFFFF, 1, t0 + seconds(110));
    EXPECT_EQ(testsupport::occurrences(out.str(), "\n"), 2u) << out.str();
    EXPECT_NE(out.str().find("write of 1 word at 0xffffffff refused"), std::string::npos);
    EXPECT_NE(out.str().find("; 1002 writes refused so far\n"), std::string::npos) << out.str();
    EXPECT_EQ(report.refusals(), 1002u);
}

}  // namespace

// The fill character of the trace starts as a blank and becomes '0' at the first byte dump of
// the process, for every later padded field too. This binary holds nothing else, so that the
// process starts with the blank.
#include <gtest/gtest.h>

#include "TCPEchoServer.h"
#include "TraceLog.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

TEST(TraceFill, BlanksUntilTheFirstByteDumpZerosFromThenOn) {
    const TCPEchoServer server;
    CaptureStdout();
    server.dumpWords({0x1f});
    EXPECT_EQ(GetCapturedStdout(), "Buffer 4 bytes:\n              1f\n\n");
    EXPECT_EQ(TraceLog::hexField(0x1f, 8), "      1f");

    CaptureStdout();
    server.dumpBytes("");
    server.dumpWords({0x1f});
    EXPECT_EQ(GetCapturedStdout(), "Buffer 0 bytes:\n\nBuffer 4 bytes:\n              1f\n\n")
        << "an empty byte dump writes no byte, so it leaves the fill alone";

    CaptureStdout();
    server.dumpBytes("\x07");
    server.dumpWords({0x1f});
    EXPECT_EQ(GetCapturedStdout(), "Buffer 1 bytes:\n07 \nBuffer 4 bytes:\n000000000000001f\n\n");
    EXPECT_EQ(TraceLog::hexField(0x1f, 8), "0000001f");
    EXPECT_EQ(TraceLog::hexField(0x12345678, 8), "12345678");
}

}  // namespace

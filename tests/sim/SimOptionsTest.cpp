// Unit tests of the simulator's command line and of the geometry checks behind it.
#include "SimOptions.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "MailboxGeometry.h"
#include "TestSupport.h"

namespace {

using Args = std::vector<std::string>;

// Puts extra after a complete, valid command line. As the last value of a repeated option wins,
// extra can also replace a required one: withRequired({"--address", "0"}) parses to address 0, not
// 0x40000000. In the refused cases it leaves extra as the only reason for the refusal.
Args withRequired(Args extra) {
    Args args = {"--file", "/tmp/x", "--address", "40000000"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// An option that the parser takes is one that --help names.
void expectDocumented(const Args& args) {
    // Comparing with an empty list, not just testing for emptiness, makes a failure print the
    // options that the usage lacks.
    EXPECT_EQ(testsupport::optionsMissingFrom(simUsage(), args), Args{}) << "not in the usage";
}

// Passes nothing but the two required options, so every other value checked here is a default. A
// change of default in the parser has to be made here too.
TEST(SimOptions, DefaultsMatchTheBridgesNeeds) {
    const SimOptions o = parseSimOptions(withRequired({}));
    EXPECT_EQ(o.file, "/tmp/x");
    // The argument is 40000000 without a prefix: addresses are read as hexadecimal either way.
    EXPECT_EQ(o.address, 0x40000000u);
    EXPECT_EQ(o.pages, 8u);
    EXPECT_EQ(o.wordsPerPage, 4096u);
    EXPECT_EQ(o.mode, SimMode::kIpbus);
    EXPECT_FALSE(o.usePageZero);
    EXPECT_EQ(o.endpoint.counterStart, 0u);
    EXPECT_EQ(o.endpoint.pollSleep.count(), 0);
    EXPECT_FALSE(o.endpoint.badPage);
    EXPECT_FALSE(o.endpoint.badReplyHeader);
    EXPECT_FALSE(o.endpoint.busyPoll);
    EXPECT_EQ(o.maxMemoryMiB, 256u);
    // The leading space ties the match to the start of the mode field, and find lets other fields
    // stand before it.
    EXPECT_NE(describe(o, 1).find(" mode=ipbus max-memory=256MiB"), std::string::npos)
        << describe(o, 1);
}

// Spells out the whole command line because withRequired would add --file, which cannot be
// combined with --device.
TEST(SimOptions, DeviceTakesThePlaceOfTheFile) {
    const Args args = {"--device", "/dev/mem", "--address", "0x78000000"};
    const SimOptions o = parseSimOptions(args);
    expectDocumented(args);
    EXPECT_EQ(o.device, "/dev/mem");
    EXPECT_TRUE(o.file.empty());
    EXPECT_EQ(o.address, 0x78000000u);
    // rfind with position 0 looks only at the start of the string, so this is a starts-with test.
    // The space that ends the prefix keeps pages=80 from passing as pages=8.
    EXPECT_EQ(describe(o, 1).rfind("device=/dev/mem address=0x78000000 pages=8 ", 0), 0u)
        << describe(o, 1);
}

// One accepted command line. args holds only what is added to the required options, and holds is a
// predicate on the parsed result, so that each row checks just the fields it is about.
struct ValidCase {
    std::string name;
    Args args;
    std::function<bool(const SimOptions&)> holds;
};

class ValidOptionsTest : public ::testing::TestWithParam<ValidCase> {};

// A refusal throws out of parseSimOptions and fails the test. Since each row is also held against
// the usage text, adding a row for a new option fails until --help names that option.
TEST_P(ValidOptionsTest, ParsesAndIsDocumented) {
    const Args args = withRequired(GetParam().args);
    EXPECT_TRUE(GetParam().holds(parseSimOptions(args)));
    expectDocumented(args);
}

// The name of a row becomes the end of its test's name, so it must be unique in the table and made
// of letters and digits. In the last row --file takes the next argument whatever it looks like:
// the file is "--pages", and only --pages=3 sets the page count.
INSTANTIATE_TEST_SUITE_P(
    Table, ValidOptionsTest,
    ::testing::Values(
        ValidCase{"AddressWithPrefixAndEquals",
                  {"--address=0x7fff0000"},
                  [](const SimOptions& o) { return o.address == 0x7fff0000; }},
        ValidCase{
            "AddressZero", {"--address", "0"}, [](const SimOptions& o) { return o.address == 0; }},
        ValidCase{"Echo",
                  {"--mode", "echo"},
                  [](const SimOptions& o) { return o.mode == SimMode::kEcho; }},
        ValidCase{"Silent",
                  {"--mode=silent"},
                  [](const SimOptions& o) { return o.mode == SimMode::kSilent; }},
        ValidCase{"Geometry",
                  {"--pages", "3", "--words-per-page", "8192", "--use-page-zero"},
                  [](const SimOptions& o) {
                      return o.pages == 3 && o.wordsPerPage == 8192 && o.usePageZero;
                  }},
        ValidCase{"CounterStartIsHex",
                  {"--counter-start", "FFFFFFFF"},
                  [](const SimOptions& o) { return o.endpoint.counterStart == 0xFFFFFFFF; }},
        ValidCase{"Timings",
                  {"--delay-us", "250", "--delay-requests", "1", "--poll-sleep-us", "10",
                   "--settle-us", "40"},
                  [](const SimOptions& o) {
                      return o.endpoint.replyDelay.count() == 250 &&
                             o.endpoint.delayedRequests == 1 &&
                             o.endpoint.pollSleep.count() == 10 &&
                             o.endpoint.settleTime.count() == 40;
                  }},
        ValidCase{"LateNowAndThenAndLost",
                  {"--delay-us", "3000", "--delay-every", "50", "--drop-requests", "2"},
                  [](const SimOptions& o) {
                      return o.endpoint.replyDelay.count() == 3000 && o.endpoint.delayEvery == 50 &&
                             o.endpoint.droppedRequests == 2;
                  }},
        ValidCase{
            "Faults",
            {"--bad-page", "--bad-reply-header"},
            [](const SimOptions& o) { return o.endpoint.badPage && o.endpoint.badReplyHeader; }},
        ValidCase{"BusyPollingIsAnExplicitChoice",
                  {"--busy-poll"},
                  [](const SimOptions& o) { return o.endpoint.busyPoll; }},
        ValidCase{"MaxMemory",
                  {"--max-memory", "4096"},
                  [](const SimOptions& o) { return o.maxMemoryMiB == 4096; }},
        ValidCase{"LastOneWins",
                  {"--pages", "4", "--pages", "5"},
                  [](const SimOptions& o) { return o.pages == 5; }},
        ValidCase{"AValueMayLookLikeAnOption",
                  {"--file", "--pages", "--pages=3"},
                  [](const SimOptions& o) { return o.file == "--pages" && o.pages == 3; }}),
    [](const auto& p) { return p.param.name; });

// One refused command line. Unlike in ValidCase, args is the whole line: rows about a missing or
// conflicting option spell it out, the others call withRequired themselves.
struct InvalidCase {
    std::string name;
    Args args;
    std::string message;  // a part of the one-line message
};

class InvalidOptionsTest : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(InvalidOptionsTest, IsRefusedWithAMessageNamingTheOption) {
    // A try block instead of EXPECT_THROW, because the text of the exception is checked as well.
    // An exception of another type is not caught here and fails the test.
    try {
        parseSimOptions(GetParam().args);
        FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find(GetParam().message), std::string::npos) << message;
        // Even a newline at the end of the message counts as a failure.
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
}

// Several rows sit just past a limit: 4294967296 is 2^32, one more than 32 bits hold; 100000000
// read as hexadecimal is 2^32 again; 1048577 MiB is one more than 1024 x 1024; the long address
// has 18 hexadecimal digits where 64 bits take 16. NoFile and NoFileNorDevice pass the same line,
// so that one message must name both options.
INSTANTIATE_TEST_SUITE_P(
    Table, InvalidOptionsTest,
    ::testing::Values(
        InvalidCase{"NoArguments", {}, "--file"},
        InvalidCase{"NoAddress", {"--file", "/tmp/x"}, "--address"},
        InvalidCase{"NoFile", {"--address", "0"}, "--file"},
        InvalidCase{"NoFileNorDevice", {"--address", "0"}, "--device"},
        InvalidCase{"FileAndDevice", withRequired({"--device", "/dev/mem"}),
                    "--file and --device exclude each other"},
        InvalidCase{"DeviceAndFile",
                    {"--device", "/dev/mem", "--address", "0", "--file=/tmp/x"},
                    "--file and --device exclude each other"},
        InvalidCase{"DeviceWithoutAddress", {"--device", "/dev/mem"}, "--address"},
        InvalidCase{
            "DeviceUnaligned", {"--device", "/dev/mem", "--address", "78000100"}, "page size"},
        InvalidCase{"AddressNotHex", withRequired({"--address", "40g00000"}), "--address"},
        InvalidCase{"AddressBarePrefix", withRequired({"--address", "0x"}), "--address"},
        InvalidCase{"AddressNegative", withRequired({"--address", "-1000"}), "--address"},
        InvalidCase{"AddressUnaligned", withRequired({"--address", "40000004"}), "page size"},
        InvalidCase{"AddressTooLong", withRequired({"--address", "1" + std::string(17, '0')}),
                    "--address"},
        InvalidCase{"UnknownOption", withRequired({"--pagez", "3"}), "unknown option '--pagez'"},
        InvalidCase{"MissingValue", withRequired({"--pages"}), "--pages needs a value"},
        InvalidCase{"PagesNotDecimal", withRequired({"--pages", "0x8"}), "--pages"},
        InvalidCase{"PagesTooLarge", withRequired({"--pages", "4294967296"}), "--pages"},
        InvalidCase{"BadMode", withRequired({"--mode", "loopback"}), "--mode"},
        InvalidCase{"FlagWithValue", withRequired({"--bad-page=1"}), "--bad-page takes no value"},
        InvalidCase{"FlagWithFalse", withRequired({"--busy-poll=false"}),
                    "--busy-poll takes no value"},
        InvalidCase{"EmptyValue", withRequired({"--pages="}), "--pages needs a value"},
        InvalidCase{"EarlierValueIsCheckedToo", withRequired({"--pages", "x", "--pages", "5"}),
                    "--pages"},
        InvalidCase{"NotAnOption", withRequired({"stray"}), "unknown option 'stray'"},
        InvalidCase{"DoubleDash", withRequired({"--"}), "unknown option '--'"},
        InvalidCase{"DelayTooLong", withRequired({"--delay-us", "60000001"}), "--delay-us"},
        InvalidCase{"MaxMemoryZero", withRequired({"--max-memory", "0"}), "--max-memory"},
        InvalidCase{"MaxMemoryWithUnit", withRequired({"--max-memory", "1G"}), "--max-memory"},
        InvalidCase{"MaxMemoryBeyondATebibyte", withRequired({"--max-memory", "1048577"}),
                    "--max-memory"},
        InvalidCase{"CounterStartTooWide", withRequired({"--counter-start", "100000000"}),
                    "--counter-start"}),
    [](const auto& p) { return p.param.name; });

// Neither a file nor an address is given, yet the parser must return with help set instead of
// throwing as it does for an empty command line.
TEST(SimOptions, HelpNeedsNothingElse) {
    for (const Args& args : {Args{"--help"}, Args{"-h"}}) {
        EXPECT_TRUE(parseSimOptions(args).help) << args[0];
        expectDocumented(args);
    }
}

// A page layout and whether the constructor must take it. Cases have no name, so the test names
// carry their position in the table and change when a row is inserted before them.
struct GeometryCase {
    std::uint32_t pages;
    std::uint32_t wordsPerPage;
    bool usePageZero;
    bool valid;
};

class GeometryTest : public ::testing::TestWithParam<GeometryCase> {};

// The constructor itself does the checking, so building a temporary is the whole test.
TEST_P(GeometryTest, AcceptsOnlyLayoutsTheBridgeCanUse) {
    const GeometryCase& c = GetParam();
    if (c.valid) {
        EXPECT_NO_THROW(MailboxGeometry(c.pages, c.wordsPerPage, c.usePageZero));
    } else {
        EXPECT_THROW(MailboxGeometry(c.pages, c.wordsPerPage, c.usePageZero),
                     std::invalid_argument);
    }
}

// A valid layout has at least two pages that take requests, page 0 counting only with usePageZero,
// and its pages fit the window of 131072 words: 32 x 4096 is exactly that, 33 x 4096 = 135168 is
// too much. The odd page size is refused, and so is 62 words where 64 pass.
INSTANTIATE_TEST_SUITE_P(
    Table, GeometryTest,
    ::testing::Values(GeometryCase{8, 4096, false, true},    // the default
                      GeometryCase{32, 4096, false, true},   // fills the window exactly
                      GeometryCase{33, 4096, false, false},  // one page too many
                      GeometryCase{3, 4096, false, true},    // two pages take requests
                      GeometryCase{2, 4096, false, false},   // only page 1 would
                      GeometryCase{2, 4096, true, true},     // pages 0 and 1
                      GeometryCase{1, 4096, true, false},
                      GeometryCase{4, 4095, false, false},  // odd
                      GeometryCase{4, 62, false, false},    // too small
                      GeometryCase{4, 64, false, true},
                      // Pages whose last ones end within 2,048 words of their reply header:
                      // the bridge stops its first reply read at the window's end.
                      GeometryCase{2017, 64, false, true}, GeometryCase{64, 2048, false, true},
                      GeometryCase{128, 1024, false, true},
                      GeometryCase{2048, 64, false, true},   // fills the window exactly
                      GeometryCase{2049, 64, false, false},  // one page too many
                      GeometryCase{2, 65536, true, true}, GeometryCase{3, 65536, false, false},
                      GeometryCase{0xFFFFFFFF, 0x10000, false, false}));  // product beyond 32 bits

// Four pages without page 0 give the cycle 1, 2, 3, 1; three pages with it give 0, 1, 2, 0. After
// the last page the turn goes back to firstPage(), not always to 0.
TEST(MailboxGeometry, PagesTakeRequestsInTurn) {
    const MailboxGeometry plain(4, 4096, false);
    EXPECT_EQ(plain.firstPage(), 1u);
    EXPECT_EQ(plain.nextPage(1), 2u);
    EXPECT_EQ(plain.nextPage(3), 1u);
    const MailboxGeometry withZero(3, 4096, true);
    EXPECT_EQ(withZero.firstPage(), 0u);
    EXPECT_EQ(withZero.nextPage(2), 0u);
}

// The capacity is the page less five words: 4096 - 5 = 4091 and 64 - 5 = 59.
TEST(MailboxGeometry, ReplyCapacityKeepsRepliesInsideThePage) {
    const MailboxGeometry large(8, 4096, false);
    EXPECT_EQ(large.replyCapacity(), 4091u);
    const MailboxGeometry small(8, 64, false);
    EXPECT_EQ(small.replyCapacity(), 59u);
}

// The two bounds together allow only the lowest page that starts outside the window, which is the
// window size divided by the page size, rounded up. 6000 does not divide the window and tests the
// rounding: 131072 / 6000 is about 21.8, so page 22 at word 132000 is right, while page 21 starts
// at 126000, still inside.
TEST(MailboxGeometry, PageOutsideWindowStartsAtOrPastItsEnd) {
    for (std::uint32_t wordsPerPage : {64u, 4096u, 6000u, 65536u}) {
        // Two pages with page 0 in use is the smallest layout accepted, and the only page count
        // that suits 65536 words, where two pages fill the window.
        const MailboxGeometry g(2, wordsPerPage, true);
        // Widened before the multiplication, so the product is formed in 64 bits and cannot wrap
        // into a small value.
        const std::uint64_t base = std::uint64_t{g.pageOutsideWindow()} * wordsPerPage;
        EXPECT_GE(base, MailboxGeometry::kWindowWords) << wordsPerPage;
        EXPECT_LT(base - wordsPerPage, MailboxGeometry::kWindowWords) << wordsPerPage;
    }
}

}  // namespace

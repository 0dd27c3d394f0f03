// The command line is the tool's whole interface: accepted forms, defaults and every kind of
// mistake (each must be refused with a message that says what is wrong).
#include <gtest/gtest.h>

#include "BenchOptions.h"
#include "TestSupport.h"

namespace mbxbench {
namespace {

using Args = std::vector<std::string>;

// An option that the parser takes is one that --help names.
void expectDocumented(const Args& args) {
    // Comparing with an empty list, rather than testing a flag, makes a failure print the very
    // options that the usage text lacks.
    EXPECT_EQ(testsupport::optionsMissingFrom(benchUsage(), args), Args{}) << "not in the usage";
}

// With --port alone, the fields checked here must hold these values. 350 words are 1,400 bytes,
// and min equal to max means a fixed size. A duration of 0 cannot be typed, since --duration 0 is
// refused below, so it can stand for a run bounded by its request count.
TEST(BenchOptions, DefaultsNeedOnlyAPort) {
    const BenchOptions o = parseBenchOptions({"--port", "5000"});
    EXPECT_EQ(o.host, "127.0.0.1");
    EXPECT_EQ(o.port, 5000);
    EXPECT_EQ(o.words.min, 350u);
    EXPECT_EQ(o.words.max, 350u);
    EXPECT_EQ(o.mode, BenchMode::Echo);
    EXPECT_EQ(o.requests, 10000u);
    EXPECT_EQ(o.durationSeconds, 0);
    EXPECT_EQ(o.clients, 1u);
    EXPECT_EQ(o.inflight, 1u);
    EXPECT_FALSE(o.baseline);
    EXPECT_FALSE(o.json);
    EXPECT_EQ(o.timeoutMs, 1000u);
}

TEST(BenchOptions, EveryOptionIsReadAndDocumented) {
    // The list mixes the two accepted spellings, a value as the next argument and a value after an
    // equals sign (--port=6001, --inflight=16). Values are chosen away from the defaults tested
    // above, so an option that is swallowed but not stored shows up: 8 clients instead of 1, 250
    // ms instead of 1000. Zero is legal for --warmup, unlike for --requests.
    const Args args = {"--host",
                       "localhost",
                       "--port=6001",
                       "--words",
                       "3-2000",
                       "--duration",
                       "1.5",
                       "--clients",
                       "8",
                       "--inflight=16",
                       "--mode",
                       "ipbus",
                       "--baseline",
                       "--json",
                       "--seed",
                       "42",
                       "--warmup",
                       "0",
                       "--timeout-ms",
                       "250",
                       "--round-requests",
                       "50"};
    const BenchOptions o = parseBenchOptions(args);
    expectDocumented(args);
    EXPECT_EQ(o.host, "localhost");
    EXPECT_EQ(o.port, 6001);
    EXPECT_EQ(o.words.min, 3u);
    EXPECT_EQ(o.words.max, 2000u);
    EXPECT_DOUBLE_EQ(o.durationSeconds, 1.5);
    EXPECT_EQ(o.clients, 8u);
    EXPECT_EQ(o.inflight, 16u);
    EXPECT_EQ(o.mode, BenchMode::Ipbus);
    EXPECT_TRUE(o.baseline);
    EXPECT_TRUE(o.json);
    EXPECT_EQ(o.seed, 42u);
    EXPECT_EQ(o.warmup, 0u);
    EXPECT_EQ(o.timeoutMs, 250u);
    EXPECT_EQ(o.roundRequests, 50u);

    // --requests excludes --duration: read on its own.
    const Args counted = {"--port", "1", "--requests", "7"};
    EXPECT_EQ(parseBenchOptions(counted).requests, 7u);
    expectDocumented(counted);
}

// A single number sets both ends of the range, so later code can treat fixed and mixed sizes
// alike. 65536 words, or 262144 bytes, is the largest size taken; 65537 is among the refused cases
// below.
TEST(BenchOptions, FixedWordCountIsARangeOfOne) {
    const BenchOptions o = parseBenchOptions({"--port", "1", "--words", "65536"});
    EXPECT_EQ(o.words.min, 65536u);
    EXPECT_EQ(o.words.max, 65536u);
}

// Without --words the default depends on the mode: echo uses a fixed 350, while ipbus draws from 3
// to 350. The lower end matches the check that refuses fewer than 3 words in this mode, so the
// default can never trip it.
TEST(BenchOptions, IpbusModeDefaultsToPacketsUpTo350Words) {
    const BenchOptions o = parseBenchOptions({"--port", "1", "--mode", "ipbus"});
    EXPECT_EQ(o.words.min, 3u);
    EXPECT_EQ(o.words.max, 350u);
}

TEST(BenchOptions, BlockModesTakeThePayloadSizeAsWords) {
    // Block modes keep the fixed default of 350 rather than the 3 to 350 range of ipbus mode,
    // although the simulator sees IPbus traffic in both.
    const BenchOptions read = parseBenchOptions({"--port", "1", "--mode", "block-read"});
    EXPECT_EQ(read.mode, BenchMode::BlockRead);
    EXPECT_EQ(read.words.min, 350u) << "the usual client's 1,400 bytes";
    const BenchOptions write =
        parseBenchOptions({"--port", "1", "--mode", "block-write", "--words", "2048"});
    EXPECT_EQ(write.mode, BenchMode::BlockWrite);
    EXPECT_EQ(write.words.max, 2048u);
}

// The hold time is 0 unless given. It belongs to --serve alone: without that option --hold-us is
// refused, and so is a value above 1000000.
TEST(BenchOptions, ServeTakesAHoldTime) {
    EXPECT_EQ(parseBenchOptions({"--serve", "--port", "1"}).holdMicroseconds, 0u);
    const Args held = {"--serve", "--port", "1", "--hold-us", "25"};
    EXPECT_EQ(parseBenchOptions(held).holdMicroseconds, 25u);
    expectDocumented(held);
}

TEST(BenchOptions, HelpNeedsNothingElse) {
    // Neither spelling comes with --port, which is required otherwise, so the parser must let help
    // win over the check for missing options.
    for (const Args& args : {Args{"--help"}, Args{"-h"}}) {
        EXPECT_TRUE(parseBenchOptions(args).help) << args[0];
        expectDocumented(args);
    }
}

// One command line that must be refused. The message is matched as a substring, so a case can pin
// just the part that matters, such as the quoted bad value, and leave the rest of the wording
// free.
struct BadCase {
    Args args;
    std::string message;  // a part of the message that must appear
};

// GoogleTest finds this function by argument lookup and uses it to show the parameter; without it
// a failing case would be printed as raw bytes.
void PrintTo(const BadCase& c, std::ostream* os) {
    *os << ::testing::PrintToString(c.args);
}

class BadOptions : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadOptions, AreRefusedWithAPointedMessage) {
    const BadCase& c = GetParam();
    try {
        // A normal return leads to FAIL, which reports the accepted arguments. An exception of
        // another type than OptionError is not caught here and fails the test too, so the parser
        // must not let number conversion errors escape.
        parseBenchOptions(c.args);
        FAIL() << "accepted: " << ::testing::PrintToString(c.args);
    } catch (const OptionError& e) {
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
            << "message: " << e.what();
    }
}

// Some cases guard against lenient number parsing: '12ab' has a valid start, ' 5' a leading blank,
// and nan compares false with any limit, so a plain range check could let it through. The 20-digit
// seed exceeds the 64-bit maximum of about 1.8e19. A dash does not turn '-5' into an option when a
// value is due. Flags take no value, so --json=yes is an unknown option. In the last case a good
// second --port does not rescue a bad first one.
INSTANTIATE_TEST_SUITE_P(
    Mistakes, BadOptions,
    ::testing::Values(
        BadCase{{}, "--port is required"}, BadCase{{"--words", "2"}, "--port is required"},
        BadCase{{"--port"}, "--port needs a value"},
        BadCase{{"--port", "0"}, "--port: '0' is not a number from 1 to 65535"},
        BadCase{{"--port", "65536"}, "from 1 to 65535"}, BadCase{{"--port", "12ab"}, "'12ab'"},
        BadCase{{"--port", "-5"}, "'-5'"}, BadCase{{"--port", " 5"}, "' 5'"},
        BadCase{{"--port", "1", "--bogus"}, "unknown option '--bogus'"},
        BadCase{{"--port", "1", "stray"}, "unexpected argument 'stray'"},
        BadCase{{"--port", "1", "--words", "0"}, "--words: '0'"},
        BadCase{{"--port", "1", "--words", "10-5"}, "MIN <= MAX"},
        BadCase{{"--port", "1", "--words", "65537"}, "65536"},
        BadCase{{"--port", "1", "--words", "3-"}, "'3-'"},
        BadCase{{"--port", "1", "--words", "-3"}, "'-3'"},
        BadCase{{"--port", "1", "--requests", "0"}, "--requests: '0'"},
        BadCase{{"--port", "1", "--duration", "0"}, "--duration: '0'"},
        BadCase{{"--port", "1", "--duration", "2s"}, "'2s'"},
        BadCase{{"--port", "1", "--duration", "nan"}, "'nan'"},
        BadCase{{"--port", "1", "--requests", "5", "--duration", "1"}, "exclude each other"},
        BadCase{{"--port", "1", "--clients", "0"}, "--clients: '0'"},
        BadCase{{"--port", "1", "--clients", "257"}, "from 1 to 256"},
        BadCase{{"--port", "1", "--inflight", "0"}, "--inflight: '0'"},
        BadCase{{"--port", "1", "--mode", "udp"}, "--mode: 'udp' is not echo or ipbus"},
        BadCase{{"--port", "1", "--mode", "ipbus", "--words", "2"}, "at least 3 words"},
        BadCase{{"--port", "1", "--mode", "block-read", "--words", "2"}, "at least 3 words"},
        BadCase{{"--port", "1", "--mode", "block-write", "--words", "3"}, "at least 4 words"},
        BadCase{{"--port", "1", "--timeout-ms", "0"}, "--timeout-ms: '0'"},
        BadCase{{"--port", "1", "--seed", "99999999999999999999"}, "--seed"},
        BadCase{{"--port", "1", "--round-requests", "0"}, "--round-requests"},
        BadCase{{"--port", "1", "--hold-us", "5"}, "--hold-us needs --serve"},
        BadCase{{"--serve", "--port", "1", "--hold-us", "1000001"}, "from 0 to 1000000"},
        BadCase{{"--port", "1", "--json=yes"}, "unknown option '--json=yes'"},
        BadCase{{"--port", "1", "--baseline=false"}, "unknown option '--baseline=false'"},
        BadCase{{"--port="}, "--port needs a value"},
        BadCase{{"--port", "1", "--"}, "unknown option '--'"},
        BadCase{{"--port", "x", "--port", "1"}, "'x'"}));

}  // namespace
}  // namespace mbxbench

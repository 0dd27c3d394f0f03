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
    // Comparing the whole list with an empty one, rather than checking a flag, makes a failure
    // print the options that the usage text lacks.
    EXPECT_EQ(testsupport::optionsMissingFrom(benchUsage(), args), Args{}) << "not in the usage";
}

// The parser gets the arguments without a program name, so the first element is already an option.
// Changing a default in the parser must change the matching line here.
TEST(BenchOptions, DefaultsNeedOnlyAPort) {
    const BenchOptions o = parseBenchOptions({"--port", "5000"});
    EXPECT_EQ(o.host, "127.0.0.1");
    EXPECT_EQ(o.port, 5000);
    // A default size is held as a range whose two ends are equal, the same form that a single
    // number after --words takes.
    EXPECT_EQ(o.words.min, 350u);
    EXPECT_EQ(o.words.max, 350u);
    EXPECT_EQ(o.mode, BenchMode::Echo);
    EXPECT_EQ(o.requests, 10000u);
    // Zero stands for no duration given. It cannot be mistaken for a user's choice, because
    // --duration 0 is refused in the table of mistakes below.
    EXPECT_EQ(o.durationSeconds, 0);
    EXPECT_EQ(o.clients, 1u);
    EXPECT_EQ(o.inflight, 1u);
    EXPECT_FALSE(o.baseline);
    EXPECT_FALSE(o.json);
    EXPECT_EQ(o.timeoutMs, 1000u);
    EXPECT_EQ(o.transport, Transport::Tcp);
    EXPECT_EQ(o.byteOrder, ByteOrder::kLittle);
    EXPECT_FALSE(o.relay);
}

// Mixes the two spellings of a value on purpose: --port=6001 and --inflight=16 carry it after an
// equals sign, the others take it from the next argument. --requests is missing from the list
// because it may not stand beside --duration.
TEST(BenchOptions, EveryOptionIsReadAndDocumented) {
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
    // The values differ from the defaults checked above, so an option that was parsed but never
    // stored would show up as its default, for example 1 client instead of 8.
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
    // Zero is a legal warmup, unlike --requests, --clients and --inflight, where the smallest
    // accepted value is 1.
    EXPECT_EQ(o.warmup, 0u);
    EXPECT_EQ(o.timeoutMs, 250u);
    EXPECT_EQ(o.roundRequests, 50u);

    // --requests excludes --duration: read on its own.
    const Args counted = {"--port", "1", "--requests", "7"};
    EXPECT_EQ(parseBenchOptions(counted).requests, 7u);
    expectDocumented(counted);
}

// 65536 is also the largest count accepted: the table below expects 65537 to be refused. This test
// and that case together pin the upper limit from both sides.
TEST(BenchOptions, FixedWordCountIsARangeOfOne) {
    const BenchOptions o = parseBenchOptions({"--port", "1", "--words", "65536"});
    EXPECT_EQ(o.words.min, 65536u);
    EXPECT_EQ(o.words.max, 65536u);
}

// The default size depends on the mode. Echo uses 350 to 350, while ipbus starts at 3, the
// smallest packet it accepts, since --words 2 is refused in this mode. The parser therefore has to
// tell a default from an explicit --words.
TEST(BenchOptions, IpbusModeDefaultsToPacketsUpTo350Words) {
    const BenchOptions o = parseBenchOptions({"--port", "1", "--mode", "ipbus"});
    EXPECT_EQ(o.words.min, 3u);
    EXPECT_EQ(o.words.max, 350u);
}

TEST(BenchOptions, BlockModesTakeThePayloadSizeAsWords) {
    const BenchOptions read = parseBenchOptions({"--port", "1", "--mode", "block-read"});
    EXPECT_EQ(read.mode, BenchMode::BlockRead);
    // A word is 4 bytes, so 350 words make the 1,400 bytes named in the message. Unlike ipbus
    // mode, block-read keeps the default minimum at 350 and does not lower it to 3.
    EXPECT_EQ(read.words.min, 350u) << "the usual client's 1,400 bytes";
    const BenchOptions write =
        parseBenchOptions({"--port", "1", "--mode", "block-write", "--words", "2048"});
    EXPECT_EQ(write.mode, BenchMode::BlockWrite);
    EXPECT_EQ(write.words.max, 2048u);
}

// A hold time is accepted only together with --serve, so both command lines here carry it. Without
// the option the value is 0, which may also be given explicitly, as the accepted range starts at
// 0.
TEST(BenchOptions, ServeTakesAHoldTime) {
    EXPECT_EQ(parseBenchOptions({"--serve", "--port", "1"}).holdMicroseconds, 0u);
    const Args held = {"--serve", "--port", "1", "--hold-us", "25"};
    EXPECT_EQ(parseBenchOptions(held).holdMicroseconds, 25u);
    expectDocumented(held);
}

// With transport both, the two ports are separate and both are required: --port for TCP and
// --udp-port for UDP. The byte order and the wait time are accepted here only because UDP is in
// use; over TCP alone each of them is refused.
TEST(BenchOptions, UdpOptionsAreReadAndDocumented) {
    const Args both = {"--transport",  "both", "--port", "5000",       "--udp-port",    "50001",
                       "--byte-order", "big",  "--mode", "block-read", "--udp-wait-ms", "150"};
    const BenchOptions o = parseBenchOptions(both);
    expectDocumented(both);
    EXPECT_EQ(o.transport, Transport::Both);
    EXPECT_TRUE(o.usesTcp());
    EXPECT_TRUE(o.usesUdp());
    EXPECT_EQ(o.port, 5000);
    // 50001 lies above 32767, so this also fails if the port is ever kept in a signed 16-bit
    // field.
    EXPECT_EQ(o.udpPort, 50001);
    EXPECT_EQ(o.byteOrder, ByteOrder::kBig);
    EXPECT_EQ(o.udpWaitMs, 150u);

    // Transport udp drops the need for --port but brings a lower size limit of 16376 words in
    // ipbus mode. The default maximum of 350 stays well under it, so no --words is needed.
    const BenchOptions udp =
        parseBenchOptions({"--transport", "udp", "--udp-port", "50001", "--mode", "ipbus"});
    EXPECT_FALSE(udp.usesTcp()) << "no TCP port needed";
    EXPECT_EQ(udp.words.max, 350u);
    EXPECT_EQ(udp.byteOrder, ByteOrder::kLittle);
    EXPECT_EQ(udp.udpWaitMs, 20u) << "ControlHub's";
}

// A relay has two ends: --host and --port say where it listens, --relay-to where it forwards. The
// three shares are percentages and may be fractions; here they add up to 5 + 2.5 + 0 = 7.5, within
// the permitted total of 100.
TEST(BenchOptions, RelayOptionsAreReadAndDocumented) {
    const Args relay = {"--relay", "--port", "6000",        "--relay-to", "board.lab:50001",
                        "--drop",  "5",      "--duplicate", "2.5",        "--reorder",
                        "0",       "--seed", "9",           "--host",     "0.0.0.0"};
    const BenchOptions o = parseBenchOptions(relay);
    expectDocumented(relay);
    EXPECT_TRUE(o.relay);
    EXPECT_EQ(o.port, 6000);
    EXPECT_EQ(o.host, "0.0.0.0");
    // HOST:PORT is split into two fields, so the host must come out without the colon and the port
    // as a number.
    EXPECT_EQ(o.relayHost, "board.lab");
    EXPECT_EQ(o.relayPort, 50001);
    EXPECT_DOUBLE_EQ(o.shares.drop, 5);
    EXPECT_DOUBLE_EQ(o.shares.duplicate, 2.5);
    EXPECT_DOUBLE_EQ(o.shares.reorder, 0);
    EXPECT_EQ(o.seed, 9u);
    // The address of an IPv6 target keeps its colons; the port is after the last.
    EXPECT_EQ(parseBenchOptions({"--relay", "--port", "1", "--relay-to", "::1:7"}).relayHost,
              "::1");
}

// Help has to win over the check for a required port, otherwise both spellings would end in the
// error that an empty command line gets.
TEST(BenchOptions, HelpNeedsNothingElse) {
    for (const Args& args : {Args{"--help"}, Args{"-h"}}) {
        EXPECT_TRUE(parseBenchOptions(args).help) << args[0];
        expectDocumented(args);
    }
}

struct BadCase {
    // Holds only what follows the program name. It may be empty, which is the first case of the
    // table.
    Args args;
    std::string message;  // a part of the message that must appear
};

// GoogleTest finds this function through the namespace of BadCase, so it must stay in the same
// one. Without it a failing case would be shown as raw bytes instead of its command line.
void PrintTo(const BadCase& c, std::ostream* os) {
    *os << ::testing::PrintToString(c.args);
}

class BadOptions : public ::testing::TestWithParam<BadCase> {};

// A case passes only if the parser throws OptionError and the text contains the expected part. An
// exception of another type is not caught here, and GoogleTest reports it as a failure.
TEST_P(BadOptions, AreRefusedWithAPointedMessage) {
    const BadCase& c = GetParam();
    try {
        // The result is dropped because only the throw matters. Reaching the next line means that
        // a wrong command line was accepted.
        parseBenchOptions(c.args);
        FAIL() << "accepted: " << ::testing::PrintToString(c.args);
    } catch (const OptionError& e) {
        // A substring is enough, so a case can name just the telling part: for --port 65536 it is
        // the range, for --port 12ab the quoted value. Rewording the rest of a message breaks
        // nothing here.
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
            << "message: " << e.what();
    }
}

// No name generator is given, so the cases are numbered from 0 and inserting one renumbers those
// after it. Many sit one step past a limit: 257 clients against 256, 1000001 against 1000000, or
// shares of 60 + 41 = 101 against 100. Block-write fails at 3 words, where block-read still
// accepts 3. A flag with a value, such as --json=yes, counts as an unknown option, and a bad
// --port x is reported even though a valid --port 1 follows.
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
        BadCase{{"--port", "x", "--port", "1"}, "'x'"},
        BadCase{{"--port", "1", "--transport", "quic"},
                "--transport: 'quic' is not tcp, udp or both"},
        BadCase{{"--transport", "udp", "--mode", "ipbus"},
                "--transport udp and both need --udp-port"},
        BadCase{{"--transport", "both", "--udp-port", "1", "--mode", "ipbus"},
                "--port is required"},
        BadCase{{"--port", "1", "--udp-port", "2"}, "--udp-port needs --transport udp or both"},
        BadCase{{"--port", "1", "--udp-port", "0", "--transport", "udp"}, "--udp-port: '0'"},
        BadCase{{"--port", "1", "--byte-order", "big"}, "--byte-order needs --transport udp"},
        BadCase{{"--port", "1", "--udp-wait-ms", "50"}, "--udp-wait-ms needs --transport udp"},
        BadCase{{"--transport", "udp", "--udp-port", "1", "--udp-wait-ms", "0"},
                "--udp-wait-ms: '0' is not a number from 1 to 60000"},
        BadCase{{"--transport", "udp", "--udp-port", "1", "--mode", "ipbus", "--byte-order", "pdp"},
                "--byte-order: 'pdp' is not little or big"},
        BadCase{{"--transport", "udp", "--udp-port", "1", "--mode", "ipbus", "--words", "16377"},
                "--words of at most 16376"},
        BadCase{{"--transport", "udp", "--udp-port", "1", "--mode", "ipbus", "--baseline"},
                "--baseline is measured beside the bridge over TCP"},
        BadCase{{"--relay", "--relay-to", "h:1"}, "--relay needs --port"},
        BadCase{{"--relay", "--port", "1"}, "--relay needs --relay-to"},
        BadCase{{"--port", "1", "--relay-to", "h:1"}, "--relay-to needs --relay"},
        BadCase{{"--port", "1", "--drop", "5"}, "--drop needs --relay"},
        BadCase{{"--port", "1", "--reorder", "5"}, "--reorder needs --relay"},
        BadCase{{"--relay", "--serve", "--port", "1", "--relay-to", "h:1"}, "exclude each other"},
        BadCase{{"--relay", "--port", "1", "--relay-to", "h"}, "--relay-to: 'h' is not HOST:PORT"},
        BadCase{{"--relay", "--port", "1", "--relay-to", ":5"}, "is not HOST:PORT"},
        BadCase{{"--relay", "--port", "1", "--relay-to", "h:65536"}, "is not HOST:PORT"},
        BadCase{{"--relay", "--port", "1", "--relay-to", "h:x"}, "is not HOST:PORT"},
        BadCase{{"--relay", "--port", "1", "--relay-to", "h:1", "--drop", "101"},
                "--drop: '101' is not a percentage from 0 to 100"},
        BadCase{{"--relay", "--port", "1", "--relay-to", "h:1", "--duplicate", "-1"}, "'-1'"},
        BadCase{{"--relay", "--port", "1", "--relay-to", "h:1", "--reorder", "5%"}, "'5%'"},
        BadCase{{"--relay", "--port", "1", "--relay-to", "h:1", "--drop", "nan"}, "'nan'"},
        BadCase{{"--relay", "--port", "1", "--relay-to", "h:1", "--drop", "60", "--reorder", "41"},
                "add up to more than 100"}));

}  // namespace
}  // namespace mbxbench

// Tests of the endpoint on a real shared file, with a MailboxPeer writing and reading the way the
// bridge does: the status block, page rotation, reply headers, the completeness rule for requests
// still being written, and the injected faults.
#include "MailboxEndpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <random>
#include <thread>

#include "EchoHandler.h"
#include "IpbusPackets.h"
#include "IpbusTarget.h"
#include "MailboxGeometry.h"
#include "MailboxPeer.h"
#include "MemoryDir.h"
#include "RequestDetector.h"
#include "SharedWindow.h"
#include "TestSupport.h"

namespace {

using simtest::MailboxPeer;
using simtest::Words;
using std::chrono::milliseconds;
using testsupport::randomWords;

constexpr std::uint64_t kAddress = 0x10000;  // a multiple of every Linux page size
// Long enough for a correct endpoint to have answered many times over.
constexpr milliseconds kQuietPeriod(30);

struct Layout {
    std::uint32_t pages = 8;
    std::uint32_t wordsPerPage = 4096;
    bool usePageZero = false;
};

enum class Handler { kEcho, kIpbus, kNone };

// An endpoint serving a fresh file from its own polling thread, stopped and joined on destruction.
class RunningEndpoint {
  public:
    explicit RunningEndpoint(EndpointSettings settings = {}, Handler handler = Handler::kEcho,
                             Layout layout = {})
        : geometry_(layout.pages, layout.wordsPerPage, layout.usePageZero),
          window_(dir_.file("mailbox"), kAddress) {
        if (handler == Handler::kEcho)
            handler_ = std::make_unique<EchoHandler>(geometry_.replyCapacity());
        if (handler == Handler::kIpbus) {
            handler_ = std::make_unique<IpbusTarget>(geometry_.replyCapacity());
        }
        settings.silent = handler == Handler::kNone;
        endpoint_ = std::make_unique<MailboxEndpoint>(window_, geometry_, settings, handler_.get());
        endpoint_->initialise();
        peer_ = std::make_unique<MailboxPeer>(dir_.file("mailbox"), kAddress);
        thread_ = std::thread([this] { endpoint_->run(stop_); });
    }
    ~RunningEndpoint() {
        stop_.store(true);
        thread_.join();
    }

    MailboxPeer& peer() { return *peer_; }
    EndpointStats stats() const { return endpoint_->stats(); }
    const MailboxGeometry& geometry() const { return geometry_; }

  private:
    testsupport::MemoryDir dir_;
    MailboxGeometry geometry_;
    SharedWindow window_;
    std::unique_ptr<PacketHandler> handler_;
    std::unique_ptr<MailboxEndpoint> endpoint_;
    std::unique_ptr<MailboxPeer> peer_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// What the peer hands back for an echoed request: all of it that fits the reply's page.
Words echoThroughPeer(const Words& request, std::size_t replyCapacity) {
    return Words(request.begin(), request.begin() + std::min(request.size(), replyCapacity));
}

TEST(MailboxEndpoint, InitialiseWritesTheStatusBlockAndFillsTheFirstPage) {
    EndpointSettings settings;
    settings.counterStart = 0x1234;
    RunningEndpoint sim(settings);
    MailboxPeer& peer = sim.peer();
    EXPECT_EQ(peer.words(0, 4), (Words{8, 4096, 1, 0x1234}));
    const Words page = peer.words(4096, 4096);
    EXPECT_TRUE(
        std::all_of(page.begin(), page.end(), [&](std::uint32_t w) { return w == page[0]; }));
    EXPECT_TRUE(RequestDetector::isUsableSentinel(page[0]));
}

// /dev/zero stands in for /dev/mem: a character device whose shared mapping takes stores.
TEST(SharedWindow, OnADeviceRunsMoveWordByWordToTheirPlaces) {
    SharedWindow window("/dev/zero", 0, WindowBacking::kDevice);
    const Words run = randomWords(2047, 5);
    window.fill(4096, 4096, 0x5e5e5e5e);
    window.copyIn(4097, run.data(), static_cast<std::uint32_t>(run.size()));
    Words out(run.size() + 2);
    window.copyOut(4096, static_cast<std::uint32_t>(out.size()), out.data());
    EXPECT_EQ(out.front(), 0x5e5e5e5eu);
    EXPECT_EQ(Words(out.begin() + 1, out.end() - 1), run);
    EXPECT_EQ(out.back(), 0x5e5e5e5eu);
    EXPECT_EQ(window.load(4095), 0u) << "the fill stays inside its run";
    EXPECT_THROW(window.fill(SharedWindow::kWords - 1, 2, 0), std::out_of_range);
}

TEST(MailboxEndpoint, EchoesRequestsOfEverySizeThroughPagesInTurn) {
    // A settle time beyond the test's time-outs: every request must be proven complete by the
    // sentinel, the fast path, or the test fails.
    EndpointSettings settings;
    settings.settleTime = std::chrono::microseconds(60'000'000);
    RunningEndpoint sim(settings);
    MailboxPeer& peer = sim.peer();
    const std::vector<std::size_t> sizes = {1, 2, 3, 4, 5, 350, 2046, 2047, 2048, 4090};
    for (std::size_t i = 0; i < 2 * sizes.size(); ++i) {
        const std::size_t n = sizes[i % sizes.size()];
        const std::uint32_t page = peer.word(2);
        const std::uint32_t counter = peer.counter();
        EXPECT_EQ(page, 1 + i % 7) << "round robin over pages 1 to 7";
        const Words request = randomWords(n, static_cast<std::uint32_t>(i));
        const std::optional<Words> reply = peer.transact(request);
        ASSERT_TRUE(reply) << n << " words";
        EXPECT_EQ(*reply, echoThroughPeer(request, sim.geometry().replyCapacity()))
            << n << " words";
        EXPECT_EQ(peer.counter(), counter + 1);
    }
    EXPECT_EQ(sim.stats().replies, 2 * sizes.size());
}

TEST(MailboxEndpoint, ReplyHeadersSplitTheLengthInEveryWay) {
    for (std::uint32_t k : {0u, 1u, 2u, 2047u, 0xFFFFu, 0x10000u, 131070u}) {
        for (std::uint32_t variant = 0; variant < 3; ++variant) {
            const std::uint32_t h = MailboxEndpoint::replyHeader(k, variant);
            EXPECT_EQ((h & 0xFFFF) + (h >> 16), k) << k << " variant " << variant;
        }
    }
    RunningEndpoint sim;
    std::set<std::uint32_t> highHalves;
    for (int i = 0; i < 3; ++i) {
        const std::uint32_t base = sim.peer().pageBase();
        ASSERT_TRUE(sim.peer().transact(randomWords(10, 1)));
        highHalves.insert(sim.peer().word(base + 4) >> 16);
    }
    EXPECT_EQ(highHalves, (std::set<std::uint32_t>{0, 1, 5}));
}

TEST(MailboxEndpoint, CounterWrapsFromAllOnesToZero) {
    EndpointSettings settings;
    settings.counterStart = 0xFFFFFFFF;
    RunningEndpoint sim(settings);
    ASSERT_TRUE(sim.peer().transact({42}));
    EXPECT_EQ(sim.peer().counter(), 0u);
}

// A request written in pieces, the way a block copy may become visible: nothing may be answered
// until the last piece lands.
struct PartialWrite {
    std::string name;
    std::vector<std::size_t> withheld;  // indices into the bridge's run that are not yet written
};

// Test lists show a case by its name, not by its bytes.
void PrintTo(const PartialWrite& c, std::ostream* out) {
    *out << c.name;
}

class PartialWriteTest : public ::testing::TestWithParam<PartialWrite> {};

TEST_P(PartialWriteTest, NothingIsAnsweredUntilTheWholeRequestIsThere) {
    // A withheld data word reads as the sentinel, just like a data word that equals it; only
    // the settle time tells them apart, so it must outlast the stall.
    EndpointSettings settings;
    settings.settleTime = std::chrono::microseconds(60'000'000);
    RunningEndpoint sim(settings);
    MailboxPeer& peer = sim.peer();
    const Words request = randomWords(300, 7);
    const Words run = MailboxPeer::requestRun(request);
    const std::uint32_t base = peer.pageBase();
    const std::uint32_t baseline = peer.counter();
    for (std::size_t i = 0; i < run.size(); ++i) {
        const auto& held = GetParam().withheld;
        if (std::find(held.begin(), held.end(), i) == held.end()) {
            peer.writeRun(static_cast<std::uint32_t>(base + i), {run[i]});
        }
    }
    EXPECT_FALSE(peer.waitCounterChange(baseline, kQuietPeriod));
    EXPECT_EQ(sim.stats().requests, 0u);
    peer.writeRun(base, run);
    ASSERT_TRUE(peer.waitCounterChange(baseline, milliseconds(5000)));
    EXPECT_EQ(peer.readReply(base), request);
}

INSTANTIATE_TEST_SUITE_P(Table, PartialWriteTest,
                         ::testing::Values(PartialWrite{"Header", {0}},
                                           PartialWrite{"ZeroWordAfterTheData", {301}},
                                           PartialWrite{"FirstDataWord", {1}},
                                           PartialWrite{"OneMiddleDataWord", {150}},
                                           PartialWrite{"LastDataWord", {300}},
                                           PartialWrite{"EverythingButTheHeader", {1, 2, 3, 301}}),
                         [](const auto& p) { return p.param.name; });

TEST(MailboxEndpoint, DataWordEqualToTheSentinelIsTakenOnceTheRequestHasSettled) {
    EndpointSettings settings;
    settings.settleTime = std::chrono::microseconds(20000);
    RunningEndpoint sim(settings);
    MailboxPeer& peer = sim.peer();
    const std::uint32_t sentinel = peer.word(peer.pageBase() + 1);
    const Words request = {1, sentinel, 2};
    const auto start = std::chrono::steady_clock::now();
    const std::optional<Words> reply = peer.transact(request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, request);
    EXPECT_GE(std::chrono::steady_clock::now() - start, settings.settleTime);
}

TEST(MailboxEndpoint, RequestLongerThanItsPageSettlesAndGetsWhatFits) {
    RunningEndpoint sim({}, Handler::kEcho, Layout{8, 64, false});
    const Words request = randomWords(100, 3);
    const std::optional<Words> reply = sim.peer().transact(request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, Words(request.begin(), request.begin() + 59));
}

TEST(MailboxEndpoint, RequestHeadersAreDecodedAsTheBridgeFormsThem) {
    EXPECT_EQ(RequestDetector::requestLength(0x00010000), 1u);
    EXPECT_EQ(RequestDetector::requestLength(0x00010002), 3u);
    EXPECT_EQ(RequestDetector::requestLength(0x0001FFFF), 65536u);
    EXPECT_EQ(RequestDetector::requestLength(0xFFFFFFFF), 0u);
    EXPECT_FALSE(RequestDetector::requestLength(0x00000003));
    EXPECT_FALSE(RequestDetector::requestLength(0x00020000));
    for (std::uint32_t bad : {0u, 0x00010203u, 0x12003456u, 0xFFFFFFFFu, 0x00015555u}) {
        EXPECT_FALSE(RequestDetector::isUsableSentinel(bad)) << std::hex << bad;
    }
    EXPECT_TRUE(RequestDetector::isUsableSentinel(0x12345678));
}

TEST(MailboxEndpoint, HeadersThatAreNoRequestGetAnEmptyReply) {
    // Page 1 of two 65,536-word pages: a 65,536-word request would leave the window.
    for (std::uint32_t header : {0x00020005u, 0x0000FFFFu, 0x0001FFFFu}) {
        RunningEndpoint sim({}, Handler::kEcho, Layout{2, 65536, true});
        MailboxPeer& peer = sim.peer();
        ASSERT_TRUE(peer.transact({1, 2}));  // page 0 first
        const std::uint32_t base = peer.pageBase();
        ASSERT_EQ(base, 65536u);
        const std::uint32_t baseline = peer.counter();
        peer.writeRun(base, {header, 0, 0, 0});
        ASSERT_TRUE(peer.waitCounterChange(baseline, milliseconds(5000))) << std::hex << header;
        EXPECT_TRUE(peer.readReply(base).empty());
        EXPECT_EQ(sim.stats().rejected, 1u);
    }
}

TEST(MailboxEndpoint, EmptyRequestGetsAnEmptyReply) {
    RunningEndpoint sim;
    const std::uint32_t base = sim.peer().pageBase();
    const std::uint32_t baseline = sim.peer().counter();
    sim.peer().writeRun(base, {0xFFFFFFFF, 0, 0, 0});  // (0 - 1) | 0x10000
    ASSERT_TRUE(sim.peer().waitCounterChange(baseline, milliseconds(5000)));
    EXPECT_TRUE(sim.peer().readReply(base).empty());
    EXPECT_EQ(sim.stats().rejected, 0u);
}

TEST(MailboxEndpoint, SilentModeTakesRequestsButNeverMovesTheCounter) {
    RunningEndpoint sim({}, Handler::kNone);
    MailboxPeer& peer = sim.peer();
    for (std::uint64_t n = 1; n <= 2; ++n) {
        const std::uint32_t oldSentinel = peer.word(peer.pageBase());
        EXPECT_FALSE(peer.transact({1, 2, 3}, kQuietPeriod));
        ASSERT_TRUE(testsupport::eventually([&] { return sim.stats().timeoutsInjected == n; },
                                            milliseconds(5000)));
        EXPECT_EQ(peer.words(2, 2), (Words{1, 0})) << "same page, same counter";
        EXPECT_NE(peer.word(peer.pageBase()), oldSentinel) << "page filled afresh";
    }
    EXPECT_EQ(sim.stats().replies, 0u);
}

TEST(MailboxEndpoint, BadReplyHeaderAnnouncesFarMoreThanWasWritten) {
    EndpointSettings settings;
    settings.badReplyHeader = true;
    RunningEndpoint sim(settings);
    const std::uint32_t base = sim.peer().pageBase();
    const std::optional<Words> reply = sim.peer().transact({7, 8});
    ASSERT_TRUE(reply);
    EXPECT_EQ(sim.peer().word(base + 4), MailboxEndpoint::kMalformedReplyHeader);
    ASSERT_EQ(reply->size(), 131070u);
    EXPECT_EQ((*reply)[0], 7u);
    EXPECT_EQ((*reply)[1], 8u);
}

TEST(MailboxEndpoint, BadPageDesignatesAPageOutsideTheWindow) {
    EndpointSettings settings;
    settings.badPage = true;
    RunningEndpoint sim(settings);
    EXPECT_GE(std::uint64_t{sim.peer().word(1)} * sim.peer().word(2),
              MailboxGeometry::kWindowWords);
    EXPECT_THROW(sim.peer().transact({1}), std::out_of_range);
}

TEST(MailboxEndpoint, PageZeroTakesRequestsAndTheStatusBlockIsRestored) {
    RunningEndpoint sim({}, Handler::kEcho, Layout{3, 4096, true});
    MailboxPeer& peer = sim.peer();
    ASSERT_EQ(peer.pageBase(), 0u);
    // Two words, so that the run's zero padding keeps word 3 at its baseline of 0.
    const std::optional<Words> reply = peer.transact({0xAAAA5555, 0x5555AAAA});
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (Words{0xAAAA5555, 0x5555AAAA}));
    EXPECT_EQ(peer.words(0, 4), (Words{3, 4096, 1, 1}));
    ASSERT_TRUE(peer.transact({1}));
    ASSERT_TRUE(peer.transact({2}));
    EXPECT_EQ(peer.word(2), 0u) << "back to page 0";
}

TEST(MailboxEndpoint, ReplyDelayHoldsTheReplyBack) {
    EndpointSettings settings;
    settings.replyDelay = std::chrono::microseconds(30000);
    RunningEndpoint sim(settings);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(sim.peer().transact({5}));
    EXPECT_GE(std::chrono::steady_clock::now() - start, settings.replyDelay);
}

// Firmware that lost requests: the first ones are taken and never answered, the page filled
// afresh for the next, which is answered as usual.
TEST(MailboxEndpoint, DroppedRequestsAreNeverAnsweredAndTheNextOnesAre) {
    EndpointSettings settings;
    settings.droppedRequests = 2;
    RunningEndpoint sim(settings);
    MailboxPeer& peer = sim.peer();
    for (std::uint64_t n = 1; n <= 2; ++n) {
        EXPECT_FALSE(peer.transact({0xD0, static_cast<std::uint32_t>(n)}, kQuietPeriod));
        ASSERT_TRUE(testsupport::eventually([&] { return sim.stats().timeoutsInjected == n; },
                                            milliseconds(5000)));
    }
    EXPECT_EQ(peer.transact({0xA1, 0xA2}), (Words{0xA1, 0xA2}));
    EXPECT_EQ(peer.transact({0xA3}), (Words{0xA3}));
    EXPECT_EQ(sim.stats().replies, 2u);
}

// Only every n-th reply waits the delay: the counter has moved for the others when the peer
// looks after far less than the delay (which the endpoint waits out before it stops).
TEST(MailboxEndpoint, EveryNthReplyIsLate) {
    EndpointSettings settings;
    settings.replyDelay = std::chrono::microseconds(300'000);
    settings.delayEvery = 3;
    RunningEndpoint sim(settings);
    MailboxPeer& peer = sim.peer();
    EXPECT_EQ(peer.transact({1}), (Words{1}));
    EXPECT_EQ(peer.transact({2}), (Words{2}));
    const std::uint32_t baseline = peer.counter();
    peer.writeRun(peer.pageBase(), MailboxPeer::requestRun({3}));
    EXPECT_FALSE(peer.waitCounterChange(baseline, kQuietPeriod)) << "the third reply was on time";
}

TEST(MailboxEndpoint, IpbusModeAnswersControlPacketsThroughTheMailbox) {
    RunningEndpoint sim({}, Handler::kIpbus);
    const std::optional<Words> write =
        sim.peer().transact({0x200000f0, 0x200002 << 8 | 0x1f, 0x100, 0xCAFE, 0xF00D});
    ASSERT_TRUE(write);
    EXPECT_EQ(*write, (Words{0x200000f0, 0x20000210}));
    const std::optional<Words> read = sim.peer().transact({0x200000f0, 0x2000020f, 0x100});
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, (Words{0x200000f0, 0x20000200, 0xCAFE, 0xF00D}));
}

// Replies fill their page: a bridge reads on past its first 2,048 words, so a client with a
// payload size of 8,192 bytes or more gets replies longer than that.
TEST(MailboxEndpoint, IpbusRepliesFillTheirPageAndStopBeforeATransactionPastIt) {
    RunningEndpoint sim({}, Handler::kIpbus);
    const std::size_t room = sim.geometry().replyCapacity();
    const Words stored = randomWords(room, 9);
    const ipbustest::Contents contents = [&stored](std::uint32_t a) { return stored[a - 0x100]; };
    for (const Words& packet : ipbustest::blockWritePackets(0x100, stored, room))
        ASSERT_TRUE(sim.peer().transact(packet));
    for (std::size_t k : {2047u, 2048u, 2049u, 4000u, 4091u}) {
        const Words request = ipbustest::readPacketWithReply(0x100, k);
        EXPECT_EQ(sim.peer().transact(request), ipbustest::expectedReply(request, contents))
            << k << " words";
    }
    // One word more than the page holds: the last transaction is not performed.
    const Words tooLong = ipbustest::readPacketWithReply(0x100, room + 1);
    const std::optional<Words> cut = sim.peer().transact(tooLong);
    ASSERT_TRUE(cut);
    // The reads' replies after the packet header take 256 words each, the last one the rest.
    const std::size_t lastReply = room % 256 == 0 ? 256 : room % 256;
    Words expected = ipbustest::expectedReply(tooLong, contents);
    expected.resize(expected.size() - lastReply);
    EXPECT_EQ(*cut, expected);
}

}  // namespace

// The address table in docs/ that IPbus client software uses against mailbox-sim: every node
// lies in the 32-bit address space, no two overlap, and each one answers reads and writes as the
// table says.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "IpbusTarget.h"
#include "IpbusWords.h"

namespace {

using ipbustest::packetHeader;
using ipbustest::tx;
using Words = std::vector<std::uint32_t>;

// One addressed entry of the table; size stays 1 when the table gives none.
struct Node {
    std::string id;
    std::uint32_t address = 0;
    std::uint32_t size = 1;
    bool nonIncrementing = false;
    // Addresses the node takes up. A non-incrementing node moves all its words through one
    // address, so a size of 0x100 still spans 1.
    std::uint32_t span() const { return nonIncrementing ? 1 : size; }
};

// The nodes that carry an address; their masked children share it.
std::vector<Node> nodesOf(const std::string& xml) {
    std::vector<Node> nodes;
    // Matches opening and self-closing tags but not closing ones, where a slash follows the
    // bracket. An attribute value must not contain a closing angle bracket, which would cut the
    // match short, and must stand in double quotes right after the equals sign.
    const std::regex element("<node\\s([^>]*)>");
    const std::regex attribute("(\\w[\\w-]*)=\"([^\"]*)\"");
    for (std::sregex_iterator e(xml.begin(), xml.end(), element), end; e != end; ++e) {
        const std::string attributes = (*e)[1];
        Node node;
        bool hasAddress = false;
        for (std::sregex_iterator a(attributes.begin(), attributes.end(), attribute); a != end;
             ++a) {
            const std::string name = (*a)[1], value = (*a)[2];
            if (name == "id")
                node.id = value;
            if (name == "address") {
                // Base 16 holds with or without the 0x prefix, for size as well: both "0x10" and
                // "10" mean 16. Text that is no number makes stoul throw.
                node.address = static_cast<std::uint32_t>(std::stoul(value, nullptr, 16));
                hasAddress = true;
            }
            if (name == "size")
                node.size = static_cast<std::uint32_t>(std::stoul(value, nullptr, 16));
            if (name == "mode")
                node.nonIncrementing = value == "non-incremental";
        }
        if (hasAddress)
            nodes.push_back(node);
    }
    return nodes;
}

std::string readTable() {
    // A file that cannot be opened gives an empty string, hence no nodes, which the node count in
    // the first test catches.
    std::ifstream in(MBX_SOURCE_DIR "/docs/mailbox-sim-address-table.xml");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The target keeps its memory between calls, so a later read packet sees what an earlier write
// packet stored.
Words process(IpbusTarget& target, const Words& packet) {
    Words reply;
    target.process(packet.data(), packet.size(), reply);
    return reply;
}

TEST(AddressTable, NodesLieInTheRegisterSpaceWithoutOverlap) {
    std::vector<Node> nodes = nodesOf(readTable());
    // Without a minimum, a table that was not found or not parsed would pass the loop below with
    // nothing checked.
    ASSERT_GE(nodes.size(), 7u);
    // Once sorted by address, each node needs comparing with its next neighbour only; two nodes at
    // the same address fail as well, since a span is at least 1 for a node of nonzero size.
    std::sort(nodes.begin(), nodes.end(),
              [](const Node& a, const Node& b) { return a.address < b.address; });
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        SCOPED_TRACE(nodes[i].id);
        // The sum is made in 64 bits because a node at 0xFFFFFFFF ends at 0x100000000, which 32
        // bits would wrap to 0.
        EXPECT_LE(std::uint64_t{nodes[i].address} + nodes[i].span(), SparseMemory::kSpaceWords);
        if (i + 1 < nodes.size()) {
            EXPECT_LE(nodes[i].address + nodes[i].span(), nodes[i + 1].address)
                << "overlaps " << nodes[i + 1].id;
        }
    }
}

TEST(AddressTable, EveryNodeIsWrittenAndReadBackAsItsModeSays) {
    IpbusTarget target(2047);
    // Counts on across all nodes, so no two written words are alike and a read that returns
    // another node's data fails.
    std::uint32_t value = 0x5EED0000;
    for (const Node& node : nodesOf(readTable())) {
        SCOPED_TRACE(node.id);
        const std::uint32_t type = node.nonIncrementing ? 3 : 1;  // (non-incrementing) write
        // The word count in a transaction header has 8 bits, so a larger node is tested by its
        // first 255 words and its last register.
        const std::uint32_t words = std::min<std::uint32_t>(node.size, 255);
        Words request = {packetHeader(0), tx(0, words, type), node.address};
        Words written;
        for (std::uint32_t i = 0; i < words; ++i)
            written.push_back(++value);
        request.insert(request.end(), written.begin(), written.end());
        // A write is answered by its transaction header alone, with no data.
        EXPECT_EQ(process(target, request), (Words{packetHeader(0), tx(0, words, type, 0)}));

        // A non-incremental node keeps the last word written; a block keeps them all.
        const Words expected = node.nonIncrementing ? Words{written.back()} : written;
        // One word for a non-incremental node, so the plain read below stays on its single
        // address.
        const auto readWords = static_cast<std::uint32_t>(expected.size());
        Words reply = process(target, {packetHeader(0), tx(0, readWords, 0), node.address});
        Words expectedReply = {packetHeader(0), tx(0, readWords, 0, 0)};
        expectedReply.insert(expectedReply.end(), expected.begin(), expected.end());
        EXPECT_EQ(reply, expectedReply);
        // The last register of a block too.
        const std::uint32_t last = node.address + node.span() - 1;
        // For 0x100 words at 0x1000 this is 0x10FF, which the 255 words above did not reach. For a
        // non-incremental node it is the node's own address again.
        EXPECT_EQ(process(target, {packetHeader(0), tx(0, 1, 1), last, 0xE17D}),
                  (Words{packetHeader(0), tx(0, 1, 1, 0)}));
        EXPECT_EQ(process(target, {packetHeader(0), tx(0, 1, 0), last}),
                  (Words{packetHeader(0), tx(0, 1, 0, 0), 0xE17D}));
    }
}

}  // namespace

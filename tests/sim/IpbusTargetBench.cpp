// ipbus_target_bench: what the simulator's IPbus target costs per word moved, for each kind of
// access a client makes (block and FIFO reads and writes, single words, read-modify-write), with
// no mailbox and no bridge around it. It prints figures and checks no time: compare two builds by
// running both in the same session, or count instructions under callgrind, which repeats exactly
// on a shared machine:
//
//   valgrind --tool=callgrind --toggle-collect='*processRepeatedly*'
//            build/tests/ipbus_target_bench --packets 2000 --rounds 1 --case single
//
// Every reply is checked for its length and its first transaction's info code, so a figure never
// comes from a target that answered something else.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "IpbusHeaders.h"
#include "IpbusTarget.h"

namespace {

using Words = std::vector<std::uint32_t>;

constexpr std::size_t kReplyLimit = 4091;  // a 4,096-word page
constexpr std::uint32_t kBlock = 255;
// Offsets of all accesses stay below this, so the same packets fit a 64 Ki-register target.
constexpr std::uint32_t kSpan = 0xF000;
constexpr std::uint32_t kNear = 0x200;

struct Case {
    std::string name;
    Words packet;
    std::size_t dataWords = 0;  // words read or written by the packet
    std::size_t replyWords = 0;
};

std::uint32_t tx(std::uint32_t id, std::uint32_t words, std::uint32_t type) {
    return IpbusHeaders::transactionHeader(id, words, type);
}

// Addresses spread over spread words, as registers of an address table are: over the whole span
// (every access on another page of the simulator's storage), or over a few hundred words.
std::uint32_t scattered(std::uint32_t i, std::uint32_t spread) {
    return (i * 2654435761u) % spread;
}

Case blocks(const std::string& name, std::uint32_t base, std::uint32_t type, bool write,
            std::uint32_t count) {
    Case c{name, {IpbusHeaders::packetHeader(0)}, 0, 1};
    for (std::uint32_t t = 0; t < count; ++t) {
        c.packet.push_back(tx(t, kBlock, type));
        c.packet.push_back(base + t * kBlock);
        for (std::uint32_t i = 0; write && i < kBlock; ++i)
            c.packet.push_back(i * 7 + t);
        c.dataWords += kBlock;
        c.replyWords += 1 + (write ? 0 : kBlock);
    }
    return c;
}

Case singles(const std::string& name, std::uint32_t base, std::uint32_t type, std::uint32_t count,
             std::uint32_t spread) {
    Case c{name, {IpbusHeaders::packetHeader(0)}, 0, 1};
    for (std::uint32_t t = 0; t < count; ++t) {
        c.packet.push_back(tx(t, 1, type));
        c.packet.push_back(base + scattered(t, spread));
        if (type == 1 || type == 5)
            c.packet.push_back(t);
        c.dataWords += 1;
        c.replyWords += type == 1 ? 1 : 2;
    }
    return c;
}

std::vector<Case> cases(std::uint32_t base) {
    return {blocks("block read 8x255", base, 0, false, 8),
            blocks("block write 7x255", base, 1, true, 7),
            blocks("fifo read 8x255", base, 2, false, 8),
            blocks("fifo write 7x255", base, 3, true, 7),
            singles("single reads 500", base, 0, 500, kSpan),
            singles("single writes 400", base, 1, 400, kSpan),
            singles("rmw sum 300", base, 5, 300, kSpan),
            singles("near reads 500", base, 0, 500, kNear),
            singles("near writes 400", base, 1, 400, kNear)};
}

// The measured work alone, in a function of its own for callgrind's --toggle-collect.
[[gnu::noinline]] void processRepeatedly(IpbusTarget& target, const Case& c, std::size_t packets,
                                         Words& reply) {
    for (std::size_t p = 0; p < packets; ++p)
        target.process(c.packet.data(), c.packet.size(), reply);
}

// Nanoseconds per data word of the fastest round: the least disturbed by other processes.
double measure(IpbusTarget& target, const Case& c, std::size_t packets, int rounds) {
    Words reply;
    double best = 0;
    for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        processRepeatedly(target, c, packets, reply);
        const std::chrono::duration<double, std::nano> took =
            std::chrono::steady_clock::now() - start;
        const double perWord = took.count() / static_cast<double>(packets * c.dataWords);
        best = round == 0 ? perWord : std::min(best, perWord);
    }
    return best;
}

// Writes every word of the span, so that reads find stored words (pages made, in the simulator's
// storage) as they do in a client's session, where reads follow writes.
void fill(IpbusTarget& target, std::uint32_t base) {
    Words reply;
    for (std::uint32_t at = 0; at + kBlock <= kSpan; at += kBlock) {
        Words packet = {IpbusHeaders::packetHeader(0), tx(0, kBlock, 1), base + at};
        packet.resize(packet.size() + kBlock, at);
        target.process(packet.data(), packet.size(), reply);
    }
}

bool answered(const Case& c, const Words& reply) {
    return reply.size() == c.replyWords && reply.size() > 1 && (reply[1] & 0xF) == 0;
}

struct Settings {
    std::size_t packets = 20000;
    int rounds = 5;
    std::uint32_t base = 0;
    std::string only;
    bool help = false;
};

Settings parse(int argc, char** argv) {
    Settings s;
    CommandLine line(
        "Usage: ipbus_target_bench [--packets N] [--rounds R] [--base HEX] [--case TEXT]",
        "Prints what the simulator's IPbus target costs per word moved.", "", 20);
    line.group("Options");
    line.value(
        "--packets", "N", [&s](const std::string& v) { s.packets = std::stoul(v); },
        "packets per round and case (default 20000)");
    line.value(
        "--rounds", "R", [&s](const std::string& v) { s.rounds = std::stoi(v); },
        "rounds per case, the fastest counts (default 5)");
    line.value(
        "--base", "HEX",
        [&s](const std::string& v) { s.base = static_cast<std::uint32_t>(std::stoul(v, 0, 16)); },
        "first address of every access (default 0)");
    line.value(
        "--case", "TEXT", [&s](const std::string& v) { s.only = v; },
        "only the cases whose name holds TEXT, e.g. \"single\"");
    line.flag("-h,--help", s.help, "show this text");
    line.parse(std::vector<std::string>(argv + 1, argv + argc));
    if (s.help)
        std::cout << line.help();
    if (s.packets == 0 || s.rounds < 1)
        throw std::invalid_argument("--packets and --rounds must be at least 1");
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Settings s = parse(argc, argv);
        if (s.help)
            return 0;
        std::printf("%-20s %10s %12s\n", "case", "ns/word", "ns/packet");
        for (const Case& c : cases(s.base)) {
            if (c.name.find(s.only) == std::string::npos)
                continue;
            IpbusTarget target(kReplyLimit);
            fill(target, s.base);
            Words reply;
            target.process(c.packet.data(), c.packet.size(), reply);
            if (!answered(c, reply)) {
                std::cerr << "ipbus_target_bench: " << c.name << ": the target did not answer it"
                          << " (" << reply.size() << " reply words)\n";
                return 1;
            }
            const double perWord = measure(target, c, s.packets, s.rounds);
            std::printf("%-20s %10.3f %12.1f\n", c.name.c_str(), perWord,
                        perWord * static_cast<double>(c.dataWords));
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "ipbus_target_bench: " << e.what() << "\n";
        return 1;
    }
}

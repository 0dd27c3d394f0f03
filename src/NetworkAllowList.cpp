/*
 * Turns address and prefix text into masked networks in host byte order and matches client
 * addresses against them. Parsing clears the host bits once, so a match needs one AND and one
 * comparison per network. A network is stored only when its text parses.
 */
#include "NetworkAllowList.h"

#include <arpa/inet.h>

#include <cctype>

namespace {

constexpr int kMaxPrefix = 32;

std::uint32_t maskOf(int prefix) {
    // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. Prefix 8
    // shifts by 24 and gives 0xFF000000.
    return prefix == 0 ? 0u : ~std::uint32_t{0} << (kMaxPrefix - prefix);
}

// "0" to "32" and nothing else: no sign, no blank, no leading zeros beyond a single digit.
bool parsePrefix(const std::string& text, int& prefix) {
    if (text.empty() || text.size() > 2)
        return false;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    }
    if (text.size() == 2 && text[0] == '0')
        return false;
    // At most two digits remain, so stoi cannot throw; 33 to 99 convert and fail the range check.
    prefix = std::stoi(text);
    return prefix <= kMaxPrefix;
}

}  // namespace

bool parseDottedIPv4(const std::string& text, std::uint32_t& address) {
    in_addr parsed{};
    // inet_pton takes exactly four decimal parts (unlike inet_aton, which reads "10" or "0x0a").
    if (::inet_pton(AF_INET, text.c_str(), &parsed) != 1)
        return false;
    address = ntohl(parsed.s_addr);
    return true;
}

NetworkAllowList::Problem NetworkAllowList::parse(const std::string& text, Network& network) {
    const auto slash = text.find('/');
    std::uint32_t address = 0;
    if (!parseDottedIPv4(text.substr(0, slash), address))
        return Problem::notAnAddress;
    int prefix = kMaxPrefix;
    if (slash != std::string::npos && !parsePrefix(text.substr(slash + 1), prefix))
        return Problem::badPrefix;
    // Reached only when both parts parsed, so a refused text leaves network untouched.
    network.mask = maskOf(prefix);
    network.address = address & network.mask;
    return Problem::none;
}

NetworkAllowList::Problem NetworkAllowList::add(const std::string& text) {
    Network network;
    const Problem problem = parse(text, network);
    if (problem == Problem::none)
        networks.push_back(network);
    return problem;
}

bool NetworkAllowList::allows(std::uint32_t address) const {
    if (networks.empty())
        return true;
    for (const Network& network : networks) {
        if ((address & network.mask) == network.address)
            return true;
    }
    return false;
}

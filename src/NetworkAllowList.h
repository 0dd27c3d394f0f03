// NetworkAllowList is the set of IPv4 networks whose clients the bridge serves. An empty list
// serves everyone; otherwise a client is served when its address lies in any of the networks.
//
// The list owns its networks by value. It is filled while the command line is read and only read
// afterwards. Thread-safety: concurrent allows() calls are safe; add() must not run beside them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class NetworkAllowList {
  public:
    // Why text cannot be an entry of the list.
    enum class Problem { none, notAnAddress, badPrefix };

    struct Network {
        std::uint32_t address = 0;  // host byte order, host bits cleared
        std::uint32_t mask = 0;     // host byte order
    };

    // Reads "a.b.c.d" (one host, /32) or "a.b.c.d/n" with n from 0 to 32. Host bits below the
    // prefix are cleared, so 10.1.2.3/8 is the network 10.0.0.0/8.
    static Problem parse(const std::string& text, Network& network);

    // Reads text as parse does and adds its network.
    // Returns: what was wrong with text, or Problem::none once the network is added.
    Problem add(const std::string& text);

    // address in host byte order.
    bool allows(std::uint32_t address) const;
    bool empty() const { return networks.empty(); }
    std::size_t size() const { return networks.size(); }

  private:
    std::vector<Network> networks;
};

// Reads strictly dotted-decimal IPv4 "a.b.c.d" into host byte order; false for anything else.
bool parseDottedIPv4(const std::string& text, std::uint32_t& address);

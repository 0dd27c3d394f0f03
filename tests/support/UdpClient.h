// A small IPbus 2.0 client over UDP for the end-to-end tests: a socket of its own, bound to a
// chosen loopback address, that sends one datagram and receives one with a time-out; and the
// control, status and resend packets it sends, in either byte order. Its packets are built with
// the header words of IpbusHeaders, which the bridge does not use, so a mistake cannot hide on
// both sides of a test.
//
// A UdpClient owns its socket and closes it when destroyed. Not thread-safe: one thread uses it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "TestSupport.h"

namespace testsupport {

// The order of a packet's words on the wire: the host's own (as uHAL writes control packets),
// or the other one (as status and resend packets usually come, big-endian).
enum class ByteOrder { host, swapped };

// words as bytes on the wire in order, and back; bytes that are not whole words give nothing.
std::string wireBytes(const Words& words, ByteOrder order = ByteOrder::host);
std::optional<Words> wordsOf(const std::string& bytes, ByteOrder order = ByteOrder::host);

// A control packet with packet ID id: its header, then the transactions' words.
Words controlPacket(std::uint16_t id, const Words& transactions);
// The status request: its header and 15 zero words.
Words statusPacket();
// A request to send the reply to control packet id again.
Words resendPacket(std::uint16_t id);

// Transactions: a read of count registers from address, a write of data from address, and a
// read-modify-write sum, which answers the value before.
Words readTransaction(std::uint32_t address, std::uint32_t count = 1);
Words writeTransaction(std::uint32_t address, const Words& data);
Words addTransaction(std::uint32_t address, std::uint32_t addend);

// The reply a target gives to controlPacket(id, readTransaction(address, values.size())) whose
// registers hold values.
Words readReply(std::uint16_t id, const Words& values);

class UdpClient {
  public:
    // Binds to from (a loopback address) on a port that the kernel chooses.
    // Throws: std::runtime_error when it cannot.
    explicit UdpClient(const std::string& from = "127.0.0.1");
    ~UdpClient();
    UdpClient(const UdpClient&) = delete;
    UdpClient& operator=(const UdpClient&) = delete;

    int localPort() const { return localPort_; }

    // Sends one datagram to to:port.
    bool sendBytes(int port, const std::string& bytes, const std::string& to = "127.0.0.1");
    bool send(int port, const Words& words, ByteOrder order = ByteOrder::host,
              const std::string& to = "127.0.0.1");
    // The next datagram that arrives within timeout; nothing when none does.
    std::optional<std::string> receiveBytes(milliseconds timeout);
    // The same, read as words in order; nothing when it is not whole words either.
    std::optional<Words> receive(milliseconds timeout, ByteOrder order = ByteOrder::host);
    // Sends request and returns the next datagram received within timeout.
    std::optional<Words> exchange(int port, const Words& request,
                                  milliseconds timeout = milliseconds(5000),
                                  ByteOrder order = ByteOrder::host);

  private:
    int fd_ = -1;
    int localPort_ = 0;
};

}  // namespace testsupport

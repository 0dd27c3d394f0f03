/*
 * Builds random IPbus request packets and checks the replies against them. makeRequests() gives
 * each packet a builder that adds reads and writes while both the request and its expected reply
 * stay within the drawn size. The random generator and the transaction id run on across the
 * packets of one call, so a seed reproduces the same sequence. Checking needs no stored
 * expectations: it walks request and reply side by side and derives each reply header and length
 * from the request header.
 */
#include "IpbusWorkload.h"

#include <algorithm>
#include <random>

namespace mbxbench {
namespace {

constexpr std::uint32_t kMaxTransactionWords = 255;
constexpr std::uint32_t kMaxWriteWords = 8;
// The low four bits of a transaction header: 0xf in a request, 0 in a reply that succeeded.
constexpr std::uint32_t kInfoMask = 0xf;

// For the header 0x2001080f this gives type 0, and wordsOf() gives 8.
std::uint32_t typeOf(std::uint32_t header) {
    return (header >> 4) & 0xf;
}

std::uint32_t wordsOf(std::uint32_t header) {
    return (header >> 8) & 0xff;
}

bool isRead(std::uint32_t type) {
    return type == 0 || type == 2 || type == 6;
}

bool isWrite(std::uint32_t type) {
    return type == 1 || type == 3;
}

// Words after a request transaction's header, by the IPbus 2.0 transaction types.
std::size_t requestBodyWords(std::uint32_t header) {
    const std::uint32_t type = typeOf(header);
    if (type == 4)
        return 3;
    if (type == 5)
        return 2;
    // The 1 is the address; a write's data follows it, so a write of 3 words has a body of 4.
    return 1 + (isWrite(type) ? wordsOf(header) : 0);
}

// Words after a reply transaction's header.
std::size_t replyBodyWords(std::uint32_t header) {
    const std::uint32_t type = typeOf(header);
    if (type == 4 || type == 5)
        return 1;
    return isRead(type) ? wordsOf(header) : 0;
}

// Appends transactions to one packet until neither the request nor the reply has room for more.
class PacketBuilder {
  public:
    PacketBuilder(std::mt19937_64& random, std::uint32_t packetWords, std::uint32_t& nextId)
        : random_(random), limit_(packetWords), nextId_(nextId) {
        payload_.push_back(IpbusWorkload::kPacketHeader);
    }

    Request build() {
        // Ends because every transaction takes at least two words of both rooms.
        while (addTransaction()) {
        }
        return makeRequest(payload_, replyWords_);
    }

  private:
    std::uint32_t pick(std::uint32_t low, std::uint32_t high) {
        return std::uniform_int_distribution<std::uint32_t>(low, high)(random_);
    }

    bool addTransaction() {
        // Neither subtraction can wrap: both sizes start at 1, and each transaction added is cut
        // to fit the limit.
        const std::size_t requestRoom = limit_ - payload_.size();
        const std::size_t replyRoom = limit_ - replyWords_;
        // Two words are the least a read needs: header and address in the request, header and one
        // value in the reply.
        if (requestRoom < 2 || replyRoom < 2)
            return false;
        const std::uint32_t dice = pick(0, 99);
        // About a tenth of the draws are writes. Without room for a data word the draw falls
        // through to the reads: dice 5 with a request room of 2 and a reply room of 10 becomes a
        // block read of 2 to 9 words.
        if (dice < 10 && requestRoom >= 3) {
            addWrite(pick(1, static_cast<std::uint32_t>(
                                 std::min<std::size_t>(kMaxWriteWords, requestRoom - 2))));
        } else if (dice < 40 && replyRoom >= 3) {
            addRead(pick(2, static_cast<std::uint32_t>(
                                std::min<std::size_t>(kMaxTransactionWords, replyRoom - 1))));
        } else {
            addRead(1);
        }
        return true;
    }

    void addHeader(std::uint32_t words, std::uint32_t type) {
        payload_.push_back(IpbusWorkload::transactionHeader(nextId_, words, type));
        // Ids are 12 bits wide, so 0xfff is followed by 0.
        nextId_ = (nextId_ + 1) & 0xfff;
        // The upper bound keeps the whole block below the limit: 8 words start at 0xff8 at the
        // latest and end at 0xfff.
        payload_.push_back(pick(0, IpbusWorkload::kAddressLimit - words));
    }

    void addRead(std::uint32_t words) {
        addHeader(words, IpbusWorkload::kRead);
        replyWords_ += 1 + words;
    }

    void addWrite(std::uint32_t words) {
        addHeader(words, IpbusWorkload::kWrite);
        for (std::uint32_t i = 0; i < words; ++i)
            payload_.push_back(pick(0, 0xffffffff));
        replyWords_ += 1;
    }

    std::mt19937_64& random_;
    const std::size_t limit_;
    std::uint32_t& nextId_;
    std::vector<std::uint32_t> payload_;
    std::size_t replyWords_ = 1;  // the packet header comes back
};

std::string describeHeader(std::size_t index, std::uint32_t expected, std::uint32_t got) {
    const std::string which = "transaction " + std::to_string(index);
    // Equal apart from the info code means the target answered this transaction but reported an
    // error: 0x20010104 against 0x20010100 is info code 4.
    if ((got | kInfoMask) == (expected | kInfoMask)) {
        return which + " failed with info code " + std::to_string(got & kInfoMask) +
               " (reply header " + hexWord(got) + ")";
    }
    return which + " reply header is " + hexWord(got) + ", expected " + hexWord(expected);
}

}  // namespace

std::uint32_t IpbusWorkload::transactionHeader(std::uint32_t id, std::uint32_t words,
                                               std::uint32_t type) {
    return IpbusHeaders::transactionHeader(id, words, type);
}

bool IpbusWorkload::isPacketHeader(std::uint32_t word) {
    return IpbusHeaders::isPacketHeader(word);
}

std::vector<Request> IpbusWorkload::makeRequests(std::uint64_t seed, std::size_t count) const {
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<std::uint32_t> size(words_.min, words_.max);
    std::uint32_t nextId = 0;
    std::vector<Request> requests;
    requests.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        requests.push_back(PacketBuilder(random, size(random), nextId).build());
    return requests;
}

std::string IpbusWorkload::check(const Request& request, const std::uint32_t* reply,
                                 std::size_t replyWords) const {
    std::string problem = checkAnswer(request, reply, replyWords);
    // The echo comparison runs only after a failure, so it adds a hint and never turns a good
    // reply into a bad one.
    if (!problem.empty() && checkEcho(request, reply, replyWords).empty())
        problem += " (the target seems to speak --mode echo)";
    return problem;
}

std::string IpbusWorkload::checkAnswer(const Request& request, const std::uint32_t* reply,
                                       std::size_t replyWords) {
    const std::uint32_t* sent = request.payload();
    if (replyWords == 0)
        return "reply is empty, expected " + std::to_string(request.replyWords) + " words";
    if (reply[0] != sent[0])
        return "reply packet header is " + hexWord(reply[0]) + ", expected " + hexWord(sent[0]);
    // The two positions advance separately: a read of 4 words moves in from 1 to 3 and out from 1
    // to 6.
    std::size_t in = 1;
    std::size_t out = 1;
    for (std::size_t index = 0; in < request.payloadWords(); ++index) {
        if (out >= replyWords)
            return "reply ends before transaction " + std::to_string(index);
        const std::uint32_t header = sent[in];
        const std::uint32_t expected = header & ~kInfoMask;
        if (reply[out] != expected)
            return describeHeader(index, expected, reply[out]);
        in += 1 + requestBodyWords(header);
        out += 1 + replyBodyWords(header);
    }
    // Also catches a reply cut off inside its last transaction, where out has moved past the end.
    if (out != replyWords) {
        return "reply has " + std::to_string(replyWords) + " words, expected " +
               std::to_string(out);
    }
    return "";
}

}  // namespace mbxbench

// Reply decoding fed arbitrary reply pages: the firmware's reply header is not trusted. The fuzz
// input is the page as the bridge reads it (kReplyReadWords words, header first; a short input
// is zero-filled, as a page of zeros would read). The decoded reply must hold exactly K words,
// K being the sum of the header's halves, made of the words read after the header and then zero
// words; its frame must carry a count of 4 * K bytes followed by those words. The page's room for
// reply words comes from the input's length: no word beyond it may come from the page.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Framing.h"
#include "Mailbox.h"

namespace {

using Words = std::vector<std::uint32_t>;

[[noreturn]] void fail(const char* what, std::size_t a, std::size_t b) {
    std::fprintf(stderr, "reply decoding: %s (%zu, %zu)\n", what, a, b);
    std::abort();
}

Words pageFrom(const std::uint8_t* data, std::size_t size) {
    Words page(Mailbox::kReplyReadWords, 0);
    std::memcpy(page.data(), data, std::min(size, 4 * page.size()));
    return page;
}

std::uint32_t countOf(const std::string& frame) {
    return (std::uint32_t{static_cast<std::uint8_t>(frame[0])} << 24) |
           (std::uint32_t{static_cast<std::uint8_t>(frame[1])} << 16) |
           (std::uint32_t{static_cast<std::uint8_t>(frame[2])} << 8) |
           std::uint32_t{static_cast<std::uint8_t>(frame[3])};
}

void checkReply(const Words& page, std::uint32_t room, const Words& reply) {
    // The longest reply a header can describe: both halves at their largest.
    static const Words zeros(2 * 0xFFFF, 0);
    const std::size_t length = (page[0] & 0xFFFFu) + (page[0] >> 16);
    if (reply.size() != length)
        fail("reply length is not the sum of the header's halves", reply.size(), length);
    const std::size_t fromPage = std::min({length, page.size() - 1, std::size_t{room}});
    if (fromPage != 0 && std::memcmp(reply.data(), page.data() + 1, 4 * fromPage) != 0)
        fail("reply words differ from the page", 0, fromPage);
    if (length > fromPage &&
        std::memcmp(reply.data() + fromPage, zeros.data(), 4 * (length - fromPage)) != 0)
        fail("words past the page read or past its room are not zero", fromPage, length);
}

void checkFrame(const Words& reply, const std::string& frame) {
    if (frame.size() != 4 + 4 * reply.size())
        fail("frame size", frame.size(), reply.size());
    if (countOf(frame) != 4 * reply.size())
        fail("frame count", countOf(frame), reply.size());
    if (!reply.empty() && std::memcmp(frame.data() + 4, reply.data(), 4 * reply.size()) != 0)
        fail("frame payload differs from the reply", 0, reply.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Words page = pageFrom(data, size);
    // Rooms from none to more than the words read, the page sizes a firmware may show.
    const auto room = static_cast<std::uint32_t>(size % (Mailbox::kReplyReadWords + 64));
    // The page is read into a frame kept from one reply to the next, as a connection keeps it,
    // and turned into the reply's frame where it stands.
    static std::string frame;
    frame.assign(reinterpret_cast<const char*>(page.data()), 4 * page.size());
    Mailbox::takeReplyFrame(frame, room);
    Words reply((frame.size() - 4) / 4);
    if (!reply.empty())
        std::memcpy(reply.data(), frame.data() + 4, 4 * reply.size());
    checkReply(page, room, reply);
    checkFrame(reply, frame);
    return 0;
}

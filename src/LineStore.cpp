/*
 * Keeps the text of two streams in one ring of bytes, each entry behind a two-word header, so that
 * it comes out in the order it went in. Text that does not fit is only counted, and a header of
 * size 0 marks where the stream's loss began; take turns that mark into a drop note. Nothing here
 * takes a lock, so calls on one store must not overlap.
 */
#include "LineStore.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// The header's first word: the text's size, with the stream in its top bit.
constexpr std::uint32_t kErrorStreamBit = 0x80000000u;

// Writes the drop note for lines into out (at least 64 bytes); returns its length.
std::size_t formatDropNote(std::uint64_t lines, char* out, std::size_t outSize) {
    const int length = std::snprintf(out, outSize, "Output fell behind: %" PRIu64 " %s dropped\n",
                                     lines, lines == 1 ? "line was" : "lines were");
    // snprintf returns the length it wanted, so a note cut short is counted as the bytes really
    // written.
    return length > 0 ? std::min(static_cast<std::size_t>(length), outSize - 1) : 0;
}

}  // namespace

std::string LineStore::dropNote(std::uint64_t lines) {
    char note[64];
    return std::string(note, formatDropNote(lines, note, sizeof note));
}

// The result covers an entry's header as well as its text. Room for one mark per unmarked stream
// is held back, so a drop can always be marked. With 100 bytes free, lastRoom 50, an 8-byte header
// and no marks, 100 - 66 leaves 34.
std::size_t LineStore::roomForText(bool last) const {
    std::size_t reserved = last ? 0 : lastRoom;
    for (const bool mark : marked)
        reserved += mark ? 0 : kOverhead;
    const std::size_t free = room - used;
    // Entries added as last may have used up the reserve, and the unsigned difference would then
    // wrap.
    return free > reserved ? free - reserved : 0;
}

bool LineStore::add(Stream stream, const char* text, std::size_t size, std::uint32_t lines) {
    return keep(stream, text, size, lines, false);
}

bool LineStore::addLast(Stream stream, const char* text, std::size_t size, std::uint32_t lines) {
    return keep(stream, text, size, lines, true);
}

bool LineStore::keep(Stream stream, const char* text, std::size_t size, std::uint32_t lines,
                     bool last) {
    // Stored empty text would read back as a drop mark.
    if (size == 0)
        return true;
    const int s = index(stream);
    if (size >= kErrorStreamBit || kOverhead + size > roomForText(last)) {
        dropped[s] += lines;
        // Later drops join the mark already in the ring, until take removes it.
        if (!marked[s]) {
            push(Header{0, 0, stream}, nullptr);
            marked[s] = true;
        }
        return false;
    }
    push(Header{static_cast<std::uint32_t>(size), lines, stream}, text);
    return true;
}

void LineStore::push(const Header& header, const char* text) {
    std::uint32_t words[2] = {header.size, header.lines};
    if (header.stream == Stream::error)
        words[0] |= kErrorStreamBit;
    copyIn(used, words, sizeof words);
    if (header.size != 0)
        copyIn(used + kOverhead, text, header.size);
    used += kOverhead + header.size;
}

LineStore::Header LineStore::peek() const {
    std::uint32_t words[2];
    copyOut(0, words, sizeof words);
    Header header;
    header.size = words[0] & ~kErrorStreamBit;
    header.lines = words[1];
    header.stream = (words[0] & kErrorStreamBit) != 0 ? Stream::error : Stream::out;
    return header;
}

// Removes the whole first entry, text included, and wraps head: in a ring of 100, head 90 and an
// entry of 20 bytes give 10.
void LineStore::popHeader() {
    const Header header = peek();
    const std::size_t size = kOverhead + header.size;
    head = (head + size) % room;
    used -= size;
    taken = 0;
}

// Joins whole entries of one stream while they fit. Only an entry that starts the chunk may be
// split, with taken remembering how far it got: for outSize 100, a text of 250 bytes goes out as
// 100, 100 and 50.
LineStore::Chunk LineStore::take(char* out, std::size_t outSize) {
    Chunk chunk;
    while (used > 0) {
        const Header header = peek();
        if (header.size == 0) {
            // A mark goes out alone, once everything kept before it is out.
            if (chunk.size > 0)
                break;
            popHeader();
            const int s = index(header.stream);
            chunk.stream = header.stream;
            chunk.size = formatDropNote(dropped[s], out, outSize);
            dropped[s] = 0;
            marked[s] = false;
            return chunk;
        }
        if (chunk.size > 0 && header.stream != chunk.stream)
            break;
        const std::size_t left = header.size - taken;
        const std::size_t space = outSize - chunk.size;
        if (chunk.size > 0 && left > space)
            break;
        const std::size_t part = std::min(left, space);
        copyOut(kOverhead + taken, out + chunk.size, part);
        chunk.stream = header.stream;
        chunk.size += part;
        if (part < left) {
            taken += part;
            break;
        }
        popHeader();
    }
    return chunk;
}

// Counts the lines lost: those dropped and those still kept, with a partly taken entry counted in
// full.
std::uint64_t LineStore::clear() {
    std::uint64_t lines = dropped[0] + dropped[1];
    while (used > 0) {
        lines += peek().lines;
        popHeader();
    }
    head = 0;
    for (int s = 0; s < kStreams; ++s) {
        dropped[s] = 0;
        marked[s] = false;
    }
    return lines;
}

// Splits the copy at the ring's end: with room 100 and a start at 95, 8 bytes go as 5 there and 3
// at the front. Without a wrap the second copy is of 0 bytes.
void LineStore::copyIn(std::size_t offset, const void* from, std::size_t size) {
    const std::size_t at = (head + offset) % room;
    const std::size_t first = std::min(size, room - at);
    std::memcpy(bytes + at, from, first);
    std::memcpy(bytes, static_cast<const char*>(from) + first, size - first);
}

void LineStore::copyOut(std::size_t offset, void* to, std::size_t size) const {
    const std::size_t at = (head + offset) % room;
    const std::size_t first = std::min(size, room - at);
    std::memcpy(to, bytes + at, first);
    std::memcpy(static_cast<char*>(to) + first, bytes, size - first);
}

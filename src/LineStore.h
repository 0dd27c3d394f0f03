// LineStore keeps the lines handed to one output sink until the writer takes them: a bounded ring
// of bytes in storage that its owner provides, each piece of text with the stream it goes to
// (standard output or standard error, which share one store when they lead to the same file).
// Text is kept whole or not at all, in the order it was added; what does not fit is dropped and
// counted per stream, with a mark where it would have been. The writer turns the mark into
// "Output fell behind: <n> lines were dropped" on that stream, once the lines kept before it are
// out, with every line dropped until then in its count. Room for the last piece of the output can
// be kept aside, so that it goes out (after the note of what was dropped) however full the store.
//
// Pure bookkeeping: no system call, no allocation. The store has a constexpr constructor and no
// destructor of its own, so that one in static storage is there for as long as the process runs.
// Thread-safety: none; the owner serialises every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class LineStore {
  public:
    enum class Stream : std::uint8_t { out = 0, error = 1 };
    static constexpr int kStreams = 2;

    // Bytes that a piece of text costs in the store besides its own.
    static constexpr std::size_t kOverhead = 8;

    // A store in capacity bytes at storage, which must outlive it, of which keptForLast bytes are
    // kept for the last piece.
    // Requires: capacity >= 4 * kOverhead + keptForLast.
    constexpr LineStore(char* storage, std::size_t capacity, std::size_t keptForLast = 0)
        : bytes(storage), room(capacity), lastRoom(keptForLast) {}

    // Keeps text (lines lines, each ending in a newline) for stream, whole, or drops it and counts
    // its lines. Returns: false when it was dropped.
    bool add(Stream stream, const char* text, std::size_t size, std::uint32_t lines = 1);
    // As add, for the last piece of the output, which may take the room kept for it.
    bool addLast(Stream stream, const char* text, std::size_t size, std::uint32_t lines = 1);

    // What take moved into the caller's buffer: size bytes for stream (0: nothing was kept).
    struct Chunk {
        Stream stream = Stream::out;
        std::size_t size = 0;
    };
    // Moves the next bytes to write into out, at most outSize of them: kept text of one stream in
    // order, whole lines unless the first alone is longer than outSize; or a drop note alone,
    // counting the lines dropped on its stream so far.
    // Requires: outSize >= 64.
    Chunk take(char* out, std::size_t outSize);

    // Drops everything kept, and the drop counts not yet noted. Returns: the lines dropped.
    std::uint64_t clear();

    bool empty() const { return used == 0; }
    // Bytes in use, the overhead of each piece included.
    std::size_t bytesUsed() const { return used; }
    std::size_t capacity() const { return room; }
    // Lines dropped on stream and not yet taken in a note.
    std::uint64_t droppedLines(Stream stream) const { return dropped[index(stream)]; }

    // "Output fell behind: <n> lines were dropped" with its newline.
    static std::string dropNote(std::uint64_t lines);

  private:
    struct Header {
        std::uint32_t size = 0;   // bytes of text after the header; 0 for a mark
        std::uint32_t lines = 0;  // lines of the text; 0 for a mark
        Stream stream = Stream::out;
    };

    static constexpr int index(Stream stream) { return static_cast<int>(stream); }
    // Free bytes that text may take: a mark for each stream without one must always fit, and
    // only the last piece may take the room kept for it.
    std::size_t roomForText(bool last) const;
    bool keep(Stream stream, const char* text, std::size_t size, std::uint32_t lines, bool last);
    void push(const Header& header, const char* text);
    Header peek() const;
    void popHeader();
    // Copies between the ring and a flat buffer, at offset bytes after the ring's head.
    void copyIn(std::size_t offset, const void* from, std::size_t size);
    void copyOut(std::size_t offset, void* to, std::size_t size) const;

    char* bytes;
    std::size_t room;
    std::size_t lastRoom;
    std::size_t head = 0;  // where the oldest piece's header begins
    std::size_t used = 0;
    // Bytes of the oldest piece's text already taken.
    std::size_t taken = 0;
    std::uint64_t dropped[kStreams] = {0, 0};
    bool marked[kStreams] = {false, false};
};

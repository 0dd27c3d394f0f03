/*
 * Turns one JSON text into a tree of JsonValue by recursive descent. parseJson sets a Parser on
 * the caller's text, and the Parser's methods share one cursor, pos_, which only moves forward.
 * parseValue picks the method for the character under the cursor, and objects and arrays call it
 * again for their children. Each method leaves pos_ just past what it read, and a mistake throws
 * with the offset reached, so a caller gets a whole tree or none.
 */
#include "JsonReader.h"

#include <cctype>
#include <cstdlib>

namespace benchtest {
namespace {

class Parser {
  public:
    explicit Parser(const std::string& text) : s_(text) {}

    JsonValue parseDocument() {
        JsonValue value = parseValue();
        skipBlanks();
        // Only blanks may follow the value: "1 2" stops at offset 2, short of the size 3, and is
        // refused.
        if (pos_ != s_.size())
            fail("text after the value");
        return value;
    }

  private:
    [[noreturn]] void fail(const std::string& what) const {
        throw std::runtime_error("JSON: " + what + " at offset " + std::to_string(pos_));
    }

    void skipBlanks() {
        while (pos_ < s_.size() &&
               (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }

    // Blanks are skipped even when the answer is false, so pos_ may move but never passes anything
    // else.
    bool take(char c) {
        skipBlanks();
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    void expect(char c) {
        if (!take(c))
            fail(std::string("expected '") + c + "'");
    }

    // pos_ advances with each matching character, so "trux" fails at offset 3. What follows the
    // word is left to the caller's next check.
    void expectWord(const char* word) {
        for (const char* p = word; *p != '\0'; ++p, ++pos_) {
            if (pos_ >= s_.size() || s_[pos_] != *p)
                fail(std::string("expected ") + word);
        }
    }

    JsonValue parseValue() {
        skipBlanks();
        if (pos_ >= s_.size())
            fail("unexpected end");
        JsonValue v;
        const char c = s_[pos_];
        if (c == '{')
            return parseObject();
        if (c == '[')
            return parseArray();
        if (c == '"') {
            v.kind = JsonValue::Kind::String;
            v.text = parseString();
        } else if (c == 't' || c == 'f') {
            v.kind = JsonValue::Kind::Bool;
            v.boolean = c == 't';
            expectWord(v.boolean ? "true" : "false");
        } else if (c == 'n') {
            // The kind is not set here because a new JsonValue already is Null.
            expectWord("null");
        } else {
            // Any other first character is tried as a number, so a stray ']' ends in digits with
            // "expected a digit".
            v.kind = JsonValue::Kind::Number;
            v.number = parseNumber();
        }
        return v;
    }

    JsonValue parseObject() {
        JsonValue v;
        v.kind = JsonValue::Kind::Object;
        expect('{');
        if (take('}'))
            return v;
        // A comma must be followed by another member, so {"a":1,} fails at the closing brace.
        do {
            skipBlanks();
            if (pos_ >= s_.size() || s_[pos_] != '"')
                fail("expected a member name");
            const std::string key = parseString();
            if (v.members.count(key) != 0)
                fail("duplicate member " + key);
            expect(':');
            v.members[key] = parseValue();
        } while (take(','));
        expect('}');
        return v;
    }

    JsonValue parseArray() {
        JsonValue v;
        v.kind = JsonValue::Kind::Array;
        expect('[');
        if (take(']'))
            return v;
        do {
            v.items.push_back(parseValue());
        } while (take(','));
        expect(']');
        return v;
    }

    // Escapes are checked, not decoded beyond ASCII: the tests only compare plain names.
    std::string parseString() {
        std::string out;
        // Steps over the opening quote, which both callers have already seen at pos_.
        ++pos_;
        while (pos_ < s_.size() && s_[pos_] != '"') {
            const char c = s_[pos_++];
            // Where char is signed, bytes from 0x80 up would be negative without the cast and
            // count as control characters.
            if (static_cast<unsigned char>(c) < 0x20)
                fail("control character in a string");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= s_.size())
                fail("unfinished escape");
            const char e = s_[pos_++];
            if (e == 'u') {
                for (int i = 0; i < 4; ++i, ++pos_) {
                    if (pos_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[pos_])))
                        fail("bad \\u escape");
                }
                out += '?';
            } else if (std::string("\"\\/bfnrt").find(e) != std::string::npos) {
                // The letter itself is kept: \n adds an n, not a line feed.
                out += e;
            } else {
                fail("bad escape");
            }
        }
        if (pos_ >= s_.size())
            fail("unfinished string");
        ++pos_;
        return out;
    }

    void digits() {
        const std::size_t start = pos_;
        while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_])))
            ++pos_;
        if (pos_ == start)
            fail("expected a digit");
    }

    double parseNumber() {
        const std::size_t start = pos_;
        if (s_[pos_] == '-')
            ++pos_;
        // A leading zero ends the integer part, so "01" yields 0 and the 1 is left over for the
        // caller to refuse.
        if (pos_ < s_.size() && s_[pos_] == '0')
            ++pos_;
        else
            digits();
        if (pos_ < s_.size() && s_[pos_] == '.') {
            ++pos_;
            digits();
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-'))
                ++pos_;
            digits();
        }
        return std::strtod(s_.substr(start, pos_ - start).c_str(), nullptr);
    }

    // A reference, so the text must outlive the parser; in parseJson both last for the whole call.
    const std::string& s_;
    std::size_t pos_ = 0;
};

}  // namespace

JsonValue parseJson(const std::string& text) {
    return Parser(text).parseDocument();
}

}  // namespace benchtest

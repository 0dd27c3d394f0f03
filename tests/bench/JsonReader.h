// A strict reader of one JSON text (RFC 8259), so that the tests can check that --json output
// is something a script can parse, and read values out of it.
//
// JsonValue owns its children. Thread-safety: values are plain data; parseJson has no state.
#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace benchtest {

struct JsonValue {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<JsonValue> items;
    std::map<std::string, JsonValue> members;

    bool has(const std::string& key) const { return members.count(key) != 0; }
    // Throws: std::out_of_range when the member is missing.
    const JsonValue& operator[](const std::string& key) const { return members.at(key); }
};

// Parses text, which must hold exactly one JSON value (blanks around it allowed).
// Throws: std::runtime_error naming the offset of the first mistake.
JsonValue parseJson(const std::string& text);

}  // namespace benchtest

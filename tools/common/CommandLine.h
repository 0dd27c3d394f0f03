// CommandLine is a tool's option parser, CLI11's App set up the way mailbox-sim and mailbox-bench
// read their options; it also writes the tool's --help text from the options it knows.
//
// Every option is "--name value" or "--name=value". Each value given goes, in order, to the
// tool's own setter, which checks it and words its own errors, so the last value wins. Flags take
// no value. The tool words the structural mistakes (ArgumentError) too. Owns its App (CLI11 stays
// out of the tools' own sources); not copied. Thread-safety: none; one thread builds, parses and
// drops it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace CLI {
class App;
}

// An argument that does not fit the command line's structure; what() names it.
class ArgumentError : public std::invalid_argument {
  public:
    enum class Kind {
        kNotAnOption,    // a word without a leading '-', where an option belongs
        kUnknownOption,  // starts with '-' but names no option
        kFlagWithValue,  // "--flag=value"
        kMissingValue,   // "--name" last, or "--name="
    };

    ArgumentError(Kind kind, std::string argument);

    Kind kind() const { return kind_; }
    // The argument as given, e.g. "--json=yes".
    const std::string& argument() const { return argument_; }
    // The option it names, the part before any '=', e.g. "--json".
    std::string option() const;

  private:
    Kind kind_;
    std::string argument_;
};

class CommandLine {
  public:
    using Setter = std::function<void(const std::string& value)>;

    // usage: the first lines of the help text ("Usage: ..."); description: what the program
    // does; footer: the text after the options; column: where option descriptions start.
    CommandLine(std::string usage, const std::string& description, const std::string& footer,
                std::size_t column);
    ~CommandLine();
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;

    // The options added from now on are listed under this heading in the help text.
    void group(const std::string& heading);
    // An option with a value, e.g. value("--pages", "<n>", ..., "pages, page 0 included").
    // Requires: name is a long option ("--name").
    void value(const std::string& name, const std::string& placeholder, Setter set,
               const std::string& help);
    // A flag; names is CLI11's list, e.g. "-h,--help".
    void flag(const std::string& names, bool& target, const std::string& help);

    // args excludes the program name. Runs the setters.
    // Throws: ArgumentError for an argument that names no option, a flag given a value or an
    // option without its value (before any setter runs); whatever a setter throws.
    void parse(const std::vector<std::string>& args);

    // Whether the option was given at least once; name as in value() or one of flag()'s names.
    bool given(const std::string& name) const;

    std::string help() const;

  private:
    void checkStructure(const std::vector<std::string>& args) const;

    std::unique_ptr<CLI::App> app_;
    std::string group_;
    std::set<std::string> valueNames_;
    std::set<std::string> flagNames_;
};

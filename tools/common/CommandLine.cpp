#include "CommandLine.h"

// All of CLI11: the App's inline members need the configuration and formatting code.
#include <CLI/CLI.hpp>

#include <memory>
#include <sstream>
#include <utility>

namespace {

// The tools' help layout: their own usage lines first, then what the program does, the options
// by group, and the footer. CLI11's default puts the description first and invents a usage line.
class ToolHelpFormatter : public CLI::Formatter {
  public:
    explicit ToolHelpFormatter(std::string usage) : usage_(std::move(usage)) {}

    std::string make_help(const CLI::App* app, std::string,
                          CLI::AppFormatMode mode) const override {
        return usage_ + "\n\n" + app->get_description() + "\n\n" + make_groups(app, mode) + "\n" +
               app->get_footer();
    }

    // Without CLI11's blank line before each heading: make_groups already separates them.
    std::string make_group(std::string heading, bool positional,
                           std::vector<const CLI::Option*> options) const override {
        std::string out = heading + ":\n";
        for (const CLI::Option* option : options)
            out += make_option(option, positional);
        return out;
    }

  private:
    std::string usage_;
};

std::vector<std::string> splitNames(const std::string& names) {
    std::vector<std::string> out;
    std::istringstream in(names);
    for (std::string name; std::getline(in, name, ',');)
        out.push_back(name);
    return out;
}

}  // namespace

ArgumentError::ArgumentError(Kind kind, std::string argument)
    : std::invalid_argument("bad argument '" + argument + "'"),
      kind_(kind),
      argument_(std::move(argument)) {}

std::string ArgumentError::option() const {
    return argument_.substr(0, argument_.find('='));
}

CommandLine::CommandLine(std::string usage, const std::string& description,
                         const std::string& footer, std::size_t column)
    : app_(std::make_unique<CLI::App>(description)) {
    // --help is an ordinary flag of the tool's: the tool decides what it prints, and when.
    app_->set_help_flag();
    auto formatter = std::make_shared<ToolHelpFormatter>(std::move(usage));
    formatter->column_width(column);
    app_->formatter(formatter);
    app_->footer(footer);
}

CommandLine::~CommandLine() = default;

void CommandLine::group(const std::string& heading) {
    group_ = heading;
}

void CommandLine::value(const std::string& name, const std::string& placeholder, Setter set,
                        const std::string& help) {
    const auto takeAll = [set = std::move(set)](const CLI::results_t& values) {
        for (const std::string& value : values)
            set(value);
        return true;
    };
    app_->add_option(name, takeAll, help)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->type_name(placeholder)
        ->group(group_);
    valueNames_.insert(name);
}

void CommandLine::flag(const std::string& names, bool& target, const std::string& help) {
    app_->add_flag(names, target, help)->group(group_);
    for (const std::string& name : splitNames(names))
        flagNames_.insert(name);
}

// Mistakes CLI11 would let through or word differently: it sets a flag from "--flag=value",
// reads "--name=" as "--name" followed by the next argument, treats "--" as the start of
// positional arguments and passes unknown words on. Values are consumed as CLI11 does: the
// argument after "--name" is its value, whatever it looks like.
void CommandLine::checkStructure(const std::vector<std::string>& args) const {
    using Kind = ArgumentError::Kind;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const std::size_t equals = arg.find('=');
        const bool inlineValue = equals != std::string::npos;
        const std::string name = arg.substr(0, equals);
        if (flagNames_.count(name) != 0) {
            if (inlineValue)
                throw ArgumentError(Kind::kFlagWithValue, arg);
            continue;
        }
        if (valueNames_.count(name) == 0) {
            throw ArgumentError(arg.rfind('-', 0) == 0 ? Kind::kUnknownOption : Kind::kNotAnOption,
                                arg);
        }
        if (inlineValue ? equals + 1 == arg.size() : i + 1 == args.size())
            throw ArgumentError(Kind::kMissingValue, arg);
        if (!inlineValue)
            ++i;
    }
}

void CommandLine::parse(const std::vector<std::string>& args) {
    checkStructure(args);
    // CLI11 takes the arguments last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app_->parse(reversed);
    } catch (const CLI::ParseError& e) {
        // Not reached for arguments that passed checkStructure; kept one line all the same.
        throw std::invalid_argument(e.what());
    }
}

bool CommandLine::given(const std::string& name) const {
    return app_->count(name) > 0;
}

std::string CommandLine::help() const {
    return app_->help();
}

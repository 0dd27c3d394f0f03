// Each program's manual page documents exactly the options its --help lists. An option added to
// a program without an entry in its page, or an entry left in the page after its option went,
// fails here, so the pages cannot drift from the programs.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using Options = std::set<std::string>;

struct Page {
    std::string (*program)();
    const char* file;  // in the build's man directory
};

const Page kPages[] = {
    {testsupport::bridgePath, "mailbox-bridge.8"},
    {testsupport::simPath, "mailbox-sim.1"},
    {testsupport::benchPath, "mailbox-bench.1"},
};

std::string helpOf(const std::string& program) {
    ChildProcess run({program, "--help"});
    EXPECT_EQ(run.waitExitCode(10s), 0) << run.stderrText();
    return run.stdoutText();
}

std::string pageText(const char* file) {
    std::ifstream in(std::string(MBX_MAN_DIR) + "/" + file);
    EXPECT_TRUE(in) << "no manual page " << file << " in " << MBX_MAN_DIR;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The options that lines of the form "  -x, --xx <value>  what it does" name: a help text's
// option lines are indented a little, its continuation lines far more. The usage lines and the
// prose may mention options too (other programs' among them), so they are not read.
Options optionsInHelp(const std::string& help) {
    static const std::regex optionLine(R"(^ {1,4}(-[^ ,]*(, ?-[^ ,]+)*))");
    static const std::regex name(R"(-{1,2}[A-Za-z][A-Za-z0-9-]*)");
    Options options;
    std::istringstream lines(help);
    std::string line;
    std::smatch match;
    while (std::getline(lines, line)) {
        if (!std::regex_search(line, match, optionLine))
            continue;
        const std::string names = match[1];
        for (std::sregex_iterator it(names.begin(), names.end(), name), end; it != end; ++it)
            options.insert(it->str());
    }
    return options;
}

// The options that the entries under OPTIONS name: the tag line after each .TP, whose dashes
// roff writes as "\-".
Options optionsInPage(const std::string& roff) {
    static const std::regex name(R"((^|[\s"])(-{1,2}[A-Za-z][A-Za-z0-9-]*))");
    Options options;
    std::istringstream lines(roff);
    std::string line;
    bool inOptions = false;
    bool tagLine = false;
    while (std::getline(lines, line)) {
        if (line.rfind(".SH", 0) == 0) {
            inOptions = line == ".SH OPTIONS";
            continue;
        }
        if (!inOptions)
            continue;
        if (tagLine) {
            const std::string text = std::regex_replace(line, std::regex(R"(\\-)"), "-");
            for (std::sregex_iterator it(text.begin(), text.end(), name), end; it != end; ++it)
                options.insert((*it)[2].str());
        }
        tagLine = line == ".TP";
    }
    return options;
}

std::string listOf(const Options& options) {
    std::string text;
    for (const std::string& option : options)
        text += " " + option;
    return text;
}

Options missingFrom(const Options& from, const Options& options) {
    Options missing;
    for (const std::string& option : options) {
        if (from.count(option) == 0)
            missing.insert(option);
    }
    return missing;
}

TEST(ManualPages, EachPageHasAnEntryForEveryOptionOfItsHelpAndNoOther) {
    for (const Page& page : kPages) {
        SCOPED_TRACE(page.file);
        const Options inHelp = optionsInHelp(helpOf(page.program()));
        const Options inPage = optionsInPage(pageText(page.file));
        // A help text or a page that this reading no longer understands would compare empty
        // sets; every program has --help.
        ASSERT_EQ(inHelp.count("--help"), 1u) << "no options read from the help:" << listOf(inHelp);
        ASSERT_EQ(inPage.count("--help"), 1u) << "no options read from the page:" << listOf(inPage);
        EXPECT_EQ(missingFrom(inPage, inHelp), Options())
            << "options in --help without an entry under OPTIONS in " << page.file;
        EXPECT_EQ(missingFrom(inHelp, inPage), Options())
            << "entries under OPTIONS in " << page.file << " for options that --help lacks";
    }
}

// The comparison above, against a help text with one option more and a page with one more: each
// is caught, and the reading takes each program's forms of option lines.
TEST(ManualPages, AnOptionOnOneSideOnlyIsCaught) {
    const std::string help =
        "Usage: prog -p <port> [options]\n"
        "  -p <port>                TCP port\n"
        "  -s <count>               connections from one source address\n"
        "  --max-memory <MiB>       a bound\n"
        "                           -continued prose mentioning -m\n"
        "  -h,--help                show this text\n"
        "  --version                the version\n";
    const std::string roff =
        ".SH SYNOPSIS\n.B \\-z\n.SH OPTIONS\n"
        ".TP\n.BI \\-p \" port\"\nThe port, not \\-q.\n"
        ".TP\n.BR \\-h \", \" \\-\\-help\nHelp.\n"
        ".TP\n.B \\-\\-version\nVersion.\n"
        ".TP\n.BI \\-r \" page\\fR|\\fPexact\"\nGone from the program.\n"
        ".SH FILES\n.TP\n.B \\-y\n";
    EXPECT_EQ(optionsInHelp(help),
              (Options{"-p", "-s", "--max-memory", "-h", "--help", "--version"}));
    EXPECT_EQ(optionsInPage(roff), (Options{"-p", "-h", "--help", "--version", "-r"}));
    EXPECT_EQ(missingFrom(optionsInPage(roff), optionsInHelp(help)),
              (Options{"-s", "--max-memory"}));
    EXPECT_EQ(missingFrom(optionsInHelp(help), optionsInPage(roff)), (Options{"-r"}));
}

}  // namespace

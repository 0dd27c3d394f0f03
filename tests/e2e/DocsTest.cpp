// The README and the pages of docs/ link to one another by relative paths and #anchors. Every
// such link must lead somewhere: to a file of the checkout and, with an anchor, to a heading of
// a Markdown page as GitHub names it. A section renamed or moved without its links, or a page
// renamed, fails here; so does a page of docs/ that the README no longer leads to.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool isFence(const std::string& line, std::string& fence) {
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos)
        return false;
    const char mark = line[start];
    if (mark != '`' && mark != '~')
        return false;
    const std::size_t end = line.find_first_not_of(mark, start);
    const std::size_t length = (end == std::string::npos ? line.size() : end) - start;
    if (length < 3)
        return false;
    fence.assign(length, mark);
    return true;
}

// The text with every fenced code block blanked, line by line (so that line numbers still hold):
// what a code block shows is neither a heading nor a link.
std::string withoutFencedBlocks(const std::string& markdown) {
    std::istringstream lines(markdown);
    std::string out;
    std::string line;
    std::string open;  // the fence of the block we are in, empty outside one
    while (std::getline(lines, line)) {
        std::string fence;
        const bool isFenceLine = isFence(line, fence);
        if (open.empty() && isFenceLine) {
            open = fence;
            line.clear();
        } else if (!open.empty()) {
            if (isFenceLine && fence[0] == open[0] && fence.size() >= open.size())
                open.clear();
            line.clear();
        }
        out += line + "\n";
    }
    return out;
}

std::size_t backtickRun(const std::string& text, std::size_t at) {
    const std::size_t end = text.find_first_not_of('`', at);
    return (end == std::string::npos ? text.size() : end) - at;
}

// Blanks inline code spans: a run of backticks up to the next run of as many. Newlines stay, so
// positions still map to lines; a run that nothing closes is a literal.
std::string withoutCodeSpans(std::string text) {
    std::size_t at = text.find('`');
    while (at != std::string::npos) {
        const std::size_t length = backtickRun(text, at);
        std::size_t close = text.find('`', at + length);
        while (close != std::string::npos && backtickRun(text, close) != length)
            close = text.find('`', close + backtickRun(text, close));
        if (close == std::string::npos) {
            at = text.find('`', at + length);
            continue;
        }
        for (std::size_t i = at; i < close + length; ++i) {
            if (text[i] != '\n')
                text[i] = ' ';
        }
        at = text.find('`', close + length);
    }
    return text;
}

// GitHub's anchor of a heading: its text as rendered (links by their text), lowercased, every
// character dropped that is neither a letter, a digit, '-', '_' nor a blank, and each blank made
// a '-'. Bytes beyond ASCII are kept, as GitHub keeps letters; no heading here uses a symbol
// beyond ASCII.
std::string anchorOf(const std::string& heading) {
    static const std::regex link(R"(!?\[([^\]]*)\]\([^)]*\))");
    const std::string text = std::regex_replace(heading, link, "$1");
    std::string anchor;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == ' ')
            anchor += '-';
        else if (std::isalnum(byte) || c == '-' || c == '_' || byte >= 0x80)
            anchor += static_cast<char>(std::tolower(byte));
    }
    return anchor;
}

// The anchors of a page: those of its headings (a repeated one gets -1, -2, ... as GitHub numbers
// them) and the ids of its HTML anchors.
std::set<std::string> anchorsOf(const std::string& markdown) {
    static const std::regex heading(R"(^ {0,3}#{1,6}(?:[ \t]+(.*?))?[ \t#]*$)");
    static const std::regex htmlAnchor(R"(<a\s+(?:name|id)=\"([^\"]+)\")");
    std::set<std::string> anchors;
    std::map<std::string, int> repeats;
    std::istringstream lines(withoutFencedBlocks(markdown));
    std::string line;
    std::smatch match;
    while (std::getline(lines, line)) {
        for (std::sregex_iterator it(line.begin(), line.end(), htmlAnchor), end; it != end; ++it)
            anchors.insert((*it)[1]);
        if (!std::regex_match(line, match, heading))
            continue;
        const std::string base = anchorOf(match[1]);
        std::string anchor = base;
        while (anchors.count(anchor) != 0)
            anchor = base + "-" + std::to_string(++repeats[base]);
        anchors.insert(anchor);
    }
    return anchors;
}

struct Link {
    int line;
    std::string target;
};

// The targets of a page's links and images, inline ("[text](target "title")") and by reference
// definition ("[name]: target"), outside code.
std::vector<Link> linksOf(const std::string& markdown) {
    static const std::regex inlineLink(
        R"(\]\(\s*(<[^>]*>|[^\s)]+)(?:\s+(?:"[^"]*"|'[^']*'))?\s*\))");
    static const std::regex definition(R"((^|\n) {0,3}\[[^\]\n]+\]:[ \t]*(\S+))");
    const std::string text = withoutCodeSpans(withoutFencedBlocks(markdown));
    auto lineAt = [&text](std::ptrdiff_t position) {
        return 1 + static_cast<int>(std::count(text.begin(), text.begin() + position, '\n'));
    };
    std::vector<Link> links;
    for (std::sregex_iterator it(text.begin(), text.end(), inlineLink), end; it != end; ++it) {
        std::string target = (*it)[1];
        if (target.size() >= 2 && target.front() == '<')
            target = target.substr(1, target.size() - 2);
        links.push_back({lineAt(it->position(1)), target});
    }
    for (std::sregex_iterator it(text.begin(), text.end(), definition), end; it != end; ++it)
        links.push_back({lineAt(it->position(2)), (*it)[2]});
    return links;
}

std::string percentDecoded(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() &&
            std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool isExternal(const std::string& target) {
    static const std::regex scheme(R"(^[A-Za-z][A-Za-z0-9+.-]*:)");
    return std::regex_search(target, scheme) || target.rfind("//", 0) == 0;
}

// What is wrong with one relative link of page (a path below root), or nothing.
std::string problemOf(const fs::path& root, const fs::path& page, const std::string& target) {
    const std::size_t hash = target.find('#');
    const std::string path = percentDecoded(target.substr(0, hash));
    const std::string anchor =
        hash == std::string::npos ? "" : percentDecoded(target.substr(hash + 1));
    if (!path.empty() && path.front() == '/')
        return "an absolute path";
    const fs::path resolved = path.empty() ? page : (page.parent_path() / path).lexically_normal();
    const fs::path inRoot = resolved.lexically_relative(root);
    if (inRoot.empty() || *inRoot.begin() == "..")
        return "a file outside the checkout";
    if (!fs::exists(resolved))
        return "no such file";
    if (hash == std::string::npos)
        return "";
    if (!fs::is_regular_file(resolved) || resolved.extension() != ".md")
        return "an anchor into a file that is not a Markdown page";
    if (anchorsOf(readFile(resolved)).count(anchor) == 0)
        return "no heading with the anchor #" + anchor;
    return "";
}

// Every broken relative link of the pages, one "page:line: target: problem" each.
std::vector<std::string> brokenLinks(const fs::path& root, const std::vector<fs::path>& pages) {
    std::vector<std::string> broken;
    for (const fs::path& page : pages) {
        for (const Link& link : linksOf(readFile(page))) {
            if (isExternal(link.target))
                continue;
            const std::string problem = problemOf(root, page, link.target);
            if (!problem.empty()) {
                broken.push_back(page.lexically_relative(root).string() + ":" +
                                 std::to_string(link.line) + ": " + link.target + ": " + problem);
            }
        }
    }
    return broken;
}

std::string listOf(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += "\n  " + line;
    return text;
}

const fs::path kRoot = fs::path(MBX_SOURCE_DIR).lexically_normal();

std::vector<fs::path> docsPages() {
    std::vector<fs::path> pages;
    for (const fs::directory_entry& entry : fs::directory_iterator(kRoot / "docs")) {
        if (entry.is_regular_file() && entry.path().extension() == ".md")
            pages.push_back(entry.path().lexically_normal());
    }
    std::sort(pages.begin(), pages.end());
    return pages;
}

TEST(Docs, EveryRelativeLinkAndAnchorResolves) {
    std::vector<fs::path> pages = docsPages();
    ASSERT_GE(pages.size(), 2u) << "no pages read from " << (kRoot / "docs");
    pages.insert(pages.begin(), kRoot / "README.md");
    EXPECT_EQ(brokenLinks(kRoot, pages), std::vector<std::string>())
        << "broken links:" << listOf(brokenLinks(kRoot, pages));
}

TEST(Docs, TheReadmeLeadsToEveryPageOfDocs) {
    const fs::path readme = kRoot / "README.md";
    std::set<fs::path> linked;
    for (const Link& link : linksOf(readFile(readme))) {
        if (!isExternal(link.target))
            linked.insert(
                (kRoot / link.target.substr(0, link.target.find('#'))).lexically_normal());
    }
    for (const fs::path& page : docsPages())
        EXPECT_EQ(linked.count(page), 1u) << "README.md has no link to " << page;
}

// The README's first steps: the two commands that .ci/run relies on, and the connection line
// of the simulated board as the connections file that uHAL reads has it.
TEST(Docs, TheReadmesFirstStepsMatchTheCheckout) {
    const std::string readme = readFile(kRoot / "README.md");
    for (const char* script : {"scripts/run-bridge.sh", "scripts/test.sh"}) {
        EXPECT_NE(readme.find(std::string("`") + script + "`"), std::string::npos) << script;
        const fs::perms perms = fs::status(kRoot / script).permissions();
        EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none) << script;
    }
    static const std::regex simConnection(R"re(<connection\s+id="sim"\s+([^>]*?)\s*/>)re");
    std::smatch inReadme;
    std::smatch inFile;
    const std::string connections = readFile(kRoot / "docs/connections.xml");
    ASSERT_TRUE(std::regex_search(readme, inReadme, simConnection));
    ASSERT_TRUE(std::regex_search(connections, inFile, simConnection));
    static const std::regex blanks(R"(\s+)");
    EXPECT_EQ(std::regex_replace(inReadme[1].str(), blanks, " "),
              std::regex_replace(inFile[1].str(), blanks, " "));
    EXPECT_NE(inFile[1].str().find("max_payload_size="), std::string::npos);
}

TEST(DocsLinks, AnchorsAreNamedAsGitHubNamesThem) {
    const struct {
        const char* heading;
        const char* anchor;
    } cases[] = {
        {"Running on a board", "running-on-a-board"},
        {"Privileges: /dev/mem", "privileges-devmem"},
        {"The mailbox's words", "the-mailboxs-words"},
        {"Payload size: how to get the bandwidth", "payload-size-how-to-get-the-bandwidth"},
        {"Time-outs and late replies", "time-outs-and-late-replies"},
        {"`-r exact` and [its words](mailbox.md#x)", "-r-exact-and-its-words"},
        {"`MBX_STATIC`, *on* or off?", "mbx_static-on-or-off"},
        {"Two  blanks", "two--blanks"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(anchorOf(c.heading), c.anchor) << c.heading;
    EXPECT_EQ(anchorsOf("# Notes\n## Notes\n### Notes\n```\n# Notes\n```\n"),
              (std::set<std::string>{"notes", "notes-1", "notes-2"}));
}

// A small checkout: each row is one line of its README, with a link that is either sound or
// broken in one way.
TEST(DocsLinks, AFixtureShowsEachBrokenLinkAndNoSoundOne) {
    testsupport::TempDir dir;
    const fs::path root = fs::path(dir.path()) / "checkout";
    fs::create_directories(root / "docs");
    std::ofstream(root / "docs/page.md") << "# Page\n\n## Section one\n\n<a id=\"kept\"></a>\n";
    std::ofstream(root / "docs/figure.png") << "";
    std::ofstream(fs::path(dir.path()) / "outside.md") << "# Outside\n";
    const std::string headings =
        "# Top\n## Privileges: /dev/mem\n## Repeated\n## Repeated\n```\n# Not a heading\n```\n";
    const struct {
        const char* line;
        bool broken;
    } cases[] = {
        {"[a](docs/page.md)", false},
        {"[a](docs/page.md#section-one)", false},
        {"[a](docs/page.md#kept)", false},
        {"[a](./docs/../docs/page.md)", false},
        {"[a](docs/)", false},
        {"[a](docs/page.md \"with a title\")", false},
        {"[a\nsecond line of the text](docs/page.md)", false},
        {"(see [a](#privileges-devmem))", false},
        {"[a](#repeated-1)", false},
        {"![figure](docs/figure.png)", false},
        {"[ref]: docs/page.md#section-one", false},
        {"[a](https://example.org/missing.md)", false},
        {"`[a](missing.md)` in code", false},
        {"```\n[a](missing.md)\n```", false},
        {"[a](docs/missing.md)", true},
        {"[a](docs/page.md#section-two)", true},
        {"[a](#nowhere)", true},
        {"[a](#Privileges-devmem)", true},
        {"[a](#repeated-2)", true},
        {"[a](#not-a-heading)", true},
        {"[a](docs/figure.png#top)", true},
        {"[a](../outside.md)", true},
        {"[a](/docs/page.md)", true},
        {"[ref]: docs/missing.md", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::ofstream(root / "README.md") << headings << "\n" << c.line << "\n";
        const std::vector<std::string> broken = brokenLinks(root, {root / "README.md"});
        EXPECT_EQ(broken.size(), c.broken ? 1u : 0u) << listOf(broken);
    }
}

}  // namespace

// The settings file that the packages install (/etc/default/mailbox-bridge,
// /etc/sysconfig/mailbox-bridge), read as systemd reads it for the unit. A misspelt name would be
// ignored on every board without a word; a shipped option that the bridge refuses, or a comment
// after a value, would fail the service at once; a real-looking default address would have the
// bridge write into whatever device lies there.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "SimAndBridge.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using Settings = std::map<std::string, std::string>;

std::string packagingFile(const char* name) {
    std::ifstream in(std::string(MBX_SOURCE_DIR) + "/packaging/" + name);
    EXPECT_TRUE(in) << "no packaging/" << name;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// NAME=value lines as EnvironmentFile= reads them: comments (# or ;) and blank lines skipped,
// blanks around the value dropped. A line of any other form is kept under its whole text, so
// that it shows in a comparison of names.
Settings settingsOf(const std::string& text) {
    static const std::regex assignment(R"(^([A-Za-z_][A-Za-z0-9_]*)=[ \t]*(.*?)[ \t]*$)");
    Settings settings;
    std::istringstream lines(text);
    std::string line;
    std::smatch match;
    while (std::getline(lines, line)) {
        if (line.find_first_not_of(" \t") == std::string::npos || line[0] == '#' || line[0] == ';')
            continue;
        if (std::regex_match(line, match, assignment))
            settings[match[1]] = match[2];
        else
            settings[line] = "";
    }
    return settings;
}

// The variables that the unit's ExecStart= lines use, as ${NAME} or $NAME.
std::set<std::string> variablesOfExecStart(const std::string& unit) {
    static const std::regex variable(R"(\$\{?([A-Za-z_][A-Za-z0-9_]*)\}?)");
    std::set<std::string> names;
    std::istringstream lines(unit);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("ExecStart=", 0) != 0)
            continue;
        for (std::sregex_iterator it(line.begin(), line.end(), variable), end; it != end; ++it)
            names.insert((*it)[1]);
    }
    return names;
}

// The words that an unquoted $NAME of a unit's command line becomes: the value split at blanks.
std::vector<std::string> wordsOf(const std::string& value) {
    std::istringstream in(value);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

TEST(SettingsFile, SetsTheVariablesOfTheUnitsCommandLineAndNoOther) {
    std::set<std::string> names;
    for (const auto& setting : settingsOf(packagingFile("mailbox-bridge.default")))
        names.insert(setting.first);
    const std::set<std::string> used =
        variablesOfExecStart(packagingFile("mailbox-bridge.service"));
    ASSERT_FALSE(used.empty()) << "no ExecStart= variables read from the unit";
    EXPECT_EQ(names, used);
}

TEST(SettingsFile, TheShippedAddressIsAPlaceholderThatTheBridgeRefuses) {
    Settings settings = settingsOf(packagingFile("mailbox-bridge.default"));
    ChildProcess bridge(
        {testsupport::bridgePath(), "-p", settings["MBX_PORT"], "-m", settings["MBX_ADDRESS"]});
    EXPECT_EQ(bridge.waitExitCode(10s), 1);
    EXPECT_EQ(bridge.stderrText(),
              "Error: Both port and memory address must be specified and non-zero.\n");
    EXPECT_EQ(bridge.stdoutText(), "");
}

// The shipped options on the bridge's command line, as the unit passes them: it starts, maps
// the window and answers.
TEST(SettingsFile, TheShippedOptionsStartABridgeThatServes) {
    const std::vector<std::string> options =
        wordsOf(settingsOf(packagingFile("mailbox-bridge.default"))["MBX_OPTIONS"]);
    ASSERT_FALSE(options.empty()) << "the settings file ships no MBX_OPTIONS";
    testsupport::SimAndBridge rig;
    rig.startSimulator({"--mode", "echo"});
    rig.startBridge(10s, ChildProcess::Stdout::toFile, options);
    ASSERT_TRUE(rig.bridge().waitForStdout("Memory window: ", 10s)) << rig.output();
    testsupport::FrameClient client;
    ASSERT_TRUE(client.connect(rig.port()));
    const testsupport::Words request = {0x200000f0, 0x2000010f, 0x5};
    ASSERT_TRUE(client.sendFrame(request));
    const auto reply = client.receiveFrame(5s);
    ASSERT_TRUE(reply.has_value()) << rig.output();
    EXPECT_EQ(*reply, request);
    EXPECT_EQ(rig.stopBridge(10s), 0) << rig.output();
}

}  // namespace

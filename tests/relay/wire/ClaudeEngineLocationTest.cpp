/*
 * Checks which paths count as a Claude engine and which version texts are accepted, without
 * touching the disk. Classification takes a path, a home and a resolver function; the tests pass
 * resolvers that return the path unchanged or altered, which stands for a path without or with
 * links. A path has to be canonical, lie under one of two folders in the home and carry an
 * accepted version. The session metadata parser is held to the same version rule, so both sides
 * agree on the minimum.
 */
#include "relay/wire/ClaudeEngineLocation.h"
#include "relay/wire/ClaudeSessionWire.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// The two places below this home where engines are looked for. Both prefixes end in a slash, so a
// case appends the version directly.
const std::string home = "/home/me";
const std::string desktopPrefix = home + "/Library/Application Support/Claude/claude-code/";
const std::string cliPrefix = home + "/.local/share/claude/versions/";

// Resolves nothing: every path is its own resolved form.
const ClaudeEngineLocation::Resolver unchanged = [](const std::string& path) { return path; };

// Pins the minimum at 2.1.328 and the exact form: three decimal numbers separated by dots, with
// nothing before or after.
TEST(ClaudeEngineLocationTest, Versions)
{
    struct Case {
        std::string text;
        bool accepted;
    };
    // Parts are compared as numbers from left to right: 2.2.0 passes although 0 is below 328, and
    // 10.0.0 passes although its text sorts before 2. A part may have nine digits, so 328000000 is
    // accepted and the ten digits of 3280000000 are not. Leading zeros, signs, spaces and digits
    // outside ASCII are refused.
    const Case cases[] = {
        {"2.1.328", true},   {"2.1.327", false},     {"2.2.0", true},         {"3.0.0", true},
        {"10.0.0", true},    {"1.99.999", false},    {"02.1.328", false},     {"2.01.328", false},
        {"2.1", false},      {"2.1.328.1", false},   {"2.1.328 ", false},     {" 2.1.328", false},
        {"2.1.3280000000", false}, {"2.1.328000000", true}, {"999999999.0.0", true}, {"2..328", false},
        {"2.1.", false},     {"", false},            {"2.1.32a", false},      {"+2.1.328", false},
        {"2.1.328\n", false}, {"٢.1.328", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto version = ClaudeEngineLocation::version(c.text);
        EXPECT_EQ(version.has_value(), c.accepted);
        if (version) {
            // An accepted version comes back as the same text, not in a rewritten form.
            EXPECT_EQ(*version, c.text);
        }
    }
}

// Every other field is the same in each round, so the engine version alone decides whether the
// metadata is accepted.
TEST(ClaudeEngineLocationTest, SessionMetadataUsesTheSameVersionRule)
{
    for (const auto& [version, accepted] : std::vector<std::pair<std::string, bool>>{
             {"2.1.328", true}, {"2.1.327", false}, {"10.0.0", true}, {"02.1.328", false}}) {
        SCOPED_TRACE(version);
        const nlohmann::json metadata = {{"version", 1},
                                         {"session_id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                                         {"workspace", "/w"},
                                         {"engine_version", version},
                                         {"surface", "terminal"},
                                         {"instance_id", std::string(48, 'a')},
                                         {"context_id", "c"}};
        EXPECT_EQ(ClaudeSessionWire::metadata(metadata.dump()).has_value(), accepted);
    }
}

// For the command line the version is the name of the executable itself. For the desktop exactly
// six pieces follow the prefix: the version, one folder of any name, claude.app, Contents, MacOS
// and claude.
TEST(ClaudeEngineLocationTest, Classification)
{
    struct Case {
        const char* label;
        std::string path;
        std::optional<ClaudeEngineLocation> location;
    };
    // Cases that differ in one piece show that names are compared exactly, letter case included.
    // The home must match as whole components: /home/me2 begins with the text /home/me but is
    // another folder. Dot components and doubled or trailing slashes are refused, not normalised.
    const Case cases[] = {
        {"command-line engine named by its version", cliPrefix + "2.1.328", ClaudeEngineLocation::cli("2.1.328")},
        {"command-line version folder holding the executable", cliPrefix + "2.1.328/claude", std::nullopt},
        {"command-line version below the minimum", cliPrefix + "2.1.327", std::nullopt},
        {"command-line other name", cliPrefix + "claude", std::nullopt},
        {"desktop engine", desktopPrefix + "2.1.400/any/claude.app/Contents/MacOS/claude",
         ClaudeEngineLocation::desktop("2.1.400")},
        {"desktop five pieces", desktopPrefix + "2.1.400/claude.app/Contents/MacOS/claude", std::nullopt},
        {"desktop seven pieces", desktopPrefix + "2.1.400/a/b/claude.app/Contents/MacOS/claude", std::nullopt},
        {"desktop bundle in other letter case", desktopPrefix + "2.1.400/any/Claude.app/Contents/MacOS/claude",
         std::nullopt},
        {"desktop other executable", desktopPrefix + "2.1.400/any/claude.app/Contents/MacOS/helper", std::nullopt},
        {"desktop bad version", desktopPrefix + "2.1/any/claude.app/Contents/MacOS/claude", std::nullopt},
        {"another user's home", "/home/other/.local/share/claude/versions/2.1.328", std::nullopt},
        {"home as a prefix of a longer name", "/home/me2/.local/share/claude/versions/2.1.328", std::nullopt},
        {"elsewhere", "/usr/local/bin/claude", std::nullopt},
        {"dot component", home + "/.local/share/claude/./versions/2.1.328", std::nullopt},
        {"parent component", home + "/x/../.local/share/claude/versions/2.1.328", std::nullopt},
        {"double slash", home + "//.local/share/claude/versions/2.1.328", std::nullopt},
        {"trailing slash", cliPrefix + "2.1.328/", std::nullopt},
        {"line feed", cliPrefix + "2.1.328\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(ClaudeEngineLocation::classify(c.path, home, unchanged), c.location);
    }
}

// A path is canonical only if the resolver returns the very same text. The remaining checks cover
// the home, the length and the characters.
TEST(ClaudeEngineLocationTest, CanonicalForm)
{
    const std::string path = cliPrefix + "2.1.328";
    // A path through a linked folder resolves to another text.
    const ClaudeEngineLocation::Resolver linked = [](const std::string& p) { return "/data" + p; };
    // The path is well formed and just its resolved form differs, so an engine reached through a
    // link is refused.
    EXPECT_FALSE(ClaudeEngineLocation::classify(path, home, linked));
    EXPECT_FALSE(ClaudeEngineLocation::canonical(path, linked));
    EXPECT_TRUE(ClaudeEngineLocation::canonical(path, unchanged));
    // With no resolver the form cannot be confirmed, and the answer is false.
    EXPECT_FALSE(ClaudeEngineLocation::canonical(path, nullptr));

    // A home of "/" alone is not in canonical form, so nothing under it is an engine.
    EXPECT_FALSE(ClaudeEngineLocation::classify("/.local/share/claude/versions/2.1.328", "/", unchanged));
    // The home is held to the same rule as the path: a trailing slash or a relative home refuses
    // an otherwise valid engine.
    EXPECT_FALSE(ClaudeEngineLocation::classify(path, home + "/", unchanged));
    EXPECT_FALSE(ClaudeEngineLocation::classify(path, "home/me", unchanged));

    // The slash counts towards the length: 1 + 4094 = 4095 bytes is the longest accepted path, and
    // 4096 is refused.
    EXPECT_TRUE(ClaudeEngineLocation::canonical("/" + std::string(4094, 'a'), unchanged));
    EXPECT_FALSE(ClaudeEngineLocation::canonical("/" + std::string(4095, 'a'), unchanged));
    // The explicit length of 4 keeps the zero byte and the letter after it in the string; without
    // it the text would stop at "/a" and be a valid path.
    EXPECT_FALSE(ClaudeEngineLocation::canonical(std::string("/a\0b", 4), unchanged));
    EXPECT_FALSE(ClaudeEngineLocation::canonical("relative/path", unchanged));
    EXPECT_FALSE(ClaudeEngineLocation::canonical("/", unchanged));
}

} // namespace

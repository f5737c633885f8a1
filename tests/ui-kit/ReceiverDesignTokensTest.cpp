/*
 * Checks the token file reader on its own, without Qt widgets: parse() turns JSON text into three
 * optional groups (colors, metrics and motion), locate() finds the file inside an app bundle, and
 * load() reads it from disk. Bad input does not raise an error; it leaves a group or a colour
 * unset, and lookups then return nothing or the caller's fallback. The last test holds the shipped
 * file to the rules the kit relies on.
 */
#include "ui-kit/ReceiverDesignTokens.h"

#include "UiKitTestSupport.h"

#include <gtest/gtest.h>

namespace {

using Rgb = ReceiverDesignTokens::Rgb;

TEST(ReceiverDesignTokens, ColoursNeedAUsableGroupAndExactlyThreeNumbers)
{
    struct Case {
        const char* json;
        const char* name;
        std::optional<Rgb> expected;
    };
    // Damage spreads by kind. A wrong number of components loses that one colour, a member that is
    // not an array of numbers loses the whole group, and text that is not a complete JSON object
    // loses everything. So "text" survives next to a two-number "signal", but "signal" is lost
    // next to "x": "red".
    const Case cases[] = {
        {R"({"colors": {"signal": [1, 0.5, 0]}})", "signal", Rgb{1, 0.5, 0}},
        {R"({"colors": {"signal": [1, 0.5]}})", "signal", std::nullopt},
        {R"({"colors": {"signal": [1, 0.5, 0, 1]}})", "signal", std::nullopt},
        {R"({"colors": {"signal": []}})", "signal", std::nullopt},
        // A short array spoils only its own colour.
        {R"({"colors": {"signal": [1, 0.5], "text": [0.1, 0.2, 0.3]}})", "text", Rgb{0.1, 0.2, 0.3}},
        // One member of the wrong form spoils the whole group.
        {R"({"colors": {"signal": [1, 0.5, 0], "x": "red"}})", "signal", std::nullopt},
        {R"({"colors": {"signal": [1, 0.5, 0], "x": [1, "0", 0]}})", "signal", std::nullopt},
        {R"({"colors": {"signal": [1, 0.5, 0], "x": [true, 0, 0]}})", "signal", std::nullopt},
        {R"({"colors": [[1, 0.5, 0]]})", "signal", std::nullopt},
        // Components are passed on unchecked.
        {R"({"colors": {"signal": [2, -1, 0.5]}})", "signal", Rgb{2, -1, 0.5}},
        {R"({"colors": {"signal": [1, 0.5, 0]}})", "text", std::nullopt},
        {R"([{"colors": {"signal": [1, 0.5, 0]}}])", "signal", std::nullopt},
        {R"({"colors": {"signal": [1, 0.5, 0]})", "signal", std::nullopt},
        {"", "signal", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.json) + " / " + c.name);
        // Compares optionals, so a row passes either with equal components or with both sides
        // empty.
        EXPECT_EQ(ReceiverDesignTokens::parse(c.json).color(c.name), c.expected);
    }
}

TEST(ReceiverDesignTokens, NumbersFallBackPerGroup)
{
    // Each row looks up one name in both groups with the same fallback, so the two result columns
    // show which group supplied a value and which fell back.
    struct Case {
        const char* json;
        const char* name;
        double fallback;
        double metric;
        double motion;
    };
    // In the third row "small" is 14 from metrics but 13.5 from motion, where it is missing. The
    // fourth shows that a stored 0 counts as a value and does not trigger the fallback. A string,
    // true or null beside "control" discards all the metrics, whereas a broken motion group leaves
    // the metrics usable.
    const Case cases[] = {
        {R"({"metrics": {"control": 36}})", "control", 40, 36, 40},
        {R"({"metrics": {"control": 36}})", "controlRadius", 10, 10, 10},
        {R"({"metrics": {"small": 14}, "motion": {"glow": 0}})", "small", 13.5, 14, 13.5},
        {R"({"motion": {"glow": 0}})", "glow", 0.28, 0.28, 0},
        {R"({"metrics": {"control": 36, "label": "big"}})", "control", 40, 40, 40},
        {R"({"metrics": {"control": 36, "label": true}})", "control", 40, 40, 40},
        {R"({"metrics": {"control": 36, "label": null}})", "control", 40, 40, 40},
        {R"({"metrics": {"control": 36}, "motion": {"glow": [1]}})", "control", 40, 36, 40},
        {R"({"metrics": 36})", "control", 40, 40, 40},
        {R"({"metrics": {"control": 36.5}, "other": 1})", "control", 40, 36.5, 40},
        {R"([])", "control", 40, 40, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.json) + " / " + c.name);
        auto tokens = ReceiverDesignTokens::parse(c.json);
        EXPECT_EQ(tokens.metric(c.name, c.fallback), c.metric);
        EXPECT_EQ(tokens.motionDuration(c.name, c.fallback), c.motion);
    }
}

TEST(ReceiverDesignTokens, TheAppsOwnCopyWinsOverTheEmbeddedReceiversCopy)
{
    UiKitTest::TempDir dir;
    auto bundle = dir.path() / "Movra Desktop.app";
    auto own = bundle / "Contents/Resources/receiver-design-tokens.json";
    auto embedded =
        bundle / "Contents/Helpers/Movra Desktop Receiver.app/Contents/Resources/receiver-design-tokens.json";

    // Nothing exists on disk yet, not even the bundle folder, and the answer is an empty optional.
    EXPECT_EQ(ReceiverDesignTokens::locate(bundle), std::nullopt);

    UiKitTest::writeFile(embedded, R"({"metrics": {"control": 30}})");
    // The embedded copy is written first and found alone, which proves that it is a valid
    // candidate; otherwise the win of the app's own copy below would show nothing about
    // precedence.
    EXPECT_EQ(ReceiverDesignTokens::locate(bundle), embedded);

    UiKitTest::writeFile(own, R"({"metrics": {"control": 36}})");
    ASSERT_EQ(ReceiverDesignTokens::locate(bundle), own);
    EXPECT_EQ(ReceiverDesignTokens::load(own).metric("control", 40), 36);
}

TEST(ReceiverDesignTokens, AFolderOrMissingFileGivesAnEmptyTable)
{
    UiKitTest::TempDir dir;
    auto bundle = dir.path() / "Movra Desktop.app";
    // Creates a directory with the token file's name, so a check for mere existence would wrongly
    // accept it.
    std::filesystem::create_directories(bundle / "Contents/Resources/receiver-design-tokens.json");
    EXPECT_EQ(ReceiverDesignTokens::locate(bundle), std::nullopt);
    // A file that cannot be read gives a table with all three groups unset, so every lookup on it
    // falls back.
    auto empty = ReceiverDesignTokens::load(dir.path() / "missing.json");
    EXPECT_FALSE(empty.colors);
    EXPECT_FALSE(empty.metrics);
    EXPECT_FALSE(empty.motion);
}

TEST(ReceiverDesignTokens, TheShippedFileDefinesEveryKitColourAndKeepsCallSiteTextSizes)
{
    auto tokens = ReceiverDesignTokens::parse(UiKitTest::shippedTokens());
    for (const char* name : {"secondary", "text", "control", "signal", "light", "onLight", "hover", "raised"}) {
        SCOPED_TRACE(name);
        auto colour = tokens.color(name);
        ASSERT_TRUE(colour);
        // The parser passes components on unchecked, even 2 or -1, so the range from 0 to 1 has to
        // be ensured here for the shipped file.
        for (double component : {colour->red, colour->green, colour->blue}) {
            EXPECT_GE(component, 0);
            EXPECT_LE(component, 1);
        }
    }
    // These must be fatal checks, because the lines below dereference the metrics group.
    ASSERT_TRUE(tokens.metrics);
    ASSERT_TRUE(tokens.motion);
    // Call sites differ in their defaults for these; a shipped value would flatten them.
    EXPECT_FALSE(tokens.metrics->contains("small"));
    EXPECT_FALSE(tokens.metrics->contains("label"));
}

} // namespace

/*
 * Pins how strictly JSON from outside is read, from raw bytes down to single values. Bytes go
 * through a reader that either yields a value or refuses with a kind of error; parsed values then
 * go through accessors that take a pointer and answer nothing, or a null pointer, when the value
 * breaks their rule. Most tests walk a table of inputs and expected answers, with a trace that
 * names the failing row. The tests share no state, so they can run in any order.
 */
#include "common/StrictJson.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

using StrictJson::Json;

namespace {

// Uses the Json type's own parser, not the strict reader, so the accessor tests can start from
// bare scalars such as 3.0 or null and do not depend on the reader's checks.
Json parsed(const char* text)
{
    return Json::parse(text);
}

} // namespace

TEST(StrictJson, ParseObjectRejectsWhatIsNotOneObject)
{
    struct Case { std::string bytes; bool accepted; };
    const Case cases[] = {
        {R"({"a":1})", true},
        {R"([1])", false},
        {R"("text")", false},
        {R"({"a":1} x)", false},
        {"", false},
        {"{\"a\":\"\xff\"}", false},      // ill-formed UTF-8 inside a text
        {"{\"a\":1}\xc3", false},          // ill-formed UTF-8 outside texts
        {R"({"a":)", false},
        {R"({"a":1e400})", false},         // out of the double range
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(StrictJson::parseObject(c.bytes).has_value(), c.accepted);
    }
}

TEST(StrictJson, BooleanIsOnlyAJsonBoolean)
{
    // A null pointer is what `member` gives for an absent key, so a lookup can be passed straight
    // to an accessor and a missing member reads as no value.
    EXPECT_EQ(StrictJson::boolean(nullptr), std::nullopt);
    // Nothing is coerced: 1, 0 and the text "true" are refused just as null is.
    for (const char* text : {"1", "0", "\"true\"", "null", "[]"}) {
        SCOPED_TRACE(text);
        Json v = parsed(text);
        EXPECT_EQ(StrictJson::boolean(&v), std::nullopt);
    }
    Json t = true, f = false;
    EXPECT_EQ(StrictJson::boolean(&t), true);
    EXPECT_EQ(StrictJson::boolean(&f), false);
}

TEST(StrictJson, IntegerRulesStayApart)
{
    // `exact` needs a number written as an integer, while `integral` also takes a fraction or
    // exponent form whose value is whole: 1e3 gives 1000, but 3.5 gives nothing. Both stop at 2^53
    // - 1 either way, since from 2^53 on a double no longer tells neighbouring integers apart.
    // 18446744073709551615 is 2^64 - 1, which a plain cast to a signed 64-bit integer would turn
    // into -1.
    struct Case { const char* text; std::optional<std::int64_t> exact; std::optional<std::int64_t> integral; };
    const Case cases[] = {
        {"3", 3, 3},
        {"3.0", std::nullopt, 3},
        {"1e3", std::nullopt, 1000},
        {"-0.0", std::nullopt, 0},
        {"-7", -7, -7},
        {"3.5", std::nullopt, std::nullopt},
        {"true", std::nullopt, std::nullopt},
        {"\"3\"", std::nullopt, std::nullopt},
        {"9007199254740991", 9007199254740991, 9007199254740991},
        {"9007199254740992", std::nullopt, std::nullopt},
        {"-9007199254740991", -9007199254740991, -9007199254740991},
        {"-9007199254740992", std::nullopt, std::nullopt},
        {"18446744073709551615", std::nullopt, std::nullopt},
        {"9007199254740992.0", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Json v = parsed(c.text);
        EXPECT_EQ(StrictJson::exactInteger(&v), c.exact);
        EXPECT_EQ(StrictJson::integral(&v), c.integral);
    }
}

TEST(StrictJson, RangedIntegersIncludeBothBounds)
{
    for (std::int64_t n : {0, 1, 10, 11, -1}) {
        SCOPED_TRACE(n);
        Json v = n;
        // 0 and 10 are the bounds themselves and must pass; -1 and 11 are their nearest neighbours
        // outside.
        const bool inside = n >= 0 && n <= 10;
        EXPECT_EQ(StrictJson::exactInteger(&v, 0, 10).has_value(), inside);
        EXPECT_EQ(StrictJson::integral(&v, 0, 10).has_value(), inside);
    }
}

TEST(StrictJson, NumberIsAnyFiniteNumberButNotABoolean)
{
    Json d = 2.5, i = 4, b = true, s = "2";
    EXPECT_EQ(StrictJson::number(&d), 2.5);
    EXPECT_EQ(StrictJson::number(&i), 4.0);
    EXPECT_EQ(StrictJson::number(&b), std::nullopt);
    EXPECT_EQ(StrictJson::number(&s), std::nullopt);
    // JSON text has no way to write NaN, so it is put into the value directly.
    Json nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(StrictJson::number(&nan), std::nullopt);
}

TEST(StrictJson, FlooredNumbersStayWithinTheSafeIntegers)
{
    // 2^53 - 1. Adding 1 gives 2^53, which a double still holds exactly, so the rows just past the
    // bound really differ from those on it.
    const double safe = 9007199254740991.0;
    const struct {
        double value;
        std::optional<std::int64_t> floored;
    } cases[] = {
        {2.9, 2},
        {-2.1, -3},
        {-0.0, 0},
        {safe, 9007199254740991},
        {-safe, -9007199254740991},
        {safe + 1, std::nullopt},
        {-safe - 1, std::nullopt},
        {9.3e18, std::nullopt},
        {1e300, std::nullopt},
        {-1e300, std::nullopt},
        {std::numeric_limits<double>::infinity(), std::nullopt},
        {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(StrictJson::floored(c.value), c.floored);
    }
}

TEST(StrictJson, TextRules)
{
    using StrictJson::TextRule;
    struct Case { Json value; TextRule rule; bool accepted; const char* why; };
    // Fields a row leaves out keep the rule's defaults, which refuse empty and untrimmed text. The
    // emoji is four UTF-8 bytes but two UTF-16 units, so it fits a bound of 2 and not of 1. The
    // NUL row passes its length, because a plain literal would end at "a" and be accepted.
    const Case cases[] = {
        {"abc", {.maxUtf16 = 3}, true, "at the bound"},
        {"abcd", {.maxUtf16 = 3}, false, "one over the bound"},
        {"\xF0\x9F\x98\x80", {.maxUtf16 = 2}, true, "astral character counts two units"},
        {"\xF0\x9F\x98\x80", {.maxUtf16 = 1}, false, "astral character over a one-unit bound"},
        {"", {}, false, "empty"},
        {"", {.allowEmpty = true}, true, "empty allowed"},
        {" a", {}, false, "leading space"},
        {"a\n", {}, false, "trailing line feed"},
        {"a\xE3\x80\x80", {}, false, "trailing ideographic space"},
        {" a", {.requireTrimmed = false}, true, "untrimmed allowed"},
        {std::string("a\0b", 3), {}, false, "NUL"},
        {1, {}, false, "a number"},
        {true, {}, false, "a Boolean"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(StrictJson::text(&c.value, c.rule).has_value(), c.accepted);
    }
}

TEST(StrictJson, ListsAndObjects)
{
    Json three = Json::array({1, 2, 3});
    EXPECT_NE(StrictJson::list(&three, 3), nullptr);
    EXPECT_EQ(StrictJson::list(&three, 2), nullptr);
    Json obj = Json::object();
    // The object is empty and the bound is 5, so only its type can cause the refusal.
    EXPECT_EQ(StrictJson::list(&obj, 5), nullptr);
    EXPECT_EQ(StrictJson::object(&three), nullptr);
    // The result points at the value passed in, not at a copy, so it is valid only as long as that
    // value.
    EXPECT_EQ(StrictJson::object(&obj), &obj);
}

TEST(StrictJson, KeySets)
{
    Json v = parsed(R"({"a":1,"b":2})");
    EXPECT_TRUE(StrictJson::exactKeys(v, {"a", "b"}));
    EXPECT_TRUE(StrictJson::exactKeys(v, {"b", "a"}));
    EXPECT_FALSE(StrictJson::exactKeys(v, {"a"}));
    EXPECT_FALSE(StrictJson::exactKeys(v, {"a", "b", "c"}));
    // Both sides have two keys here, so comparing the counts alone would wrongly match.
    EXPECT_FALSE(StrictJson::exactKeys(v, {"a", "c"}));
    EXPECT_TRUE(StrictJson::keysWithin(v, {"a", "b", "c"}));
    EXPECT_FALSE(StrictJson::keysWithin(v, {"a"}));
    EXPECT_EQ(StrictJson::member(v, "c"), nullptr);
    Json notObject = 3;
    EXPECT_EQ(StrictJson::member(notObject, "a"), nullptr);
    // An empty key set does not match a non-object, although there is no key to be missing.
    EXPECT_FALSE(StrictJson::exactKeys(notObject, {}));
}

namespace {

// `depth` arrays and objects, alternating from the outside in, around `core`.
std::string nestedText(std::size_t depth, const std::string& core = "1")
{
    std::string open;
    std::string close;
    for (std::size_t level = 0; level < depth; ++level) {
        open += level % 2 == 0 ? "{\"k\":" : "[";
        close += level % 2 == 0 ? "}" : "]";
    }
    // Closers are collected outside in and must be written inside out. Each is one character, so
    // reversing the string is enough: depth 2 collects "}]" and gives {"k":[1]}. The outermost
    // level is an object, which lets `parseObject` take the result too.
    return open + core + std::string(close.rbegin(), close.rend());
}

} // namespace

TEST(StrictJson, NestingIsRefusedPastTheBoundBeforeAnyWalk)
{
    using Kind = StrictJson::ParseError::Kind;
    const std::size_t bound = StrictJson::maxDepth;
    struct Case {
        std::string label;
        std::string bytes;
        std::optional<Kind> refusal;
    };
    // An empty container counts as a level, so bound - 1 levels around "[]" reach the bound and
    // bound levels around "{}" pass it. The unclosed row is too deep rather than a syntax error,
    // because the reader refuses at the bracket that passes the bound, before it could miss the
    // closers.
    const std::vector<Case> cases{
        {"at the bound", nestedText(bound), std::nullopt},
        {"empty containers at the bound", nestedText(bound - 1, "[]"), std::nullopt},
        {"one past the bound", nestedText(bound + 1), Kind::tooDeep},
        {"one past with an empty object", nestedText(bound, "{}"), Kind::tooDeep},
        {"siblings each at the bound", "[" + nestedText(bound - 1) + "," + nestedText(bound - 1) + "]", std::nullopt},
        {"depth is not the count of containers", "[" + std::string(200, ' ') + "[],{},[[]]" + "]", std::nullopt},
        {"brackets inside texts do not count", "[\"" + std::string(1000, '[') + "\"]", std::nullopt},
        // Far within every size limit, and deep enough to exhaust any stack
        // that a recursive walk would use.
        {"a hundred thousand levels", std::string(100000, '[') + std::string(100000, ']'), Kind::tooDeep},
        {"a hundred thousand levels, unclosed", std::string(100000, '['), Kind::tooDeep},
        // What comes first decides: a broken text before the bound is a syntax error.
        {"broken before the bound", "[1,}" + std::string(100000, '['), Kind::syntax},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto read = StrictJson::read(c.bytes);
        // Asserted, not expected, so that the error is read only from a refusal.
        ASSERT_EQ(read.has_value(), !c.refusal.has_value());
        if (c.refusal) {
            EXPECT_EQ(read.error().kind, *c.refusal);
            // Only a syntax error carries a message; for excess depth the kind says it all.
            EXPECT_EQ(read.error().message.empty(), *c.refusal != Kind::syntax);
            EXPECT_EQ(StrictJson::parse(c.bytes), std::nullopt);
        }
    }
    EXPECT_TRUE(StrictJson::parseObject(nestedText(bound)).has_value());
    EXPECT_FALSE(StrictJson::parseObject(nestedText(bound + 1)).has_value());
}

TEST(StrictJson, ReadTellsItsFailuresApart)
{
    using Kind = StrictJson::ParseError::Kind;
    EXPECT_EQ(StrictJson::read("{\"a\":\"\xff\"}").error(), (StrictJson::ParseError{Kind::invalidUtf8, {}}));
    const auto broken = StrictJson::read(R"({"a":)");
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().kind, Kind::syntax);
    EXPECT_NE(broken.error().message.find("parse error"), std::string::npos) << broken.error().message;
    // `read` takes an array at the top level, which `parseObject` refuses.
    EXPECT_EQ(StrictJson::read("[1]").value(), Json::array({1}));
}

TEST(StrictJson, ANulByteIsNeverTheEndOfTheText)
{
    using namespace std::string_literals;
    // The s suffix keeps the bytes after a NUL, which a plain literal converted to a string would
    // lose. In the first three texts a complete document precedes the NUL, so a reader that took
    // it for the end would accept them.
    for (const auto& text : {"{\"a\":1}\0"s, "{\"a\":1}\0junk\n"s, "[1]\0\0\0\n"s, "[1,\0 2]"s, "\0"s}) {
        // Dumping the text as a JSON string escapes its NUL bytes, so the trace shows them.
        SCOPED_TRACE(Json(text).dump());
        const auto read = StrictJson::read(text);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().kind, StrictJson::ParseError::Kind::syntax);
        EXPECT_FALSE(StrictJson::parse(text).has_value());
    }
}

/*
 * Checks ClaudeFrameParser against the slower reference path, Wire::object, instead of against
 * written-out results. One test feeds both the same lines and compares values or failures; the
 * other two pin the nesting bound and the byte limit directly, on both sides of each edge.
 */
#include "relay/ClaudeFrameParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Json = nlohmann::json;
namespace Wire = ClaudeSessionWire;

// Puts depth arrays inside one object, so the line is depth + 1 levels deep and 2 * depth + 9
// bytes long: nested(2) gives {"a":[["x"]]}, 13 bytes.
std::string nested(int depth)
{
    return "{\"a\":" + std::string(static_cast<std::size_t>(depth), '[') + "\"x\"" + std::string(static_cast<std::size_t>(depth), ']') + "}";
}

// The quick parser must read every line exactly as the library path does:
// the same object with the same kinds of numbers, or the same failure.
TEST(ClaudeFrameParserTest, ReadsEveryLineAsTheLibraryDoes)
{
    const std::string frame = R"({"type":"event","request_id":")" + std::string(48, 'a')
        + R"(","event_id":"e","dispatch_id":"d","body":"안녕 \"quoted\" \\ \/ \n\t \u00e9 \ud83d\ude00","reply_allowed":true,"automatic_response":false})";
    // The table holds no expected results; a new case only needs its line. Number cases sit just
    // past the type limits: 18446744073709551616 is one above the largest unsigned 64-bit value,
    // and 1e400 is too large for a double.
    const std::vector<std::string> lines = {
        frame,
        "{}",
        R"({"a":{"b":[true,false,null,"c",[],{}]}})",
        R"({"a":"first","b":"x","a":"last"})",
        R"({"a":{"x":"y"},"a":["z"]})",
        R"({"\u0061":"key written as an escape"})",
        R"({"nul":"\u0000","del":")" "\x7f" R"("})",
        // numbers: integer and floating kinds, negative zero, the edges of both
        R"({"n":1,"f":1.0,"e":1e2,"z":-0,"zf":-0.0})",
        R"({"big":18446744073709551615,"bigger":18446744073709551616,"neg":-9223372036854775809})",
        R"({"tiny":1e-400})",
        R"({"huge":1e400})",
        R"({"lead":01})",
        // escapes and surrogates
        R"({"a":"\udc00"})",
        R"({"a":"\ud800"})",
        R"({"a":"\ud800\u0041"})",
        R"({"a":"\x"})",
        R"({"a":"\u12G4"})",
        // bytes outside the grammar or outside UTF-8
        std::string("{\"a\":\"x\x01y\"}"),
        std::string("{\"a\":\"b\"}\t\r "),
        std::string("{\"a\":\t\"b\"}"),
        std::string("{\"a\":\"b\"}\f"),
        std::string("\xEF\xBB\xBF{\"a\":\"b\"}"),
        std::string("{\"a\":\"\xc0\x80\"}"),
        std::string("{\"a\":\"\xed\xa0\x80\"}"),
        std::string("{\"a\":\"\xf4\x90\x80\x80\"}"),
        std::string("{\"a\":\"\xff\"}"),
        // structure
        R"({"a":tru})",
        R"({"a":"b",})",
        R"({"a" "b"})",
        R"({"a":"b"} {})",
        R"(["a"])",
        R"("a")",
        "",
        " ",
        // nesting: the frame's object counts as the first level
        nested(StrictJson::maxDepth - 1),
        nested(StrictJson::maxDepth),
        nested(3000),
        nested(100000),
    };
    ClaudeFrameParser parser;
    // One parser reads all lines twice, so anything a refused or very deep line left behind in it
    // would show up in a later line. In the second round the first line follows the deepest one.
    for (int round = 0; round < 2; ++round) {
        for (const auto& line : lines) {
            // The deepest line has 200009 bytes, so the trace shows only the first 200.
            SCOPED_TRACE(line.size() > 200 ? line.substr(0, 200) : line);
            const auto expected = Wire::object(line, Wire::defaultMax);
            const auto actual = parser.object(line, Wire::defaultMax);
            // Stops the test on a mismatch, because the branches below read the value or the error
            // of both results.
            ASSERT_EQ(actual.has_value(), expected.has_value());
            if (expected) {
                // Written out, so that 1 and 1.0 or 0 and -0.0 differ.
                EXPECT_EQ(actual->dump(), expected->dump());
            } else {
                EXPECT_EQ(actual.error(), expected.error());
                EXPECT_EQ(actual.error().platformDescription, expected.error().platformDescription);
            }
        }
    }
}

TEST(ClaudeFrameParserTest, RefusesNestingPastTheBoundAsABrokenFrame)
{
    ClaudeFrameParser parser;
    // maxDepth - 1 arrays plus the object make exactly maxDepth levels, the deepest accepted line.
    // One more array is refused.
    EXPECT_TRUE(parser.object(nested(StrictJson::maxDepth - 1), Wire::defaultMax).has_value());
    for (const int depth : {static_cast<int>(StrictJson::maxDepth), 100000}) {
        SCOPED_TRACE(depth);
        const std::string line = nested(depth);
        // Shows that the line fits the byte limit, so the refusal below comes from its depth.
        ASSERT_LE(line.size(), Wire::defaultMax);
        const auto refused = parser.object(line, Wire::defaultMax);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), ClaudeNativeFailure::protocolFailure);
    }
}

TEST(ClaudeFrameParserTest, KeepsTheByteLimit)
{
    ClaudeFrameParser parser;
    const std::string line = R"({"a":"bc"})";
    // The limit is inclusive: the line has 10 bytes, so a limit of 10 accepts it and 9 refuses it.
    EXPECT_TRUE(parser.object(line, line.size()).has_value());
    const auto over = parser.object(line, line.size() - 1);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), ClaudeNativeFailure::protocolFailure);
}

} // namespace

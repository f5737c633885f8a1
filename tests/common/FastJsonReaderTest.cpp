#include "common/FastJsonReader.h"
#include "common/FastJsonView.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Json = StrictJson::Json;

// The value written out with the kind of every number, so that 1 and 1.0, or
// an unsigned 0 and a signed 0, differ.
std::string described(const Json& value)
{
    std::string out;
    switch (value.type()) {
    case Json::value_t::object:
        out += '{';
        for (auto it = value.begin(); it != value.end(); ++it) out += Json(it.key()).dump() + ':' + described(*it) + ',';
        return out + '}';
    case Json::value_t::array:
        out += '[';
        for (const auto& item : value) out += described(item) + ',';
        return out + ']';
    case Json::value_t::number_unsigned:
        return "u" + value.dump();
    case Json::value_t::number_integer:
        return "i" + value.dump();
    case Json::value_t::number_float:
        return "f" + value.dump();
    default:
        return value.dump();
    }
}

std::string nested(std::size_t depth, const std::string& core = "\"x\"")
{
    return std::string(depth, '[') + core + std::string(depth, ']');
}

// Every text must read exactly as the strict reader reads it: the same value
// with the same kinds of numbers, or the same failure in the same words.
TEST(FastJsonReader, ReadsEveryTextAsTheStrictReaderDoes)
{
    const std::vector<std::string> texts = {
        "{}",
        "[]",
        R"("text")",
        "true",
        R"({"a":{"b":[true,false,null,"c",[],{}]}})",
        R"({"a":"first","b":"x","a":"last"})",
        R"({"a":{"x":"y"},"a":["z"]})",
        R"({"b":1,"a":2,"c":{"z":1,"y":2}})",
        R"({"\u0061":"key written as an escape"})",
        R"({"s":"안녕 \"quoted\" \\ \/ \n\t \u00e9 \ud83d\ude00"})",
        R"({"nul":"\u0000","del":")" "\x7f" R"("})",
        // numbers: every kind, negative zero, the edges of each kind
        R"({"n":1,"f":1.0,"e":1e2,"E":1E2,"neg":-3,"frac":-0.5})",
        "0",
        "-0",
        "[-0]",
        R"({"z":-0})",
        R"({"z":0,"t":"a-0"})",
        R"({"z":0,"t":"2024-01-02"})",
        R"({"z":-0.0,"e":-0e1,"E":-0E1})",
        R"([0,-0,0.0,-0.0])",
        R"({"max":9223372036854775807,"over":9223372036854775808,"min":-9223372036854775808})",
        R"({"big":18446744073709551615,"bigger":18446744073709551616,"neg":-9223372036854775809})",
        R"({"long":123456789012345678901234567890})",
        R"({"tiny":1e-400,"negtiny":-1e-400})",
        R"({"huge":1e400})",
        R"({"near":1.7976931348623157e308,"past":1.7976931348623159e308})",
        R"({"round":0.1,"hard":2.2250738585072011e-308,"digits":3.141592653589793238462643383279})",
        R"({"lead":01})",
        R"({"dot":1.})",
        R"({"plus":+1})",
        R"({"ms":1700000000000})",
        // escapes and surrogates
        R"({"a":"\udc00"})",
        R"({"a":"\ud800"})",
        R"({"a":"\ud800\u0041"})",
        R"({"a":"\x"})",
        R"({"a":"\u12G4"})",
        // bytes outside the grammar or outside UTF-8
        std::string("{\"a\":\"x\x01y\"}"),
        std::string("{\"a\":\"b\"}\t\r\n "),
        std::string("{\"a\":\"b\"}\f"),
        std::string("\xEF\xBB\xBF{\"a\":\"b\"}"),
        std::string("{\"a\":\"\xc0\x80\"}"),
        std::string("{\"a\":\"\xc1\xbf\"}"),
        std::string("{\"a\":\"\xe0\x80\x80\"}"),
        std::string("{\"a\":\"\xf0\x80\x80\x80\"}"),
        std::string("{\"a\":\"\xed\xa0\x80\"}"),
        std::string("{\"a\":\"\xed\xbf\xbf\"}"),
        std::string("{\"a\":\"\xf4\x90\x80\x80\"}"),
        std::string("{\"a\":\"\xf5\x80\x80\x80\"}"),
        std::string("{\"a\":\"\xf8\x88\x80\x80\x80\"}"),
        std::string("{\"a\":\"\xff\"}"),
        std::string("{\"a\":\"\x80\"}"),
        std::string("{\"a\":\"\xe2\x82\"}"),
        std::string("{\"a\":\"x\"}\xc3"),
        std::string("{\"\xe2\x82\":1}"),
        std::string("{\"a\":\"\xef\xbf\xbe \xf4\x8f\xbf\xbf \xed\x9f\xbf \xee\x80\x80\"}"),
        // structure
        R"({"a":tru})",
        R"({"a":"b",})",
        R"({"a" "b"})",
        R"({"a":"b"} {})",
        R"([1,2)",
        "",
        " ",
        // nesting on both sides of the bound
        nested(StrictJson::maxDepth),
        nested(StrictJson::maxDepth + 1),
        nested(StrictJson::maxDepth - 1, "{\"k\":-0}"),
        nested(StrictJson::maxDepth, "{}"),
        nested(3000),
        nested(100000),
    };
    FastJsonReader reader;
    for (int round = 0; round < 2; ++round) {
        for (const auto& text : texts) {
            SCOPED_TRACE(text.size() > 200 ? text.substr(0, 200) : text);
            const auto expected = StrictJson::read(text);
            const auto actual = reader.read(text);
            ASSERT_EQ(actual.has_value(), expected.has_value());
            if (expected) {
                EXPECT_EQ(described(*actual), described(*expected));
            } else {
                EXPECT_EQ(actual.error(), expected.error());
            }
        }
    }
}

// A long text, read as a whole by the quick parser, still equals the strict
// reading; the reader keeps its buffers from a longer text for a shorter one.
TEST(FastJsonReader, LongTextsAndShorterOnesAfterThem)
{
    Json list = Json::array();
    for (int i = 0; i < 2000; ++i) {
        list.push_back({{"id", "chat-" + std::to_string(i)}, {"name", "연결된 채팅 " + std::to_string(i)},
                        {"observedAtMs", 1700000000000 + i}, {"ratio", i / 7.0}, {"offset", -i}});
    }
    const std::string text = Json{{"event", "profiles"}, {"params", {{"connections", list}}}}.dump();
    FastJsonReader reader;
    for (const std::string& each : {text, std::string(R"({"a":1})"), text.substr(0, text.size() - 1)}) {
        const auto expected = StrictJson::read(each);
        const auto actual = reader.read(each);
        ASSERT_EQ(actual.has_value(), expected.has_value());
        if (expected) {
            EXPECT_EQ(described(*actual), described(*expected));
        } else {
            EXPECT_EQ(actual.error(), expected.error());
        }
    }
}

// A value read aside is left out of the tree, and only that value: every
// text is still accepted or refused as the strict reader does, with the same
// words, whatever the left-out value holds, and the caller gets the value the
// tree would hold at the path.
TEST(FastJsonReader, AValueReadAsideIsLeftOutAndEverythingElseReadsAsStrictly)
{
    constexpr std::string_view path[] = {"params", "list"};
    std::optional<std::string> given;
    const FastJsonReader::Aside aside{path, [&](const FastJsonView* value) {
                                          given = value == nullptr ? "none"
                                                  : value->isArray() ? "array"
                                                  : value->isObject() ? "object"
                                                                       : "other";
                                      }};
    const auto items = [](std::size_t count, const std::string& last = "{\"k\":1}") {
        std::string text = "[";
        for (std::size_t i = 1; i < count; ++i) text += "{\"k\":" + std::to_string(i) + "},";
        return text + (count > 0 ? last : "") + "]";
    };
    const auto line = [](const std::string& value) { return R"({"event":"e","params":{"a":[1,2,3,4,5],"list":)" + value + "}}"; };
    const struct {
        std::string text;
        std::optional<std::string> given;
    } cases[] = {
        {line(items(0)), "array"},
        {line(items(400)), "array"},
        // the path leads through objects only
        {R"({"params":[{"list":[1,2,3,4,5]}]})", "none"},
        {R"({"params":{"list":{"a":1,"b":2,"c":3,"d":4}}})", "object"},
        {R"({"list":[1,2,3,4,5],"params":{"other":[1,2,3,4,5]}})", "none"},
        {R"([{"params":{"list":[1,2,3,4,5]}}])", "none"},
        // a key met again gives its last value
        {R"({"params":{"list":[1,2,3,4,5],"list":7}})", "other"},
        {R"({"params":{"list":7,"list":[1,2,3,4,5]}})", "array"},
        // the left-out value: deepest allowed, too deep (an empty container too), bad UTF-8, bad syntax, a control byte
        {line(items(5, nested(StrictJson::maxDepth - 3))), "array"},
        {line(items(5, nested(StrictJson::maxDepth - 2))), std::nullopt},
        {line(items(5, nested(StrictJson::maxDepth - 3, "[]"))), std::nullopt},
        {line(items(5, nested(StrictJson::maxDepth - 3, "{}"))), std::nullopt},
        {line(items(5, nested(StrictJson::maxDepth - 4, "{}"))), "array"},
        {line(items(5, nested(100000))), std::nullopt},
        {line(items(5, "\"\xff\"")), std::nullopt},
        {line(items(5, "{\"k\":}")), std::nullopt},
        {line(items(5, "\"tab\t\"")), std::nullopt},
        {line(items(5)) + "x", std::nullopt},
    };
    FastJsonReader reader;
    for (const auto& each : cases) {
        SCOPED_TRACE(each.text.size() > 200 ? each.text.substr(0, 200) : each.text);
        given.reset();
        const auto expected = StrictJson::read(each.text);
        const auto actual = reader.read(each.text, aside);
        EXPECT_EQ(actual.taken, each.given.has_value());
        EXPECT_EQ(given, each.given);
        ASSERT_EQ(actual.value.has_value(), expected.has_value());
        if (!expected) {
            EXPECT_EQ(actual.value.error(), expected.error());
            continue;
        }
        Json wanted = *expected;
        if (actual.taken && wanted.is_object() && wanted["params"].is_object() && wanted["params"].contains("list")) {
            wanted["params"]["list"] = nullptr;
        }
        EXPECT_EQ(described(*actual.value), described(wanted));
    }
}

} // namespace

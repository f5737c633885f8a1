/*
 * Pins two JSON writers, one sorting keys and one keeping insertion order, and the rule that both
 * give no text for malformed UTF-8.
 */
#include "common/JsonWrite.h"

#include <gtest/gtest.h>

TEST(JsonWrite, SortedIsCompactWithSortedKeysAndPlainSlashes)
{
    nlohmann::json v = {{"z", 1}, {"a", "x/y"}, {"m", {{"k", "\xEC\x88\x98\xEC\x8B\xA0"}, {"b", true}}}};
    EXPECT_EQ(JsonWrite::sorted(v), "{\"a\":\"x/y\",\"m\":{\"b\":true,\"k\":\"\xEC\x88\x98\xEC\x8B\xA0\"},\"z\":1}");
}

TEST(JsonWrite, CompactKeepsInsertionOrder)
{
    nlohmann::ordered_json v;
    v["id"] = 7;
    v["method"] = "profiles/get";
    v["params"] = nlohmann::ordered_json::object();
    EXPECT_EQ(JsonWrite::compact(v), R"({"id":7,"method":"profiles/get","params":{}})");
}

TEST(JsonWrite, IllFormedTextIsRefused)
{
    nlohmann::json value = {{"a", std::string("\xff")}};
    EXPECT_EQ(JsonWrite::sorted(value), std::nullopt);
    // A lone lead byte in a key, so checking the values alone would miss it.
    nlohmann::json key = {{std::string("\xc3"), 1}};
    EXPECT_EQ(JsonWrite::sorted(key), std::nullopt);
    // A three-byte sequence cut after two, inside an array behind a good string, so the refusal
    // must reach nested items.
    nlohmann::ordered_json nested = {{"a", {std::string("ok"), std::string("\xe2\x82")}}};
    EXPECT_EQ(JsonWrite::compact(nested), std::nullopt);
}

TEST(JsonWrite, ControlCharactersAreEscaped)
{
    nlohmann::json v = {{"a", "line\nnext\t\x01"}};
    EXPECT_EQ(JsonWrite::sorted(v), R"({"a":"line\nnext\t\u0001"})");
}

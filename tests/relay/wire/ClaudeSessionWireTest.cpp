/*
 * Checks how session messages are turned into bytes and back: size-capped JSON lines, small
 * readers for single values, a challenge line, a proof line built from it, and the rules a
 * metadata record must meet. Most tests are tables whose rows give an input and its expected
 * result, with the row's label or text put in the failure trace. Limits are tested in pairs, the
 * last accepted size beside the first refused one. Refusals are compared by failure kind as well
 * as by success, because a broken rule and an error raised by the JSON library are reported
 * differently. The tests share no changing state and can run in any order.
 */
#include "common/JsonWrite.h"
#include "relay/wire/ClaudeSessionFrames.h"
#include "relay/wire/ClaudeSessionWire.h"
#include "relay/SessionSamples.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::json;
namespace Wire = ClaudeSessionWire;

// Throws on malformed text, so it is given only valid JSON. Going through text keeps the
// spelling's number type: "1" becomes an integer and "1.0" a float, which the number readers are
// tested on.
Json parsed(std::string_view text) { return Json::parse(text); }

using RelaySessionSamples::sessionUuid;
using RelaySessionSamples::instanceHex;

// The smallest record the metadata rules accept, so a case that changes one entry shows the effect
// of that entry alone. It lists no capabilities, and its engine version is also the lowest one
// accepted.
Json baseMetadata()
{
    return Json{
        {"version", 1},
        {"session_id", sessionUuid},
        {"workspace", "/Users/me/project"},
        {"engine_version", "2.1.328"},
        {"surface", "terminal"},
        {"instance_id", instanceHex},
        {"connection_ticket", "ticket-abc"},
    };
}

// Swaps the connection ticket for a context.
void useContext(Json& metadata)
{
    // The erase is needed because a record holding both connection keys is refused, as is one
    // holding neither.
    metadata.erase("connection_ticket");
    metadata["context_id"] = "context-1";
}

TEST(ClaudeSessionWireTest, FailureKindsEndInTheirErrorCodes)
{
    EXPECT_EQ(errorCode(ClaudeNativeFailure::unsupported), "HOST_UNSUPPORTED");
    // Two kinds share one code here, so a test that must tell a proof failure from a protocol
    // failure has to compare the kind, not the code.
    EXPECT_EQ(errorCode(ClaudeNativeFailure::proof), "HOST_PROOF_UNAVAILABLE");
    EXPECT_EQ(errorCode(ClaudeNativeFailure::protocolFailure), "HOST_PROOF_UNAVAILABLE");
    EXPECT_EQ(errorCode(ClaudeNativeFailure::uncertain), "DELIVERY_UNCERTAIN");
    EXPECT_EQ(ClaudeNativeError(ClaudeNativeFailure::uncertain).errorCode(), "DELIVERY_UNCERTAIN");
    EXPECT_EQ(ClaudeNativeError::platform("listing failed").errorCode(), "HOST_PROOF_UNAVAILABLE");
    // A platform error ends in the same code as a proof failure yet must not compare equal to it.
    // Otherwise the kind checks in the other tests could pass on a library error.
    EXPECT_FALSE(ClaudeNativeError::platform("x") == ClaudeNativeFailure::proof);
}

TEST(ClaudeSessionWireTest, EncodeWritesSortedCompactLinesWithinTheLimit)
{
    const Json frame = {{"type", "ack"}, {"path", "/a/b"}, {"n", 2}, {"text", "한글"}};
    // Keys come out in byte order whatever order they were given in. The slash is not escaped and
    // the Korean letters stay as raw UTF-8.
    EXPECT_EQ(Wire::encode(frame).value_or("<failed>"), "{\"n\":2,\"path\":\"/a/b\",\"text\":\"한글\",\"type\":\"ack\"}\n");

    // {"a":"…"} plus a line feed is 9 bytes around the text.
    const Json atLimit = {{"a", std::string(262144 - 9, 'x')}};
    auto line = Wire::encode(atLimit);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->size(), 262144u);
    // One letter more than the frame above, giving 262145 bytes with the line feed.
    const Json overLimit = {{"a", std::string(262144 - 8, 'x')}};
    EXPECT_EQ(Wire::encode(overLimit).error(), ClaudeNativeFailure::protocolFailure);
    // The cap counts the line feed: 9 bytes around the text plus 2 letters is 11, so a cap of 11
    // passes and 10 fails.
    EXPECT_TRUE(Wire::encode({{"a", "bc"}}, 11).has_value());
    EXPECT_FALSE(Wire::encode({{"a", "bc"}}, 10).has_value());

    // An array is valid JSON, but only an object may be a frame, so this breaks a protocol rule
    // rather than failing in the writer.
    EXPECT_EQ(Wire::encode(Json::array({1})).error(), ClaudeNativeFailure::protocolFailure);
    // The byte 0xff never occurs in UTF-8. The writer itself fails on it, hence a platform error
    // and not a protocol failure.
    const auto unwritable = Wire::encode({{"a", std::string("\xff")}});
    ASSERT_FALSE(unwritable.has_value());
    EXPECT_TRUE(unwritable.error().isPlatform());
    EXPECT_EQ(unwritable.error().errorCode(), "HOST_PROOF_UNAVAILABLE");
}

TEST(ClaudeSessionWireTest, EncodeWritesExactlyWhatTheSortedWriterWrites)
{
    // Covers the places where two writers could differ: escapes, control characters, empty keys
    // and containers, float formatting, and integers a double cannot hold, such as
    // 9007199254740993, which is 2^53 + 1. Strings with a NUL inside need their explicit length,
    // or they would end at the NUL.
    const std::vector<Json> values = {
        Json::object(),
        {{"", ""}},
        {{"plain", std::string(900, 'x')}},
        {{"quote", "say \"hi\""}, {"back\\slash", "a\\b"}, {"slash", "a/b"}},
        {{"controls", std::string("\b\f\n\r\t\x01\x1f\x7f", 8)}, {"nul", std::string("a\0b", 3)}},
        {{"한글", "안녕하세요 😀"}, {"z", "\u2028\u202e"}},
        {{"numbers", {0, -1, 9007199254740993ULL, 18446744073709551615ULL, 1.0, -0.0, 1e300, 0.1, 2.5e-8}}},
        {{"nested", {{"b", {true, false, nullptr}}, {"a", Json::array()}, {"c", {{"d", {{"e", "f"}}}}}}}},
        parsed(R"({"type":"event","request_id":"00","body":"x","display":{"sender":"s","channel":"c"},"reply_allowed":true})"),
    };
    for (const auto& value : values) {
        SCOPED_TRACE(value.dump());
        // The two writers must agree byte for byte, with the line feed as the only difference. A
        // change to the escaping or number format of one has to be made in the other too.
        const auto expected = JsonWrite::sorted(value);
        ASSERT_TRUE(expected.has_value());
        EXPECT_EQ(Wire::encode(value).value_or("<failed>"), *expected + "\n");
    }
    // Three ways to break UTF-8: a lead byte without its continuation byte, an encoded surrogate,
    // and a byte that is never valid. Each is tried as a value, as a key and deep inside an array,
    // so a check of top-level values alone would not pass.
    for (const std::string& invalid : {std::string("\xc3\x28"), std::string("\xed\xa0\x80"), std::string("ok\xff")}) {
        // Traces the raw bytes, because dump() would throw on invalid UTF-8.
        SCOPED_TRACE(invalid);
        EXPECT_FALSE(JsonWrite::sorted(Json{{"a", invalid}}).has_value());
        EXPECT_FALSE(Wire::encode({{"a", invalid}}).has_value());
        EXPECT_FALSE(Wire::encode({{invalid, "a"}}).has_value());
        EXPECT_FALSE(Wire::encode({{"a", {{"b", Json::array({invalid})}}}}).has_value());
    }
}

TEST(ClaudeSessionWireTest, ObjectAcceptsOnlyBoundedObjects)
{
    // Each row has one of three outcomes: accepted when failure is absent and platform is false,
    // an error from the JSON reader when platform is true, or else the given protocol failure.
    struct Case {
        const char* label;
        std::string bytes;
        std::size_t max;
        std::optional<ClaudeNativeFailure> failure; // absent with `platform` for a reader error
        bool platform;
    };
    // The first object is exactly 7 bytes, so a limit of 7 passes and 6 fails. Invalid UTF-8
    // counts as a protocol failure, while well-encoded text with bad syntax or trailing content is
    // a reader error. A bare number parses but is refused for not being an object.
    const std::vector<Case> cases = {
        {"object", "{\"a\":1}", 7, std::nullopt, false},
        {"one byte over", "{\"a\":1}", 6, ClaudeNativeFailure::protocolFailure, false},
        {"empty", "", 10, ClaudeNativeFailure::protocolFailure, false},
        {"invalid UTF-8", "{\"a\":\"\xc3\x28\"}", 100, ClaudeNativeFailure::protocolFailure, false},
        {"array", "[1]", 100, ClaudeNativeFailure::protocolFailure, false},
        {"bare number", "1", 100, ClaudeNativeFailure::protocolFailure, false},
        {"malformed", "{\"a\":}", 100, std::nullopt, true},
        {"trailing bytes", "{} {}", 100, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto result = Wire::object(c.bytes, c.max);
        if (!c.failure && !c.platform) {
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(*result, parsed(c.bytes));
        } else if (c.platform) {
            ASSERT_FALSE(result.has_value());
            EXPECT_TRUE(result.error().isPlatform());
            // "parse error" is part of the JSON library's own message, so this shows that the
            // reader's text is carried along in the error.
            EXPECT_NE(result.error().platformDescription.find("parse error"), std::string::npos);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), *c.failure);
        }
    }
}

TEST(ClaudeSessionWireTest, ValueReaders)
{
    const Json text256 = std::string(256, 'a');
    const Json text257 = std::string(257, 'a');
    const Json astral = "😀😀"; // four UTF-16 units
    // With no limit given, 256 units is the most a string may have. The text comes back unchanged,
    // and the spaces around " kept " below are not trimmed either.
    EXPECT_EQ(Wire::string(&text256), text256.get<std::string>());
    EXPECT_FALSE(Wire::string(&text257));
    EXPECT_TRUE(Wire::string(&astral, 4));
    EXPECT_FALSE(Wire::string(&astral, 3));
    const Json spaced = " kept ";
    EXPECT_EQ(Wire::string(&spaced), " kept ");
    const Json empty = "";
    const Json withNul = std::string("a\0b", 3);
    const Json number = 5;
    EXPECT_FALSE(Wire::string(&empty));
    EXPECT_FALSE(Wire::string(&withNul));
    EXPECT_FALSE(Wire::string(&number));
    EXPECT_FALSE(Wire::string(nullptr));
    // Units, not bytes: 256 three-byte letters fit 256 units, an astral one takes two.
    std::string letters;
    for (int n = 0; n < 256; ++n) letters += "가";
    const Json korean256 = letters;
    const Json korean257 = letters + "가";
    // Each letter takes three bytes, so cutting at a multiple of 3 never splits one. Here 254
    // letters plus 2 units for the emoji make 256, which fits. With 255 letters the sum is 257,
    // which is refused although there are only 256 characters.
    const Json astral255 = letters.substr(0, 254 * 3) + "😀";
    const Json astral257 = letters.substr(0, 255 * 3) + "😀";
    // The bad byte comes after 300 valid ones and the limit used is 1000, so length cannot be the
    // reason for refusal. Validity has to be checked to the end of the text.
    const Json invalid = std::string(300, 'a') + "\xff";
    const Json invalidShort = std::string("a\xc3\x28");
    EXPECT_TRUE(Wire::text(&korean256));
    EXPECT_FALSE(Wire::text(&korean257));
    EXPECT_TRUE(Wire::text(&astral255));
    EXPECT_FALSE(Wire::text(&astral257));
    EXPECT_FALSE(Wire::text(&invalid, 1000));
    EXPECT_FALSE(Wire::text(&invalidShort));
    EXPECT_EQ(Wire::string(&korean256), letters);

    // The numeric value counts, not the spelling, so 1.0 and 1e0 pass. A boolean must be kept out
    // explicitly, since the JSON library would convert true to 1, and 0.999 must not be rounded
    // up.
    const std::vector<std::pair<const char*, bool>> ones = {
        {"1", true}, {"1.0", true}, {"1e0", true}, {"true", false}, {"\"1\"", false}, {"2", false}, {"0.999", false}};
    for (const auto& [text, expected] : ones) {
        SCOPED_TRACE(text);
        const Json value = parsed(text);
        EXPECT_EQ(Wire::one(&value), expected);
    }
    EXPECT_FALSE(Wire::one(nullptr));

    const Json object = {{"a", 1}, {"b", 2}};
    // The object must have exactly the named keys, in any order. Repeating a name does no harm:
    // three names with two distinct ones still match two keys, so comparing plain counts would be
    // wrong.
    EXPECT_TRUE(Wire::keys(object, {"b", "a"}));
    EXPECT_TRUE(Wire::keys(object, {"a", "b", "a"}));
    EXPECT_FALSE(Wire::keys(object, {"a"}));
    EXPECT_FALSE(Wire::keys(object, {"a", "b", "c"}));
    EXPECT_FALSE(Wire::keys(object, {"a", "c"}));

    // The pattern is searched for anywhere in the text, as the "abc" case shows, so a rule for the
    // whole text needs both anchors. \z matches only at the very end, which is why the trailing
    // line feed below is refused.
    EXPECT_TRUE(Wire::matches("2.1.328", "\\A[0-9]+(?:\\.[0-9]+){1,3}\\z"));
    EXPECT_FALSE(Wire::matches("2.1.328\n", "\\A[0-9]+(?:\\.[0-9]+){1,3}\\z"));
    EXPECT_TRUE(Wire::matches("abc", "b"));
    EXPECT_FALSE(Wire::matches("abc", "(")); // a pattern that does not compile

    // SHA-256 written as 64 lowercase hex digits.
    EXPECT_EQ(Wire::hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Wire::hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ClaudeSessionWireTest, FrameValueReaders)
{
    // Only real JSON booleans count. An absent result differs from false, so a caller must not
    // test the optional as if it were the value.
    const std::vector<std::pair<const char*, std::optional<bool>>> booleans = {
        {"true", true}, {"false", false}, {"1", std::nullopt}, {"0", std::nullopt}, {"\"true\"", std::nullopt},
        {"null", std::nullopt}};
    for (const auto& [text, expected] : booleans) {
        SCOPED_TRACE(text);
        const Json value = parsed(text);
        EXPECT_EQ(ClaudeSessionFrames::boolean(&value), expected);
    }

    // 40 + 8 gives the 48 digits an id needs. The rows try 47 and 49 digits, an uppercase digit, a
    // letter past f, and the number 48, which is not text.
    const std::string id = std::string(40, 'f') + "01234567";
    const std::vector<std::pair<Json, bool>> ids = {
        {id, true}, {id.substr(1), false}, {id + "0", false}, {std::string(47, 'f') + "F", false},
        {std::string(47, 'f') + "g", false}, {48, false}};
    for (const auto& [value, expected] : ids) {
        SCOPED_TRACE(value.dump());
        EXPECT_EQ(ClaudeSessionFrames::id(&value).has_value(), expected);
    }

    // Accepts whole numbers from 0 to 9007199254740991, which is 2^53 - 1, the top of the range
    // where a double holds every integer exactly. Whole floats such as 3.0 pass, and negative zero
    // reads as 0. One above the top is refused in both integer and float spelling.
    const std::vector<std::pair<const char*, std::optional<std::int64_t>>> pages = {
        {"0", 0},
        {"-0", 0},
        {"-0.0", 0},
        {"3.0", 3},
        {"9007199254740991", 9007199254740991},
        {"-1", std::nullopt},
        {"1.5", std::nullopt},
        {"9007199254740992", std::nullopt},
        {"9007199254740992.0", std::nullopt},
        {"false", std::nullopt},
        {"\"1\"", std::nullopt},
    };
    for (const auto& [text, expected] : pages) {
        SCOPED_TRACE(text);
        const Json value = parsed(text);
        EXPECT_EQ(ClaudeSessionFrames::pageInteger(&value), expected);
    }
    EXPECT_FALSE(ClaudeSessionFrames::boolean(nullptr));
    EXPECT_FALSE(ClaudeSessionFrames::id(nullptr));
    EXPECT_FALSE(ClaudeSessionFrames::pageInteger(nullptr));
}

// Every byte value at every place, in the blocks the check reads at once and
// in the tail after them.
TEST(ClaudeSessionWireTest, LowerHexTakesOnlyLowercaseDigitsOfTheGivenCount)
{
    // 15, 16 and 17 lie around a 16-byte block, while 48 and 64 are the lengths used for ids and
    // for challenges.
    for (const std::size_t length : {1u, 15u, 16u, 17u, 48u, 64u}) {
        const std::string valid = std::string(length, '7');
        ASSERT_TRUE(Wire::lowerHex(valid, length));
        EXPECT_FALSE(Wire::lowerHex(valid, length + 1));
        EXPECT_FALSE(Wire::lowerHex(valid + "0", length));
        for (std::size_t place = 0; place < length; ++place) {
            // The counter is an int because a char could never reach 256 and the loop would not
            // end. The range test below also uses the int, so bytes above 127 are not mistaken for
            // negative values.
            for (int value = 0; value < 256; ++value) {
                std::string text = valid;
                text[place] = static_cast<char>(value);
                const bool digit = (value >= '0' && value <= '9') || (value >= 'a' && value <= 'f');
                // An assert rather than an expect, so a broken check stops at its first wrong byte
                // instead of printing thousands of failures.
                ASSERT_EQ(Wire::lowerHex(text, length), digit) << length << " " << place << " " << value;
            }
        }
    }
    EXPECT_TRUE(Wire::lowerHex("", 0));
}

TEST(ClaudeSessionWireTest, ChallengeIsSixtyFourLowercaseDigitsAndALineFeed)
{
    const std::string digits = std::string(32, 'a') + std::string(32, '7');
    EXPECT_EQ(Wire::challenge(digits + "\n").value_or("<failed>"), digits);
    // A valid line is 65 bytes. Several rows have that length too, such as 63 digits followed by
    // two line feeds, so the size alone cannot decide: all 64 digits and the final line feed must
    // be checked.
    const std::vector<std::pair<const char*, std::string>> rejected = {
        {"no line feed", digits},
        {"uppercase", std::string(32, 'A') + std::string(32, '7') + "\n"},
        {"66 bytes", digits + "\n\n"},
        {"66 bytes of digits", digits + "a\n"},
        {"63 digits", digits.substr(1) + "\n\n"},
        {"carriage return", digits.substr(1) + "\r\n"},
        {"empty", ""},
    };
    for (const auto& [label, bytes] : rejected) {
        SCOPED_TRACE(label);
        auto refused = Wire::challenge(bytes);
        ASSERT_FALSE(refused.has_value());
        // A bad challenge is a proof failure, not the protocol failure that a bad frame or bad
        // metadata gives.
        EXPECT_EQ(refused.error(), ClaudeNativeFailure::proof);
    }
}

TEST(ClaudeSessionWireTest, ProofLineCarriesTheDigestsAndTheMetadataUnchanged)
{
    // Filled in by hand, not read through the metadata parser, which would refuse a record this
    // small. The proof step therefore does not repeat the metadata rules.
    ClaudeSessionMetadata metadata;
    metadata.raw = "{\"version\":1}";
    metadata.json = metadata.raw;
    // Sixty-four digits without the line feed, the form the challenge reader returns.
    const std::string challenge = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    auto line = Wire::proof(metadata, challenge, "host/1");
    ASSERT_TRUE(line.has_value());
    // The metadata travels as an escaped string, not as a nested object, so the receiver can
    // recover the exact bytes and compare their digest. Parsing and rewriting it could change
    // spacing or key order and break the match.
    EXPECT_EQ(*line,
              "{\"challengeSha256\":\"a8ae6e6ee929abea3afcfc5258c8ccd6f85273e0d4626d26c7279f3250f77c8e\","
              "\"hostInstance\":\"host/1\",\"kind\":\"claude\",\"metadataJson\":\"{\\\"version\\\":1}\","
              "\"metadataSha256\":\"2430f1a2ad2982d0067885488a4c89e21ad1d7c83b115ba8f1b20acc88dfaea8\","
              "\"peerVerified\":true,\"version\":1}\n");

    // The challenge is checked again here, and the host instance follows the string reader's
    // limits: not empty, no NUL, at most 256 units. The last check in this test accepts exactly
    // 256.
    const std::vector<std::pair<const char*, std::pair<std::string, std::string>>> rejected = {
        {"uppercase challenge", {std::string(64, 'A'), "host"}},
        {"short challenge", {challenge.substr(1), "host"}},
        {"empty host instance", {challenge, ""}},
        {"host instance of 257 units", {challenge, std::string(257, 'h')}},
        {"host instance with NUL", {challenge, std::string("h\0st", 4)}},
    };
    for (const auto& [label, arguments] : rejected) {
        SCOPED_TRACE(label);
        auto refused = Wire::proof(metadata, arguments.first, arguments.second);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), ClaudeNativeFailure::proof);
    }
    EXPECT_TRUE(Wire::proof(metadata, challenge, std::string(256, 'h')).has_value());
}

// What a record's capabilities switch on, once its connection key is also taken into account.
struct Flags {
    bool refusals;
    bool waits;
    bool prompts;
};

TEST(ClaudeSessionWireTest, MetadataRules)
{
    // These helpers return edits to run later, so they capture by value; references to their
    // arguments would dangle by the time a case runs.
    const auto capabilities = [](std::vector<std::string> names) {
        return [names](Json& m) { m["capabilities"] = names; };
    };
    const auto set = [](const char* key, Json value) { return [key, value](Json& m) { m[key] = value; }; };
    const auto without = [](const char* key) { return [key](Json& m) { m.erase(key); }; };
    // Runs the edits in the order given, so a case can first move to a context and then change the
    // resulting record.
    const auto then = [](std::function<void(Json&)> first, std::function<void(Json&)> second) {
        return [first, second](Json& m) {
            first(m);
            second(m);
        };
    };
    // Nine distinct valid names, cap_a to cap_i. The first eight are accepted, so the nine-name
    // case fails by its count and not by a bad or repeated name.
    std::vector<std::string> nine;
    for (char c = 'a'; c < 'a' + 9; ++c) nine.push_back(std::string("cap_") + c);
    const std::vector<std::string> eight(nine.begin(), nine.begin() + 8);
    const std::string otherUuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

    struct Case {
        const char* label;
        std::function<void(Json&)> change;
        // Absent means the record must be refused. That differs from the value none, which means
        // accepted with every flag off.
        std::optional<Flags> accepted;
    };
    const Flags none{false, false, false};
    // A previous session and the background surface both need a context. Engine versions compare
    // by number, so 10.0.0 passes although it sorts before 2.1.328 as text; each has three numbers
    // of at most nine digits without leading zeros. Well-formed capabilities that are not known,
    // such as future_thing, are accepted. Prompts count only together with waits, and refusals
    // only with a ticket; otherwise the name is accepted but its flag stays off.
    const std::vector<Case> cases = {
        {"base", [](Json&) {}, none},
        {"both connection keys", set("context_id", "c"), std::nullopt},
        {"no connection key", without("connection_ticket"), std::nullopt},
        {"context instead of ticket", useContext, none},
        {"previous session with a ticket", set("previous_session_id", otherUuid), std::nullopt},
        {"previous session with a context", then(useContext, set("previous_session_id", otherUuid)), none},
        {"previous session equal to the session", then(useContext, set("previous_session_id", sessionUuid)),
         std::nullopt},
        {"previous session in other letter case",
         then(useContext, set("previous_session_id", "0F8FAD5B-D9CB-469F-A165-70867728950E")), none},
        {"previous session not a UUID", then(useContext, set("previous_session_id", "x")), std::nullopt},
        {"background surface with a context", then(useContext, set("surface", "background")), none},
        {"background surface with a ticket", set("surface", "background"), std::nullopt},
        {"vscode surface", set("surface", "vscode"), none},
        {"desktop surface", set("surface", "desktop"), none},
        {"unknown surface", set("surface", "web"), std::nullopt},
        {"unknown key", set("extra", 1), std::nullopt},
        {"version 1.0", set("version", 1.0), none},
        {"version true", set("version", true), std::nullopt},
        {"version text", set("version", "1"), std::nullopt},
        {"version 2", set("version", 2), std::nullopt},
        {"no version", without("version"), std::nullopt},
        {"uppercase session UUID", set("session_id", "0F8FAD5B-D9CB-469F-A165-70867728950E"), none},
        {"session not a UUID", set("session_id", "0f8fad5b-d9cb-469f-a165-70867728950"), std::nullopt},
        {"relative workspace", set("workspace", "Users/me"), std::nullopt},
        {"workspace of 4096 units", set("workspace", "/" + std::string(4095, 'w')), none},
        {"workspace of 4097 units", set("workspace", "/" + std::string(4096, 'w')), std::nullopt},
        {"oldest engine", set("engine_version", "2.1.328"), none},
        {"engine one below", set("engine_version", "2.1.327"), std::nullopt},
        {"engine 1.99.999", set("engine_version", "1.99.999"), std::nullopt},
        {"engine 10.0.0", set("engine_version", "10.0.0"), none},
        {"engine with a leading zero", set("engine_version", "02.1.328"), std::nullopt},
        {"engine of two numbers", set("engine_version", "2.1"), std::nullopt},
        {"engine of four numbers", set("engine_version", "2.1.328.1"), std::nullopt},
        {"engine with trailing space", set("engine_version", "2.1.328 "), std::nullopt},
        {"engine of ten digits", set("engine_version", "2.1.1000000000"), std::nullopt},
        {"engine of nine digits", set("engine_version", "2.1.999999999"), none},
        {"uppercase instance", set("instance_id", std::string(48, 'A')), std::nullopt},
        {"short instance", set("instance_id", std::string(47, 'a')), std::nullopt},
        {"empty ticket", set("connection_ticket", ""), std::nullopt},
        {"ticket of 8192 units", set("connection_ticket", std::string(8192, 't')), none},
        {"ticket of 8193 units", set("connection_ticket", std::string(8193, 't')), std::nullopt},
        {"ticket with NUL", set("connection_ticket", std::string("t\0t", 3)), std::nullopt},
        {"context of 257 units", then(useContext, set("context_id", std::string(257, 'c'))), std::nullopt},
        {"plugin version", set("plugin_version", std::string(64, 'e')), none},
        {"uppercase plugin version", set("plugin_version", std::string(64, 'E')), std::nullopt},
        {"no capabilities listed", capabilities({}), std::nullopt},
        {"eight capabilities", capabilities(eight), none},
        {"nine capabilities", capabilities(nine), std::nullopt},
        {"repeated capability", capabilities({"connect_wait", "connect_wait"}), std::nullopt},
        {"capability with uppercase", capabilities({"Connect_wait"}), std::nullopt},
        {"capability beginning with a digit", capabilities({"1wait"}), std::nullopt},
        {"capability of 32 characters", capabilities({std::string(32, 'c')}), none},
        {"capability of 33 characters", capabilities({std::string(33, 'c')}), std::nullopt},
        {"capability not a text", set("capabilities", Json::array({1})), std::nullopt},
        {"capabilities not a list", set("capabilities", "connect_wait"), std::nullopt},
        {"waits and prompts", capabilities({"connect_wait", "reconnect_prompt", "future_thing"}),
         Flags{false, true, true}},
        {"prompts without waits", capabilities({"reconnect_prompt"}), none},
        {"refusals with a ticket", capabilities({"ticket_refusal"}), Flags{true, false, false}},
        {"refusals with a context", then(useContext, capabilities({"ticket_refusal"})), none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh record for each case, so no edit leaks into the next one.
        Json object = baseMetadata();
        c.change(object);
        const std::string bytes = object.dump();
        auto result = Wire::metadata(bytes);
        if (!c.accepted) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), ClaudeNativeFailure::protocolFailure);
            // The checks below read the result's value, which a refused record does not have.
            continue;
        }
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->refusals, c.accepted->refusals);
        EXPECT_EQ(result->waits, c.accepted->waits);
        EXPECT_EQ(result->prompts, c.accepted->prompts);
        // Both fields must repeat the input bytes, not a rewritten form, since the proof line
        // carries the metadata text and its digest.
        EXPECT_EQ(result->raw, bytes);
        EXPECT_EQ(result->json, bytes);
        // Expected values come from the edited record, so the uppercase session case also shows
        // that letter case is kept. The instance can be compared with the constant because no
        // accepted case changes it.
        EXPECT_EQ(result->sessionID, object["session_id"].get<std::string>());
        EXPECT_EQ(result->workspace, object["workspace"].get<std::string>());
        EXPECT_EQ(result->engineVersion, object["engine_version"].get<std::string>());
        EXPECT_EQ(result->instanceID, instanceHex);
    }
}

TEST(ClaudeSessionWireTest, MetadataIsBoundedBeforeItIsParsed)
{
    std::string atLimit = baseMetadata().dump();
    // Pads the record to exactly the limit. This relies on the base record being shorter than
    // that, as resize would otherwise cut it.
    atLimit.resize(Wire::metadataMax, ' '); // white space after the object is still JSON
    auto accepted = Wire::metadata(atLimit);
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(accepted->raw, atLimit);

    // Not JSON at all, so only the size check can give protocolFailure.
    const std::string overLimit(Wire::metadataMax + 1, '{');
    auto rejected = Wire::metadata(overLimit);
    ASSERT_FALSE(rejected.has_value());
    EXPECT_EQ(rejected.error(), ClaudeNativeFailure::protocolFailure);
    // The same text one byte shorter passes the size check and reaches the JSON reader, so the
    // error changes to a platform one. Together the two cases fix both the limit and the order of
    // the checks.
    auto malformed = Wire::metadata(std::string(Wire::metadataMax, '{'));
    ASSERT_FALSE(malformed.has_value());
    EXPECT_TRUE(malformed.error().isPlatform());
}

} // namespace

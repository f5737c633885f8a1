/*
 * Holds the session frame parser to the slower route it stands in for. A reference answer comes
 * from Wire::object, which reads a line into a JSON object, then from
 * ClaudeSessionFrames::validate and Wire::encode. The parser has to give the same verdict, the
 * same failure and the same written bytes. Two tables of lines drive the comparison, and each runs
 * twice through one parser, so anything it keeps from one line to the next would show up as a
 * difference. Smaller tests fix the absolute limits on nesting and size, which a comparison alone
 * would not catch if both routes moved together.
 */
#include "relay/session/ClaudeFrameParser.h"

#include "relay/SessionSamples.h"
#include "relay/wire/ClaudeSessionFrames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Json = nlohmann::json;
namespace Wire = ClaudeSessionWire;

// Gives an object whose member holds `depth` arrays around one text, so the whole line has depth +
// 1 levels. Its length is 2 * depth + 9 bytes: nested(3) is {"a":[[["x"]]]}, 15 bytes.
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
    // Accepted and broken lines stand side by side, because the test asks only for agreement and
    // states no verdict of its own. The number edges are exact: 18446744073709551615 is the
    // largest unsigned 64-bit integer, the value after it no longer fits, and -9223372036854775809
    // is one below the smallest signed one. Raw literals leave escapes for the parser to read,
    // while ordinary literals with \x put the actual bytes into the line.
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
    // One parser serves all lines and both rounds. A refused line must leave nothing behind that
    // changes the reading of the next, and the second round repeats the first lines after the
    // deepest nesting.
    ClaudeFrameParser parser;
    for (int round = 0; round < 2; ++round) {
        for (const auto& line : lines) {
            // Cut to 200 bytes, since nested(100000) alone would put 200009 bytes into a failure
            // message.
            SCOPED_TRACE(line.size() > 200 ? line.substr(0, 200) : line);
            const auto expected = Wire::object(line, Wire::defaultMax);
            const auto actual = parser.object(line, Wire::defaultMax);
            // An assertion rather than an expectation: the lines below open either the value or
            // the error of both results, which is valid only when the two agree.
            ASSERT_EQ(actual.has_value(), expected.has_value());
            if (expected) {
                // Written out, so that 1 and 1.0 or 0 and -0.0 differ.
                EXPECT_EQ(actual->dump(), expected->dump());
            } else {
                EXPECT_EQ(actual.error(), expected.error());
                // The description is checked as well as the kind of failure, so a caller that logs
                // it sees the same text from either route.
                EXPECT_EQ(actual.error().platformDescription, expected.error().platformDescription);
            }
        }
    }
}

// States the verdict outright, where the comparison above would still pass if both routes accepted
// too deep a line.
TEST(ClaudeFrameParserTest, RefusesNestingPastTheBoundAsABrokenFrame)
{
    ClaudeFrameParser parser;
    // maxDepth - 1 arrays and the object around them make exactly maxDepth levels, the deepest
    // line still accepted. One more array is the first refusal in the loop below.
    EXPECT_TRUE(parser.object(nested(StrictJson::maxDepth - 1), Wire::defaultMax).has_value());
    for (const int depth : {static_cast<int>(StrictJson::maxDepth), 100000}) {
        SCOPED_TRACE(depth);
        const std::string line = nested(depth);
        // Keeps the cause of the refusal certain: a line over the byte limit would be refused for
        // its size and prove nothing about depth.
        ASSERT_LE(line.size(), Wire::defaultMax);
        const auto refused = parser.object(line, Wire::defaultMax);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), ClaudeNativeFailure::protocolFailure);
    }
}

// The limit is inclusive and counts the line without a line feed. The sample has 10 bytes, so a
// limit of 10 accepts it and a limit of 9 refuses it as a protocol failure.
TEST(ClaudeFrameParserTest, KeepsTheByteLimit)
{
    ClaudeFrameParser parser;
    const std::string line = R"({"a":"bc"})";
    EXPECT_TRUE(parser.object(line, line.size()).has_value());
    const auto over = parser.object(line, line.size() - 1);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), ClaudeNativeFailure::protocolFailure);
}

// Carries the same sample ids that the ready case below writes into its line. Validation receives
// both, so the two must be changed together.
ClaudeSessionMetadata session()
{
    ClaudeSessionMetadata metadata;
    metadata.sessionID = RelaySessionSamples::sessionUuid;
    metadata.instanceID = RelaySessionSamples::instanceHex;
    metadata.waits = true;
    return metadata;
}

// An event line with the members in the given order; `extra` is spliced in
// before the closing brace.
std::string eventLine(const std::string& body, const std::string& extra = "", bool sorted = false)
{
    // 47 zeros and one digit make the 48 characters of a request id; the table has a case with 47
    // that is refused.
    const std::string id = std::string(47, '0') + "7";
    // In this form `extra` goes between dispatch_id and event_id, where display and display_text
    // fall alphabetically, and not before the closing brace. The sorted line without spaces is
    // byte for byte what the encoder writes, apart from the line feed.
    if (sorted) {
        return R"({"automatic_response":false,"body":")" + body + R"(","dispatch_id":"d")" + extra
            + R"(,"event_id":"e","reply_allowed":true,"request_id":")" + id + R"(","type":"event"})";
    }
    // No comma is added before `extra`, so the caller supplies its own. The cases with a missing
    // or a stray comma depend on that.
    return R"({"type":"event","request_id":")" + id + R"(","event_id":"e","dispatch_id":"d","body":")" + body
        + R"(","reply_allowed":true,"automatic_response":false)" + extra + "}";
}

// Every frame is taken or refused exactly as the object, the full check and
// the encoder take it; plain events (with display texts, escapes or any key
// order) skip the object, everything else goes through it.
TEST(ClaudeFrameParserTest, ChecksAndWritesEveryFrameAsTheObjectPathDoes)
{
    using RelaySessionSamples::units;
    // quick means taken with no object built, object means taken with one, and refused means no
    // frame at all. The first two tell apart routes that accept equally, so a plain event that
    // slips onto the slower route fails the test.
    enum class Path { quick, object, refused };
    // The keys are deliberately out of order, so the quick path has to sort inside the display too
    // in order to match the encoder.
    const std::string nicknames = R"(,"display":{"to_nickname":"b","sender":"s","from_nickname":"a","title":"t"})";
    const std::string ready = R"({"type":"ready","request_id":")" + std::string(48, 'b') + R"(","session_id":")"
        + RelaySessionSamples::sessionUuid + R"(","instance_id":")" + RelaySessionSamples::instanceHex
        + R"(","context_id":"c","lease":"l","receiving":true})";
    // 14 is the length of "event_id":"e" with its quotes, so the whole member is swapped and the
    // rest of the line stays as it was.
    const auto withEventID = [](const std::string& eventID) {
        std::string line = eventLine("x");
        return line.replace(line.find(R"("event_id":"e")"), 14, R"("event_id":")" + eventID + "\"");
    };
    // The case using this also turns reply_allowed to false. It replaces 20 characters, the length
    // of "reply_allowed":true, at a position found in the plain line, which still holds because
    // `extra` comes later.
    const std::string classification =
        R"(,"classification":{"kind":"person_request_classification","request_id":"p","revision":1,"candidate_inbox_ids":["i"],)"
        R"("profiles_page":{"offset":0,"next_offset":null,"total":1},"profiles":[{"inbox_id":"i"}]})";
    struct Case {
        std::string name;
        std::string line;
        Path path;
    };
    // Limits come in pairs, one value at the edge and one just past it. Text is counted in UTF-16
    // units, not bytes or characters: 8192 emoji of two units each make 16384 and pass, while 8193
    // make 16386 and are refused. substr(15) drops {"type":"event" so that a case can write that
    // opening differently. Repeated keys take the object path, where the last value counts: a
    // second body "y" is accepted, an empty one is refused.
    const std::vector<Case> cases = {
        {"plain, service order", eventLine("hello"), Path::quick},
        {"plain, already sorted", eventLine("hello", "", true), Path::quick},
        {"white space between tokens", " { \"type\" : \"event\"" + eventLine("x").substr(15), Path::quick},
        {"escapes read and written again", eventLine(R"(\"q\" \\ \/ \u00e9 \ud83d\ude00 \n\t \u0001 \u007f)"), Path::quick},
        {"a key written as an escape", R"({"\u0074ype":"event")" + eventLine("x").substr(15), Path::quick},
        {"Korean body", eventLine("안녕하세요"), Path::quick},
        {"body of 16384 units", eventLine(units(16384)), Path::quick},
        {"body of 16385 units", eventLine(units(16385)), Path::refused},
        {"body of 16384 astral units", eventLine([] { std::string s; for (int i = 0; i < 8192; ++i) s += "😀"; return s; }()), Path::quick},
        {"body of 16386 astral units", eventLine([] { std::string s; for (int i = 0; i < 8193; ++i) s += "😀"; return s; }()), Path::refused},
        {"empty body", eventLine(""), Path::refused},
        {"NUL in the body", eventLine(R"(a\u0000b)"), Path::refused},
        {"lone surrogate", eventLine(R"(\ud800)"), Path::refused},
        {"raw tab in the body", eventLine("a\tb"), Path::refused},
        {"display text of 20480", eventLine("x", R"(,"display_text":")" + units(20480) + "\""), Path::quick},
        {"display text of 20481", eventLine("x", R"(,"display_text":")" + units(20481) + "\""), Path::refused},
        {"event id of 256", withEventID(units(256)), Path::quick},
        {"event id of 257", withEventID(units(257)), Path::refused},
        {"display with nicknames", eventLine("x", nicknames), Path::quick},
        {"display with a channel", eventLine("x", R"(,"display":{"sender":"s","channel":"c"})"), Path::quick},
        {"display with every key", eventLine("x", R"(,"display":{"sender":"s","channel":"c","recipient_inbox":"r","recipient_profile":"p","recipient_setup":"display_name","title":"t","from_nickname":"a","from_inbox":"fi","from_inbox_display_name":"fd","to_nickname":"b","to_inbox":"ti","to_inbox_display_name":"td"})"), Path::quick},
        {"display text of 80", eventLine("x", R"(,"display":{"sender":")" + units(80) + R"(","channel":"c"})"), Path::quick},
        {"display text of 81", eventLine("x", R"(,"display":{"sender":")" + units(81) + R"(","channel":"c"})"), Path::refused},
        {"blank display text", eventLine("x", R"(,"display":{"sender":" \n ","channel":"c"})"), Path::refused},
        {"bidirectional override", eventLine("x", R"(,"display":{"sender":"a\u202eb","channel":"c"})"), Path::refused},
        {"C1 control in display", eventLine("x", R"(,"display":{"sender":"a\u0085b","channel":"c"})"), Path::refused},
        {"display without sender", eventLine("x", R"(,"display":{"channel":"c"})"), Path::refused},
        {"one nickname", eventLine("x", R"(,"display":{"sender":"s","from_nickname":"a","channel":"c"})"), Path::refused},
        {"title without nicknames", eventLine("x", R"(,"display":{"sender":"s","channel":"c","title":"t"})"), Path::refused},
        {"recipient setup other", eventLine("x", R"(,"display":{"sender":"s","channel":"c","recipient_inbox":"r","recipient_setup":"x"})"), Path::refused},
        {"recipient setup alone", eventLine("x", R"(,"display":{"sender":"s","channel":"c","recipient_setup":"display_name"})"), Path::refused},
        {"inbox name without inbox", eventLine("x", R"(,"display":{"sender":"s","from_nickname":"a","to_nickname":"b","to_inbox_display_name":"n"})"), Path::refused},
        {"unknown display key", eventLine("x", R"(,"display":{"sender":"s","channel":"c","colour":"red"})"), Path::refused},
        {"display value a number", eventLine("x", R"(,"display":{"sender":1,"channel":"c"})"), Path::refused},
        {"display not an object", eventLine("x", R"(,"display":"s")"), Path::refused},
        {"repeated display key", eventLine("x", R"(,"display":{"sender":"s","sender":"t","channel":"c"})"), Path::object},
        {"repeated top key", eventLine("x", R"(,"body":"y")"), Path::object},
        {"repeated key, last invalid", eventLine("x", R"(,"body":"")"), Path::refused},
        {"unknown key", eventLine("x", R"(,"colour":"red")"), Path::refused},
        {"missing key", R"({"type":"event","request_id":")" + std::string(48, '0') + R"(","event_id":"e","dispatch_id":"d","body":"b","reply_allowed":true})", Path::refused},
        {"Boolean as a number", R"({"type":"event","request_id":")" + std::string(48, '0') + R"(","event_id":"e","dispatch_id":"d","body":"b","reply_allowed":1,"automatic_response":false})", Path::refused},
        {"upper-case request id", R"({"type":"event","request_id":")" + std::string(48, 'A') + R"(","event_id":"e","dispatch_id":"d","body":"b","reply_allowed":true,"automatic_response":false})", Path::refused},
        {"short request id", R"({"type":"event","request_id":")" + std::string(47, '0') + R"(","event_id":"e","dispatch_id":"d","body":"b","reply_allowed":true,"automatic_response":false})", Path::refused},
        {"classification", eventLine("x", classification).replace(eventLine("x").find("\"reply_allowed\":true"), 20, "\"reply_allowed\":false"), Path::object},
        {"ready", ready, Path::object},
        {"status", R"({"type":"status","request_id":")" + std::string(48, 'c') + R"(","receiving":false,"wait":{"code":"SERVER_WAIT"}})", Path::object},
        {"unknown type", R"({"type":"other","request_id":")" + std::string(48, 'c') + R"("})", Path::refused},
        {"not an object", R"(["event"])", Path::refused},
        {"malformed", eventLine("x").substr(1), Path::refused},
        {"nested past the bound", nested(StrictJson::maxDepth), Path::refused},
        // ASCII lines without a backslash, which the one-pass reader takes
        {"spaces inside the display", eventLine("x", R"( , "display" : { "sender" : "s" , "channel" : "c" } )"), Path::quick},
        {"spaces after the object", eventLine("x") + "   ", Path::quick},
        {"bytes after the object", eventLine("x") + " x", Path::refused},
        {"a second object", eventLine("x") + eventLine("x"), Path::refused},
        {"a Boolean running on", eventLine("x", R"(,"display_text":"t")").replace(eventLine("x").find("false"), 5, "falsey"), Path::refused},
        {"a Boolean cut short", eventLine("x").replace(eventLine("x").find("true"), 4, "tru"), Path::refused},
        {"a Boolean in quotes", eventLine("x").replace(eventLine("x").find("true"), 4, "\"true\""), Path::refused},
        {"a comma before the brace", eventLine("x", ","), Path::refused},
        {"a missing colon", eventLine("x", R"(,"display_text" "t")"), Path::refused},
        {"a missing comma", eventLine("x", R"( "display_text":"t")"), Path::refused},
        {"a text never closed", eventLine("x").substr(0, 60), Path::refused},
        {"a null", eventLine("x", R"(,"display_text":null)"), Path::refused},
        {"a number", eventLine("x", R"(,"display_text":7)"), Path::refused},
        {"an empty display", eventLine("x", R"(,"display":{})"), Path::refused},
        {"a display nested deeper", eventLine("x", R"(,"display":{"sender":{"a":"b"},"channel":"c"})"), Path::refused},
        {"a display key with a Boolean", eventLine("x", R"(,"display":{"sender":"s","channel":true})"), Path::refused},
        {"an object under another key", eventLine("x", R"(,"display_text":{"sender":"s"})"), Path::refused},
        {"an empty object", "{}", Path::refused},
        {"an empty key", eventLine("x", R"(,"":"t")"), Path::refused},
    };
    const ClaudeSessionMetadata metadata = session();
    ClaudeFrameParser parser;
    for (int round = 0; round < 2; ++round) {
        for (const auto& test : cases) {
            SCOPED_TRACE(test.name);
            const auto object = Wire::object(test.line, Wire::defaultMax);
            // A line that gave no object has nothing to validate, so a protocol failure fills the
            // place of the type. The error checks below then use the object's own error instead.
            const auto type = object ? ClaudeSessionFrames::validate(*object, metadata)
                                     : std::expected<std::string, ClaudeNativeFailure>(std::unexpected(ClaudeNativeFailure::protocolFailure));
            const auto frame = parser.frame(test.line, Wire::defaultMax, metadata);
            // Checked against the table and then against the reference, so a mistake shared by
            // both routes still meets a written expectation.
            ASSERT_EQ(frame.has_value(), test.path != Path::refused);
            ASSERT_EQ(frame.has_value(), object && type);
            if (!frame) {
                // A refused line must leave the caller's batch exactly as it was, with no
                // half-written frame after the earlier line.
                std::string batch = "earlier line\n";
                EXPECT_FALSE(parser.frame(test.line, Wire::defaultMax, metadata, &batch).has_value());
                EXPECT_EQ(batch, "earlier line\n");
                // The expected error is that of the stage that failed: reading the object, with
                // its description, or validation, whose failure has an empty description.
                EXPECT_EQ(frame.error(), object ? ClaudeNativeError(type.error()) : object.error());
                EXPECT_EQ(frame.error().platformDescription, object ? std::string() : object.error().platformDescription);
                continue;
            }
            EXPECT_EQ(frame->type, *type);
            EXPECT_EQ(frame->id, (*object)["request_id"].get<std::string>());
            // A null object is the sign of the quick path; the frame then carries its finished
            // text in `line`.
            EXPECT_EQ(frame->object == nullptr, test.path == Path::quick);
            if (frame->object) {
                EXPECT_EQ(frame->object->dump(), object->dump());
            } else {
                // Compared with the encoder's bytes, which include sorted keys, rewritten escapes
                // and the closing line feed.
                EXPECT_EQ(frame->line, *Wire::encode(*object));
            }
            // Into the relay's batch: after what it holds, or not at all.
            std::string batch = "earlier line\n";
            const auto into = parser.frame(test.line, Wire::defaultMax, metadata, &batch);
            ASSERT_TRUE(into.has_value());
            // inOut tells the caller whether the text is already in the batch. For an object frame
            // it is false and the batch is unchanged, so the caller still has to encode the
            // object.
            EXPECT_EQ(into->inOut, test.path == Path::quick);
            EXPECT_EQ(batch, "earlier line\n" + (test.path == Path::quick ? *Wire::encode(*object) : std::string()));
        }
    }
}

// A line whose written form, line feed included, would pass the limit takes
// the object path, which reports the limit where the frame is written.
TEST(ClaudeFrameParserTest, LeavesALineOverTheLimitToTheObjectPath)
{
    // Already sorted, so the written form is this line plus a line feed: 172 bytes read, 173
    // written.
    const std::string line = eventLine("x", "", true);
    ClaudeFrameParser parser;
    const auto roomy = parser.frame(line, line.size() + 1, session());
    ASSERT_TRUE(roomy.has_value());
    EXPECT_EQ(roomy->object, nullptr);
    EXPECT_EQ(roomy->line, line + "\n");
    // At a limit of 172 the line itself still fits but its written form does not. The parser
    // accepts it and hands back the object, and only encoding under the same limit fails.
    const auto tight = parser.frame(line, line.size(), session());
    ASSERT_TRUE(tight.has_value());
    ASSERT_NE(tight->object, nullptr);
    EXPECT_FALSE(Wire::encode(*tight->object, line.size()).has_value());
}

} // namespace

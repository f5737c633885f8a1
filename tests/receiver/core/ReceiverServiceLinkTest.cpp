/*
 * Pins how the service's output becomes replies and events, how a request is written, and which
 * links may be opened. `feed` cuts chunks into lines, keeping the unfinished rest in a buffer the
 * caller owns; `classify` then takes one line and asks a predicate whether its id is waited for.
 * With a `ReadAside`, one member of the named event's params is read by a separate reader and left
 * null in the tree. The tables flatten each outcome to a short text such as "result {}" or
 * "dropped", so a case is one line in and one text out.
 */
#include "receiver/core/ReceiverServiceLink.h"

#include "common/StrictJson.h"
#include "receiver/vocabulary/ReceiverChatConnectionsParsed.h"

#include <gtest/gtest.h>

#include <set>

using namespace ReceiverServiceLink;
using Json = nlohmann::json;

namespace {

// Ids 1, 2 and 3 are waited for unless a test says otherwise, so id 9 in a table is a reply nobody
// asked for.
Line classifyWaiting(std::string_view line, std::set<std::int64_t> waiting = {1, 2, 3})
{
    return classify(line, [&](std::int64_t id) { return waiting.contains(id); });
}

// The buffer comes in by reference so that a rest left by one call is completed by the next. Lines
// are copied into strings because a string_view owns nothing and the buffer behind it changes.
std::vector<std::string> feedAll(std::string& buffer, const std::vector<std::string>& chunks)
{
    std::vector<std::string> lines;
    for (const auto& chunk : chunks) feed(buffer, chunk, [&](std::string_view line) { lines.emplace_back(line); });
    return lines;
}

} // namespace

TEST(ReceiverServiceLink, RequestLineIsCompactWithIdMethodAndParams)
{
    // The line feed at the end is part of the request: it is what separates one line from the
    // next. In the second request "paused" is given first yet comes out last, because the JSON
    // object keeps its keys sorted.
    EXPECT_EQ(requestLine(1, "profiles/autoStart", Json::object()),
              "{\"id\":1,\"method\":\"profiles/autoStart\",\"params\":{}}\n");
    EXPECT_EQ(requestLine(12, "account/pause", Json{{"paused", true}, {"accountGeneration", "g/1"}}),
              "{\"id\":12,\"method\":\"account/pause\",\"params\":{\"accountGeneration\":\"g/1\",\"paused\":true}}\n");
}

TEST(ReceiverServiceLink, RepliesAreTakenOnlyForWaitingIdentifiers)
{
    // An id counts only as an integer that is waited for: 1.0, "1" and 9 do not make a reply. An
    // unknown id does not spoil an event, though, so id 9 with an event name is still that event.
    // A result that is missing or no object reads as {}, and an error object wins over a result
    // beside it. The Korean default text replaces a message that is missing or no string, but an
    // empty message stays empty.
    const struct {
        std::string line;
        std::string expected;
    } cases[] = {
        {R"({"id":1,"result":{"a":1}})", "result {\"a\":1}"},
        {R"({"id":1,"result":[1]})", "result {}"},
        {R"({"id":1})", "result {}"},
        // The generic rule: an "error" that is no object reads as an empty
        // result, marked so that an action can take it for the failure it is.
        {R"({"id":1,"error":"boom"})", "result {} (error without object)"},
        {R"({"id":1,"error":5,"result":{"a":1}})", "result {\"a\":1} (error without object)"},
        {R"({"id":1,"error":null})", "result {}"},
        {R"({"id":1,"error":{}})", "error 연결을 확인하세요."},
        {R"({"id":1,"error":{"message":""}})", "error "},
        {R"({"id":1,"error":{"message":5}})", "error 연결을 확인하세요."},
        {R"({"id":2,"error":{"message":"실패"},"result":{}})", "error 실패"},
        {R"({"id":1,"result":{}})" "\r", "result {}"},
        {R"({"id":1.0,"result":{}})", "dropped"},
        {R"({"id":"1","result":{}})", "dropped"},
        {R"({"id":9,"result":{}})", "dropped"},
        {R"({"id":9,"event":"profiles","params":{"signedIn":true}})", "event profiles {\"signedIn\":true}"},
        {R"({"event":"status","params":{}})", "event status {}"},
        {R"({"event":"status","params":[]})", "dropped"},
        {R"({"event":5,"params":{}})", "dropped"},
        {R"([{"id":1}])", "dropped"},
        {"not json", "dropped"},
        {"", "dropped"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.line);
        const Line line = classifyWaiting(test.line);
        // Stays "dropped" when the line holds neither a Reply nor an Event, so a refusal needs no
        // branch of its own.
        std::string got = "dropped";
        if (const auto* reply = std::get_if<Reply>(&line)) {
            if (const auto* error = std::get_if<Error>(&reply->outcome)) {
                got = "error " + error->description;
                // None of the lines carries a code, so 1 is what every error object must come out
                // with.
                EXPECT_EQ(error->code, 1);
            } else {
                got = "result " + std::get<Json>(reply->outcome).dump();
                if (reply->errorWithoutObject) got += " (error without object)";
            }
        } else if (const auto* event = std::get_if<Event>(&line)) {
            got = "event " + event->name + " " + event->params.dump();
        }
        EXPECT_EQ(got, test.expected);
    }
}

TEST(ReceiverServiceLink, LinesNestedPastTheBoundAreDropped)
{
    // The line and its params make two levels; the rest goes into a member.
    const auto line = [](std::size_t depth) {
        // For a depth of 5 this leaves 3, giving "deep":[[[1]]] inside the params inside the line.
        const std::size_t levels = depth - 2;
        return R"({"event":"profiles","params":{"signedIn":true,"deep":)" + std::string(levels, '[') + "1"
            + std::string(levels, ']') + "}}";
    };
    struct Case {
        std::size_t depth;
        bool taken;
    };
    // The first two cases sit on either side of the bound; the third is far past it and must be
    // dropped just as quietly.
    for (const Case c : {Case{StrictJson::maxDepth, true}, Case{StrictJson::maxDepth + 1, false}, Case{100000, false}}) {
        SCOPED_TRACE(c.depth);
        const std::string text = line(c.depth);
        // Keeps the size limit out of the result: 100000 levels take about 200000 bytes of
        // brackets, so a drop can only come from the nesting.
        ASSERT_LE(text.size(), maxUnterminatedBytes);
        std::vector<Line> classified;
        std::string buffer;
        feed(buffer, text + "\n", [&](std::string_view whole) { classified.push_back(classifyWaiting(whole)); });
        // `feed` hands over the line however deep it is; the depth is judged by `classify`.
        ASSERT_EQ(classified.size(), 1u);
        const auto* event = std::get_if<Event>(&classified.front());
        ASSERT_EQ(event != nullptr, c.taken);
        if (event) {
            EXPECT_EQ(event->params["signedIn"], true);
        }
    }
}

TEST(ReceiverServiceLink, LinesAreCutAcrossChunksInOrder)
{
    std::string buffer;
    EXPECT_EQ(feedAll(buffer, {"{\"id\":1}\n{\"id\":2}\n"}), (std::vector<std::string>{"{\"id\":1}", "{\"id\":2}"}));
    EXPECT_TRUE(buffer.empty());
    // The cuts fall inside a key and before a value, and the last chunk also brings the start of
    // another line. That start must wait in the buffer until the next call ends it.
    EXPECT_EQ(feedAll(buffer, {"{\"id\"", ":3,\"res", "ult\":{}}\n{\"x"}),
              (std::vector<std::string>{"{\"id\":3,\"result\":{}}"}));
    EXPECT_EQ(buffer, "{\"x");
    EXPECT_EQ(feedAll(buffer, {"\":1}\n"}), (std::vector<std::string>{"{\"x\":1}"}));
    // Empty lines are handed on as empty strings, not skipped; `classify` is the one that drops
    // them.
    EXPECT_EQ(feedAll(buffer, {"\n\n"}), (std::vector<std::string>{"", ""}));

    // A long line in many chunks, and the start of the next one after it.
    const std::string chunk(65536, 'l');
    // Three chunks of 65536 bytes make one line of 196608, and only the bytes after its line feed
    // may remain.
    const auto long1 = feedAll(buffer, {chunk, chunk, chunk + "\n{\"id\""});
    ASSERT_EQ(long1.size(), 1U);
    EXPECT_EQ(long1[0], chunk + chunk + chunk);
    EXPECT_EQ(buffer, "{\"id\"");
    EXPECT_EQ(feedAll(buffer, {":4}\n", chunk, "\n"}), (std::vector<std::string>{"{\"id\":4}", chunk}));
    EXPECT_TRUE(buffer.empty());
}

TEST(ReceiverServiceLink, UnterminatedRestIsDroppedOnlyPastTheLimit)
{
    std::string buffer;
    // 999999 bytes and one more make exactly 1000000, which is still kept; the next byte empties
    // the buffer, itself included.
    feedAll(buffer, {std::string(999999, 'a'), "b"});
    EXPECT_EQ(buffer.size(), 1000000U);
    feedAll(buffer, {"c"});
    EXPECT_TRUE(buffer.empty());

    // The bytes after the drop up to the next line feed are a line of their own.
    const auto lines = feedAll(buffer, {std::string(1000001, 'x'), "tail\n{\"id\":1}\n"});
    // The end of a dropped line therefore arrives as a line, here "tail". It is no JSON, so
    // `classify` would drop it, and the line after it is read as usual.
    EXPECT_EQ(lines, (std::vector<std::string>{"tail", "{\"id\":1}"}));

    // A whole line longer than the limit is still a line when its end comes in the same chunk.
    const auto longLine = feedAll(buffer, {std::string(1500000, 'y') + "\n"});
    ASSERT_EQ(longLine.size(), 1U);
    EXPECT_EQ(longLine[0].size(), 1500000U);
}

TEST(ReceiverServiceLink, OnlyHttpsOrLoopbackHttpInReviewIsOpened)
{
    const struct {
        std::string url;
        bool review;
        bool opened;
    } cases[] = {
        {"https://movra.app/login?x=1", false, true},
        {"HTTPS://movra.app/login", false, false},
        {"Https://movra.app/login", true, false},
        {"http://127.0.0.1:8080/cb", false, false},
        {"http://127.0.0.1:8080/cb", true, true},
        {"http://[::1]:9/cb", true, true},
        {"http://localhost/cb", true, false},
        {"http://127.0.0.1@evil.example/", true, false},
        {"http://evil.example@127.0.0.1/", true, true},
        {"https://", false, false},
        {"https:movra.app", false, false},
        {"https://movra.app/a b", false, false},
        {"javascript:alert(1)", true, false},
        {"file:///etc/passwd", true, false},
        {"", false, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.url);
        EXPECT_EQ(openable(test.url, test.review), test.opened);
    }
}

// The chat connections read where they lie in the line come out as the tree
// gives them, in the event named for them only; a line the quick reader
// leaves to the strict one comes whole, and every refusal stays one.
TEST(ReceiverServiceLink, ChatConnectionsReadAsideAsFromTheTree)
{
    using ReceiverConnectionWizard::ChatConnections;
    constexpr std::string_view path[] = {"params", "chatConnections"};
    // The reader is also expected to answer for a line without the member: that case wants an
    // unavailable record, not an empty `aside`.
    const ReadAside aside{"profiles", path, [](const FastJsonView* value) -> std::any {
                              return ReceiverConnectionWizard::readParsedChatConnections(value);
                          }};
    const std::string chat =
        R"({"host":"claude","receiving":true,"responsibilities":[{"channelName":"#help","role":"배포",)"
        R"("description":"배포 질문에 답합니다","acceptsRequests":true}]})";
    // `more` lands after observedAtMs and before the connections, so a case can repeat
    // observedAtMs and have the later value count.
    const auto record = [](const std::string& connections, const std::string& more = "") {
        return R"({"scope":"currentDevice","state":"available","observedAtMs":1800000000000)" + more
            + R"(,"connections":[)" + connections + "]}";
    };
    const auto profiles = [](const std::string& params) { return R"({"event":"profiles","params":)" + params + "}"; };
    // The arrays start below five levels: the line, its params, the record, the connections array
    // and the connection. With maxDepth - 5 arrays the line just reaches the bound, with one more
    // it is dropped whole.
    const auto nested = [&](std::size_t arrays) {
        const std::string deep = std::string(arrays, '[') + std::string(arrays, ']');
        return R"({"host":"claude","receiving":true,"responsibilities":[],"extra":)" + deep + "}";
    };
    const std::string good = record(chat);
    // Of a repeated key the last one counts, at each level: the record, the params around it and
    // the fields within a connection. A value out of range makes only the record unavailable, but
    // broken UTF-8 or text after the line's end drops the line. The tab makes the quick reader
    // step back, hence "whole".
    const struct {
        std::string line;
        std::string expected;
    } cases[] = {
        {profiles(R"({"signedIn":true,"chatConnections":)" + good + "}"), "aside available"},
        {profiles(R"({"chatConnections":)" + good + R"(,"chatConnections":{"scope":"other"}})"), "aside unavailable"},
        {profiles(R"({"chatConnections":{"scope":"other"},"chatConnections":)" + good + "}"), "aside available"},
        {R"({"event":"profiles","params":{"chatConnections":)" + good + R"(},"params":{"signedIn":true}})",
         "aside unavailable"},
        {profiles(R"({"signedIn":true})"), "aside unavailable"},
        {profiles(R"({"chatConnections":)" + record(R"({"host":"nope","host":"codex","receiving":false,)"
                                                    R"("responsibilities":[],"title":"채팅","title":null})")
                  + "}"),
         "aside available"},
        {profiles(R"({"chatConnections":)" + record(chat, R"(,"offlineClaude":-0,"observedAtMs":1.8e12)") + "}"),
         "aside available"},
        {profiles(R"({"chatConnections":)" + record(chat, R"(,"observedAtMs":1800000000000.5)") + "}"),
         "aside unavailable"},
        {profiles(R"({"chatConnections":)" + record(chat, R"(,"offlineClaude":1001)") + "}"), "aside unavailable"},
        {profiles(R"({"chatConnections":)" + record(R"({"host":"codex","receiving":true,"responsibilities":[],)"
                                                    R"("accountName":"\ud55c\uae00"})")
                  + "}"),
         "aside available"},
        {profiles(R"({"chatConnections":)" + record(R"({"host":"codex","receiving":true,"responsibilities":[],)"
                                                    R"("accountName":"a\u0000"})")
                  + "}"),
         "aside unavailable"},
        {profiles(R"({"chatConnections":)" + record(nested(StrictJson::maxDepth - 5)) + "}"), "aside available"},
        {profiles(R"({"chatConnections":)" + record(nested(StrictJson::maxDepth - 4)) + "}"), "dropped"},
        {profiles(R"({"chatConnections":)" + record("\"\xC3\x28\"") + "}"), "dropped"},
        {profiles(R"({"chatConnections":)" + good + "}") + " x", "dropped"},
        {profiles("{\t\"chatConnections\":" + good + "}"), "whole available"},
        {R"({"event":"status","params":{"chatConnections":)" + good + "}}", "event status"},
        {R"({"id":1,"event":"profiles","params":{"chatConnections":)" + good + "}}", "reply"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.line);
        const Line whole = classifyWaiting(test.line);
        // Only id 1 waits here, against three ids in `classifyWaiting`; the table uses no other
        // id, so both calls must agree.
        Line line = classify(test.line, [](std::int64_t id) { return id == 1; }, aside);
        // Reading aside may change where the record is found, but never whether the line is a
        // reply, an event or dropped.
        ASSERT_EQ(line.index(), whole.index());
        std::string got = "dropped";
        if (std::holds_alternative<Reply>(line)) {
            got = "reply";
        } else if (auto* event = std::get_if<Event>(&line)) {
            const auto& wholeParams = std::get<Event>(whole).params;
            // Null when the params have no such member, which the comparisons below have to allow
            // for.
            const auto* wholeRecord = StrictJson::member(wholeParams, "chatConnections");
            if (event->name != "profiles") {
                // The path exists in the status event too, so this shows that the event's name
                // decides and the params stay untouched.
                EXPECT_FALSE(event->aside.has_value());
                EXPECT_EQ(event->params, wholeParams);
                got = "event " + event->name;
            } else if (const auto* read = std::any_cast<ChatConnections>(&event->aside)) {
                // The record read aside must equal the one the tree reader makes of the same line,
                // unavailable ones included.
                EXPECT_EQ(*read, ChatConnections::read(wholeRecord));
                Json nulled = wholeParams;
                // The member read aside stays in the params as null instead of vanishing, and a
                // line that never had it must not gain it.
                if (wholeRecord != nullptr) nulled["chatConnections"] = nullptr;
                EXPECT_EQ(event->params, nulled);
                got = std::string("aside ") + (read->available ? "available" : "unavailable");
            } else {
                // Here the quick reader gave up: `aside` is empty and the params still hold the
                // record, so the receiver of the event has to read it from the tree.
                EXPECT_FALSE(event->aside.has_value());
                EXPECT_EQ(event->params, wholeParams);
                got = std::string("whole ") + (ChatConnections::read(wholeRecord).available ? "available" : "unavailable");
            }
        }
        EXPECT_EQ(got, test.expected);
    }
}

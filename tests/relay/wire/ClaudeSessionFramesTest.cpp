/*
 * Checks which session frames and proof lines are accepted, and the exact text of the relay's own
 * answers. Builders give consistent valid frames, and a mutation table changes a copy and compares
 * the verdict, so a refusal proves something only while the builders stay valid. The session's
 * metadata goes into each validation beside the frame, because ids have to match it and some keys
 * depend on its capabilities. Nested parts such as pages, profiles, displays and wait notices are
 * also tested directly through their own functions. Padding helpers measure the written JSON and
 * fill it to an exact byte count.
 */
#include "common/JsonWrite.h"
#include "relay/wire/ClaudeRelayWaitNotice.h"
#include "relay/wire/ClaudeSessionFrames.h"
#include "relay/wire/ClaudeSessionWire.h"
#include "relay/SessionSamples.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::json;
namespace Frames = ClaudeSessionFrames;
namespace Wire = ClaudeSessionWire;

using RelaySessionSamples::sessionUuid;
using RelaySessionSamples::instanceHex;
using RelaySessionSamples::units;
// 48 lowercase hexadecimal digits, the one shape accepted as a request id.
const std::string frameID = std::string(47, '0') + "f";

// The three flags are capabilities and are off by default, so a status frame carrying a refusal, a
// wait or a prompt is refused unless the test turns the matching flag on. The ids are the ones
// that readyFrame repeats.
ClaudeSessionMetadata session(bool refusals = false, bool waits = false, bool prompts = false)
{
    ClaudeSessionMetadata metadata;
    metadata.sessionID = sessionUuid;
    metadata.instanceID = instanceHex;
    metadata.engineVersion = "2.1.328";
    metadata.refusals = refusals;
    metadata.waits = waits;
    metadata.prompts = prompts;
    return metadata;
}

// Returns the verdict and also checks that a refusal is a protocolFailure, so callers need not
// look at the error.
bool accepted(const Json& frame, const ClaudeSessionMetadata& metadata = session())
{
    const auto type = Frames::validate(frame, metadata);
    if (!type) {
        EXPECT_EQ(type.error(), ClaudeNativeFailure::protocolFailure);
    }
    return type.has_value();
}

struct Mutation {
    const char* label;
    std::function<void(Json&)> change;
    bool valid;
};

// Each change works on its own copy of the base, so rows do not affect each other. The base itself
// is not checked here; a caller has to establish that it is valid, or a row expecting a refusal
// would pass for the wrong reason.
void expectMutations(const Json& base, const std::vector<Mutation>& cases,
                     const ClaudeSessionMetadata& metadata = session())
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Json frame = base;
        c.change(frame);
        // Some rows carry texts of over 20000 units, so the failure message shows just the first
        // 400 bytes of the frame.
        EXPECT_EQ(accepted(frame, metadata), c.valid) << frame.dump().substr(0, 400);
    }
}

// The session and instance ids must equal those in session(), and receiving must be true, the
// opposite of a status frame.
Json readyFrame()
{
    return {{"type", "ready"},         {"request_id", frameID}, {"session_id", sessionUuid}, {"instance_id", instanceHex},
            {"context_id", "ctx-1"}, {"lease", "lease-1"},     {"receiving", true}};
}

Json eventFrame()
{
    return {{"type", "event"},    {"request_id", frameID},   {"event_id", "ev-1"},
            {"dispatch_id", "d-1"}, {"body", "안녕하세요"}, {"reply_allowed", true},
            {"automatic_response", false}};
}

// A null next_offset marks the last page, so leaving out the second argument makes the page run to
// the total.
Json firstPage(std::int64_t total, Json next = nullptr) { return {{"offset", 0}, {"next_offset", next}, {"total", total}}; }

// All parts agree: three candidates and a total of 3, a page from 0 to 2, and profiles for the
// first two candidates in the same order. A change to one part therefore breaks one relation.
// Profiles may hold further keys, such as name.
Json classification()
{
    return {{"kind", "person_request_classification"},
            {"request_id", "person-request-1"},
            {"revision", 1},
            {"candidate_inbox_ids", {"in-a", "in-b", "in-c"}},
            {"profiles_page", firstPage(3, 2)},
            {"profiles", Json::array({{{"inbox_id", "in-a"}, {"name", "A"}}, {{"inbox_id", "in-b"}}})}};
}

// Replies have to be switched off, because an event that carries a classification while a reply is
// allowed is refused.
Json classifyingEvent()
{
    Json frame = eventFrame();
    frame["reply_allowed"] = false;
    frame["classification"] = classification();
    return frame;
}

TEST(ClaudeSessionFramesTest, EnvelopeAndReady)
{
    // On success validate returns the frame's type. The empty fallback turns a refusal into a
    // plain mismatch instead of reading a value that is not there.
    EXPECT_EQ(Frames::validate(readyFrame(), session()).value_or(""), "ready");
    // Ids are compared by exact letter case, so the same session id in capitals is refused.
    // Request ids are held to 48 lowercase digits, with 47 and 49 refused. The type ack is known
    // to the relay but is one that it writes itself, so a session may not send it.
    expectMutations(readyFrame(), {
        {"receiving false", [](Json& f) { f["receiving"] = false; }, false},
        {"receiving 1", [](Json& f) { f["receiving"] = 1; }, false},
        {"session id in other letter case", [](Json& f) { f["session_id"] = "0F8FAD5B-D9CB-469F-A165-70867728950E"; }, false},
        {"other instance", [](Json& f) { f["instance_id"] = units(48, 'b'); }, false},
        {"extra key", [](Json& f) { f["extra"] = 1; }, false},
        {"missing lease", [](Json& f) { f.erase("lease"); }, false},
        {"lease of 1024 units", [](Json& f) { f["lease"] = units(1024); }, true},
        {"lease of 1025 units", [](Json& f) { f["lease"] = units(1025); }, false},
        {"context of 256 units", [](Json& f) { f["context_id"] = units(256); }, true},
        {"context of 257 units", [](Json& f) { f["context_id"] = units(257); }, false},
        {"empty context", [](Json& f) { f["context_id"] = ""; }, false},
        {"request id with uppercase digit", [](Json& f) { f["request_id"] = units(47, '0') + "F"; }, false},
        {"request id of 47 digits", [](Json& f) { f["request_id"] = units(47, '0'); }, false},
        {"request id of 49 digits", [](Json& f) { f["request_id"] = units(49, '0'); }, false},
        {"unknown type", [](Json& f) { f["type"] = "hello"; }, false},
        {"type not text", [](Json& f) { f["type"] = 1; }, false},
        {"relay's own frame type", [](Json& f) { f["type"] = "ack"; }, false},
    });
}

TEST(ClaudeSessionFramesTest, EventFrames)
{
    EXPECT_EQ(Frames::validate(eventFrame(), session()).value_or(""), "event");
    // The body stops at 16384 units and the display text at 20480. Flags must be real booleans,
    // not 1 or a text. A sender is accepted inside display but is an unknown key at the top level.
    // The last row differs from classifyingEvent in reply_allowed alone, which shows that the
    // combination is refused and not the classification.
    expectMutations(eventFrame(), {
        {"display text of 20480 units", [](Json& f) { f["display_text"] = units(20480); }, true},
        {"display text of 20481 units", [](Json& f) { f["display_text"] = units(20481); }, false},
        {"body of 16384 units", [](Json& f) { f["body"] = units(16384); }, true},
        {"body of 16385 units", [](Json& f) { f["body"] = units(16385); }, false},
        {"body with NUL", [](Json& f) { f["body"] = std::string("a\0b", 3); }, false},
        {"event id of 257 units", [](Json& f) { f["event_id"] = units(257); }, false},
        {"dispatch id missing", [](Json& f) { f.erase("dispatch_id"); }, false},
        {"reply allowed as 1", [](Json& f) { f["reply_allowed"] = 1; }, false},
        {"automatic response as text", [](Json& f) { f["automatic_response"] = "false"; }, false},
        {"extra key", [](Json& f) { f["sender"] = "x"; }, false},
        {"valid display", [](Json& f) { f["display"] = {{"sender", "민수"}, {"channel", "general"}}; }, true},
        {"invalid display", [](Json& f) { f["display"] = {{"channel", "general"}}; }, false},
        {"classification while a reply is allowed", [](Json& f) { f["classification"] = classification(); }, false},
    });
    EXPECT_TRUE(accepted(classifyingEvent()));
}

TEST(ClaudeSessionFramesTest, ClassificationRules)
{
    // Profiles are matched to candidates by position. The base page covers indices 0 and 1, so
    // in-c at index 2 lies outside it, while fewer profiles than places, even none, is fine.
    // Without a next offset the page reaches the total, so two profiles out of three still pass.
    // The total has to equal the number of candidates, and a repeated candidate is refused.
    expectMutations(classifyingEvent(), {
        {"repeated candidate",
         [](Json& f) { f["classification"]["candidate_inbox_ids"] = {"in-a", "in-b", "in-a"}; }, false},
        {"total differs from the candidates",
         [](Json& f) { f["classification"]["profiles_page"] = firstPage(4, 2); }, false},
        {"first page with offset 1",
         [](Json& f) {
             // The page and its profile move together: offset 1 to 2 covers in-b, the profile
             // supplied. That leaves the nonzero start of a first page as the reason for the
             // refusal.
             f["classification"]["profiles_page"] = {{"offset", 1}, {"next_offset", 2}, {"total", 3}};
             f["classification"]["profiles"] = Json::array({{{"inbox_id", "in-b"}}});
         },
         false},
        {"last page with fewer profiles than total",
         [](Json& f) { f["classification"]["profiles_page"] = firstPage(3); }, true},
        {"profiles out of candidate order",
         [](Json& f) { f["classification"]["profiles"] = Json::array({{{"inbox_id", "in-b"}}, {{"inbox_id", "in-a"}}}); },
         false},
        {"profile outside the page window",
         [](Json& f) { f["classification"]["profiles"] = Json::array({{{"inbox_id", "in-c"}}}); }, false},
        {"profile naming no candidate",
         [](Json& f) { f["classification"]["profiles"] = Json::array({{{"inbox_id", "in-z"}}}); }, false},
        {"more profiles than the page holds",
         [](Json& f) {
             // Three profiles cannot fit a page that runs from 0 to 2.
             f["classification"]["profiles"] =
                 Json::array({{{"inbox_id", "in-a"}}, {{"inbox_id", "in-b"}}, {{"inbox_id", "in-c"}}});
         },
         false},
        {"no profiles", [](Json& f) { f["classification"]["profiles"] = Json::array(); }, true},
        {"profiles missing", [](Json& f) { f["classification"].erase("profiles"); }, false},
        {"page missing", [](Json& f) { f["classification"].erase("profiles_page"); }, false},
        {"revision 0", [](Json& f) { f["classification"]["revision"] = 0; }, false},
        {"revision 1.0", [](Json& f) { f["classification"]["revision"] = 1.0; }, true},
        {"wrong kind", [](Json& f) { f["classification"]["kind"] = "classification"; }, false},
        {"person request id of 257 units", [](Json& f) { f["classification"]["request_id"] = units(257); }, false},
        {"candidate of 128 units",
         [](Json& f) {
             // The third candidate has no profile on this page, so renaming it changes its length
             // without breaking the match with the profiles.
             f["classification"]["candidate_inbox_ids"][2] = units(128);
         },
         true},
        {"candidate of 129 units",
         [](Json& f) { f["classification"]["candidate_inbox_ids"][2] = units(129); }, false},
        {"other keys are not checked", [](Json& f) { f["classification"]["note"] = {1, 2}; }, true},
        {"classification not an object", [](Json& f) { f["classification"] = "x"; }, false},
    });
}

// A classification padded so that its written JSON is exactly `size` bytes.
Json classificationOfSize(std::size_t size)
{
    Json value = classification();
    // Padding can go into a key of its own because a classification may hold unknown keys. It is
    // added empty before measuring, so its name and quotes are part of the base and each letter
    // adds one byte.
    value["padding"] = "";
    const std::size_t base = JsonWrite::sorted(value)->size();
    value["padding"] = units(size - base);
    return value;
}

TEST(ClaudeSessionFramesTest, ClassificationSizeLimit)
{
    // The limit covers the written classification, not the frame: the accepted frame is larger
    // than 196608 bytes once the event's other keys are added.
    for (const auto& [size, valid] : std::vector<std::pair<std::size_t, bool>>{{196608, true}, {196609, false}}) {
        SCOPED_TRACE(size);
        Json frame = classifyingEvent();
        frame["classification"] = classificationOfSize(size);
        // Confirms that the helper hit the size exactly, since one byte off would change the
        // expected verdict.
        ASSERT_EQ(JsonWrite::sorted(frame["classification"])->size(), size);
        EXPECT_EQ(accepted(frame), valid);
    }
}

TEST(ClaudeSessionFramesTest, LargeCandidateListsWithinTheSizeLimit)
{
    // Near the size limit: 20000 candidates and a page of 2000 profiles.
    Json frame = classifyingEvent();
    Json& value = frame["classification"];
    Json candidates = Json::array();
    // The names hold 88890 digits, and quotes and a comma add 3 bytes each, so this list takes
    // about 149000 bytes. The profiles add some 41000, which stays below 196608.
    for (int index = 0; index < 20000; ++index) candidates.push_back(std::to_string(index));
    Json profiles = Json::array();
    // Taking every tenth candidate keeps the order but leaves gaps, so matching has to skip over
    // candidates that have no profile.
    for (int index = 0; index < 20000; index += 10) profiles.push_back({{"inbox_id", std::to_string(index)}});
    value["candidate_inbox_ids"] = candidates;
    value["profiles"] = profiles;
    value["profiles_page"] = firstPage(20000);
    ASSERT_LE(JsonWrite::sorted(value)->size(), Frames::firstPageLimit);
    EXPECT_TRUE(accepted(frame));
    // The last name was 19999 and no profile uses it, as the last profile is 19990. The text also
    // gets shorter, so neither size nor matching can explain the refusal; the repeat of the first
    // candidate must be found.
    value["candidate_inbox_ids"][19999] = "0";
    EXPECT_FALSE(accepted(frame)) << "a repeat at the very end";
}

TEST(ClaudeSessionFramesTest, PageObjects)
{
    struct Case {
        const char* label;
        Json page;
        bool valid;
    };
    // A next offset must lie strictly between offset and total, so 2, 3, 4 passes while a next
    // offset of 2 or 4 fails. Null means the last page. The offset may equal the total, which
    // describes an empty page at the end. All three keys are required and no others are allowed.
    const Case cases[] = {
        {"last page", {{"offset", 0}, {"next_offset", nullptr}, {"total", 0}}, true},
        {"next inside", {{"offset", 2}, {"next_offset", 3}, {"total", 4}}, true},
        {"next equal to offset", {{"offset", 2}, {"next_offset", 2}, {"total", 4}}, false},
        {"next equal to total", {{"offset", 2}, {"next_offset", 4}, {"total", 4}}, false},
        {"total below offset", {{"offset", 3}, {"next_offset", nullptr}, {"total", 2}}, false},
        {"total equal to offset", {{"offset", 3}, {"next_offset", nullptr}, {"total", 3}}, true},
        {"negative offset", {{"offset", -1}, {"next_offset", nullptr}, {"total", 2}}, false},
        {"fractional total", {{"offset", 0}, {"next_offset", nullptr}, {"total", 2.5}}, false},
        {"next missing", {{"offset", 0}, {"total", 2}}, false},
        {"extra key", {{"offset", 0}, {"next_offset", nullptr}, {"total", 2}, {"more", true}}, false},
        {"next as text", {{"offset", 0}, {"next_offset", "1"}, {"total", 2}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(Frames::page(&c.page), c.valid);
    }
}

// One profile padded so that {"next_offset","offset","profiles","total"} is written in exactly `size` bytes.
Json profilesOfSize(const Json& page, std::size_t size)
{
    Json profiles = Json::array({{{"inbox_id", "in-a"}, {"padding", ""}}});
    // The size limit covers the profiles together with the three page numbers, so both are
    // measured as one object. It holds a copy of the profiles with the padding still empty, and
    // filling the original afterwards does not alter the measurement.
    const Json written = {{"profiles", profiles},
                          {"offset", page["offset"]},
                          {"next_offset", page["next_offset"]},
                          {"total", page["total"]}};
    profiles[0]["padding"] = units(size - JsonWrite::sorted(written)->size());
    return profiles;
}

TEST(ClaudeSessionFramesTest, ProfilePageSizeAndCount)
{
    const Json first = firstPage(1);
    const Json later = {{"offset", 5}, {"next_offset", nullptr}, {"total", 6}};
    // The last argument says whether this is a first page. A first page may take 196608 bytes and
    // has to start at offset 0; a later one gets 98304.
    EXPECT_TRUE(Frames::profilePage(profilesOfSize(first, 196608), first, true));
    EXPECT_FALSE(Frames::profilePage(profilesOfSize(first, 196609), first, true));
    EXPECT_TRUE(Frames::profilePage(profilesOfSize(later, 98304), later, false));
    EXPECT_FALSE(Frames::profilePage(profilesOfSize(later, 98305), later, false));
    EXPECT_FALSE(Frames::profilePage(profilesOfSize(later, 1000), later, true)) << "a first page starts at 0";

    // Empty objects are enough here, because profilePage checks size and count but not inbox ids;
    // those are left to profileOrder.
    const Json two = Json::array({Json::object(), Json::object()});
    // The count may not exceed the room on the page: 6 - 4 = 2 holds both profiles and 5 - 4 = 1
    // does not. On a last page the total takes the place of the next offset.
    EXPECT_TRUE(Frames::profilePage(two, {{"offset", 4}, {"next_offset", 6}, {"total", 9}}, false));
    EXPECT_FALSE(Frames::profilePage(two, {{"offset", 4}, {"next_offset", 5}, {"total", 9}}, false));
    EXPECT_TRUE(Frames::profilePage(two, {{"offset", 4}, {"next_offset", nullptr}, {"total", 6}}, false));
    EXPECT_FALSE(Frames::profilePage(two, {{"offset", 4}, {"next_offset", nullptr}, {"total", 5}}, false));
    EXPECT_FALSE(Frames::profilePage(Json::array({1}), firstPage(1), true)) << "profiles are objects";
    EXPECT_FALSE(Frames::profilePage(Json::object(), firstPage(1), true));
}

TEST(ClaudeSessionFramesTest, ProfileOrderFollowsTheCandidatesInsideThePageWindow)
{
    const Json candidates = {"a", "b", "c", "d"};
    // Covers the candidates at indices 1 and 2, which are b and c; the next offset itself is not
    // included.
    const Json window = {{"offset", 1}, {"next_offset", 3}, {"total", 4}};
    const auto profiles = [](std::initializer_list<const char*> inboxes) {
        Json list = Json::array();
        for (const char* inbox : inboxes) list.push_back({{"inbox_id", inbox}});
        return list;
    };
    EXPECT_TRUE(Frames::profileOrder(profiles({"b", "c"}), candidates, window));
    EXPECT_TRUE(Frames::profileOrder(profiles({"c"}), candidates, window));
    EXPECT_TRUE(Frames::profileOrder(Json::array(), candidates, window));
    EXPECT_FALSE(Frames::profileOrder(profiles({"a"}), candidates, window)) << "before the window";
    EXPECT_FALSE(Frames::profileOrder(profiles({"d"}), candidates, window)) << "next_offset is outside";
    EXPECT_FALSE(Frames::profileOrder(profiles({"c", "b"}), candidates, window));
    EXPECT_FALSE(Frames::profileOrder(profiles({"b", "b"}), candidates, window));
    // With no next offset the window reaches the total of 4, so d at index 3 is now inside.
    EXPECT_TRUE(Frames::profileOrder(profiles({"d"}), candidates, {{"offset", 1}, {"next_offset", nullptr}, {"total", 4}}));
    // The profile b fits the window; the list is refused because b appears twice among the
    // candidates.
    EXPECT_FALSE(Frames::profileOrder(profiles({"b"}), Json{"a", "b", "b"}, window)) << "repeated candidate";
    EXPECT_FALSE(Frames::profileOrder(Json::array({{{"inbox_id", 2}}}), candidates, window));
    EXPECT_FALSE(Frames::profileOrder(Json::array({Json::object()}), candidates, window));
}

// Keys depend on each other. A sender is required, with either a channel or nicknames. A title
// needs the nicknames, to_nickname needs from_nickname, each side's inbox needs its nickname, and
// an inbox display name needs its inbox. The recipient profile and setup both need
// recipient_inbox.
TEST(ClaudeSessionFramesTest, DisplayObjects)
{
    struct Case {
        const char* label;
        Json display;
        bool valid;
    };
    const Json twoNicknames = {{"sender", "s"}, {"from_nickname", "f"}, {"to_nickname", "t"}};
    const auto with = [&](Json base, const char* key, Json value) {
        base[key] = std::move(value);
        return base;
    };
    // A value holds 1 to 80 units and must not be blank; an ideographic space counts as blank.
    // Control characters are refused, and so are line separators and the marks that change text
    // direction, since they could alter how a line is shown. The accepted neighbours fix the edges
    // of those ranges: U+2027 and U+202F lie around the separators and overrides, U+206A follows
    // the isolates, and U+00A0 follows the C1 controls.
    const Case cases[] = {
        {"sender and channel", {{"sender", "민수"}, {"channel", "#일반"}}, true},
        {"two nicknames without channel", twoNicknames, true},
        {"no sender", {{"channel", "c"}}, false},
        {"to nickname without from nickname", {{"sender", "s"}, {"channel", "c"}, {"to_nickname", "t"}}, false},
        {"neither nickname nor channel", {{"sender", "s"}}, false},
        {"title with nicknames", with(twoNicknames, "title", "제목"), true},
        {"title without nicknames", {{"sender", "s"}, {"channel", "c"}, {"title", "t"}}, false},
        {"recipient profile with inbox",
         {{"sender", "s"}, {"channel", "c"}, {"recipient_inbox", "i"}, {"recipient_profile", "p"}}, true},
        {"recipient profile without inbox", {{"sender", "s"}, {"channel", "c"}, {"recipient_profile", "p"}}, false},
        {"recipient setup display_name",
         {{"sender", "s"}, {"channel", "c"}, {"recipient_inbox", "i"}, {"recipient_setup", "display_name"}}, true},
        {"recipient setup other text",
         {{"sender", "s"}, {"channel", "c"}, {"recipient_inbox", "i"}, {"recipient_setup", "avatar"}}, false},
        {"recipient setup without inbox", {{"sender", "s"}, {"channel", "c"}, {"recipient_setup", "display_name"}}, false},
        {"from inbox with nickname", with(twoNicknames, "from_inbox", "fi"), true},
        {"from inbox display name without from inbox", with(twoNicknames, "from_inbox_display_name", "x"), false},
        {"to inbox display name with to inbox",
         with(with(twoNicknames, "to_inbox", "ti"), "to_inbox_display_name", "x"), true},
        {"from inbox without nickname", {{"sender", "s"}, {"channel", "c"}, {"from_inbox", "fi"}}, false},
        {"to inbox without nickname", {{"sender", "s"}, {"channel", "c"}, {"to_inbox", "ti"}}, false},
        {"unknown key", {{"sender", "s"}, {"channel", "c"}, {"avatar", "a"}}, false},
        {"80 units", {{"sender", units(80)}, {"channel", "c"}}, true},
        {"81 units", {{"sender", units(81)}, {"channel", "c"}}, false},
        {"only spaces", {{"sender", "   "}, {"channel", "c"}}, false},
        {"only an ideographic space", {{"sender", "\u3000"}, {"channel", "c"}}, false},
        {"empty", {{"sender", ""}, {"channel", "c"}}, false},
        {"right-to-left override", {{"sender", "ab\u202Ecd"}, {"channel", "c"}}, false},
        {"first isolate", {{"sender", "ab\u2066cd"}, {"channel", "c"}}, false},
        {"pop isolate", {{"sender", "ab\u2069cd"}, {"channel", "c"}}, false},
        {"line separator", {{"sender", "ab\u2028cd"}, {"channel", "c"}}, false},
        {"just below the separators", {{"sender", "ab\u2027cd"}, {"channel", "c"}}, true},
        {"just above the overrides", {{"sender", "ab\u202Fcd"}, {"channel", "c"}}, true},
        {"just above the isolates", {{"sender", "ab\u206Acd"}, {"channel", "c"}}, true},
        {"tab inside", {{"sender", "a\tb"}, {"channel", "c"}}, false},
        {"delete", {{"sender", "a\u007Fb"}, {"channel", "c"}}, false},
        {"next line control", {{"sender", "a\u0085b"}, {"channel", "c"}}, false},
        {"first character after C1", {{"sender", "a\u00A0b"}, {"channel", "c"}}, true},
        {"value not text", {{"sender", "s"}, {"channel", 5}}, false},
        {"not an object", Json::array({"sender"}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(Frames::display(c.display), c.valid);
    }
}

Json statusFrame() { return {{"type", "status"}, {"request_id", frameID}, {"receiving", false}}; }

TEST(ClaudeSessionFramesTest, StatusFramesFollowTheSessionsCapabilities)
{
    const auto all = session(true, true, true);
    EXPECT_EQ(Frames::validate(statusFrame(), session()).value_or(""), "status");
    const Json refusal = {{"code", "INBOX_IN_USE"}};
    const Json wait = {{"code", "SERVER_WAIT"}};
    // With all capabilities on, a refusal in this table comes from the frame itself. A refusal and
    // a wait exclude each other, and RECEIVER_UNAVAILABLE is a code that the relay writes and does
    // not accept from a session.
    expectMutations(statusFrame(), {
        {"receiving true", [](Json& f) { f["receiving"] = true; }, false},
        {"refusal and wait together", [&](Json& f) { f["refusal"] = refusal; f["wait"] = wait; }, false},
        {"refusal", [&](Json& f) { f["refusal"] = refusal; }, true},
        {"wait", [&](Json& f) { f["wait"] = wait; }, true},
        {"prompted reconnect wait",
         [](Json& f) { f["wait"] = {{"code", "CHAT_RECONNECT_REQUIRED"}, {"prompt", true}}; }, true},
        {"relay's own wait code", [](Json& f) { f["wait"] = {{"code", "RECEIVER_UNAVAILABLE"}}; }, false},
        {"extra key", [](Json& f) { f["lease"] = "x"; }, false},
    }, all);
    expectMutations(statusFrame(), {
        {"refusal without the capability", [&](Json& f) { f["refusal"] = refusal; }, false},
        {"wait without the capability", [&](Json& f) { f["wait"] = wait; }, false},
    });
    // Waits are on and prompts off: the plain wait passes, so it is the prompt key that needs the
    // further capability.
    expectMutations(statusFrame(), {
        {"prompt without the capability",
         [](Json& f) { f["wait"] = {{"code", "CHAT_RECONNECT_REQUIRED"}, {"prompt", true}}; }, false},
        {"plain wait", [&](Json& f) { f["wait"] = wait; }, true},
    }, session(false, true, false));
}

TEST(ClaudeSessionFramesTest, WaitNotices)
{
    struct Case {
        const char* label;
        Json wait;
        bool prompts;
        bool valid;
    };
    std::vector<Case> cases;
    // Plain codes must pass without the prompt capability. These rows share one label, so the JSON
    // in the failure message tells them apart.
    for (const auto code : Frames::waitCodes) cases.push_back({"each wait code", {{"code", code}}, false, true});
    // Prompts are allowed in all these rows, so none is refused for lack of the capability. The
    // prompt key is tied to CHAT_RECONNECT_REQUIRED and to the value true; false is refused, not
    // treated as absent.
    const Case more[] = {
        {"reconnect with prompt false", {{"code", "CHAT_RECONNECT_REQUIRED"}, {"prompt", false}}, true, false},
        {"server wait with prompt", {{"code", "SERVER_WAIT"}, {"prompt", true}}, true, false},
        {"prompt as 1", {{"code", "CHAT_RECONNECT_REQUIRED"}, {"prompt", 1}}, true, false},
        {"unknown code", {{"code", "SOMETHING_ELSE"}}, true, false},
        {"code in lower case", {{"code", "server_wait"}}, true, false},
        {"extra key", {{"code", "SERVER_WAIT"}, {"why", "x"}}, true, false},
        {"no code", Json::object(), true, false},
    };
    cases.insert(cases.end(), std::begin(more), std::end(more));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(Frames::connectWait(&c.wait, c.prompts), c.valid) << c.wait.dump();
    }
    EXPECT_FALSE(Frames::connectWait(nullptr, true));
}

TEST(ClaudeSessionFramesTest, TicketRefusals)
{
    struct Case {
        const char* label;
        Json refusal;
        bool valid;
    };
    // INBOX_IN_USE stands alone. CHAT_TICKET_REFUSED may add a server code, a fallback code or
    // both, each made of CONTEXT_ and 1 to 48 capital letters or underscores. Digits and lowercase
    // letters are refused.
    const Case cases[] = {
        {"inbox in use", {{"code", "INBOX_IN_USE"}}, true},
        {"inbox in use with more", {{"code", "INBOX_IN_USE"}, {"server_code", "CONTEXT_A"}}, false},
        {"refused alone", {{"code", "CHAT_TICKET_REFUSED"}}, true},
        {"one letter after the prefix", {{"code", "CHAT_TICKET_REFUSED"}, {"server_code", "CONTEXT_A"}}, true},
        {"both codes",
         {{"code", "CHAT_TICKET_REFUSED"}, {"server_code", "CONTEXT_GONE"}, {"fallback_code", "CONTEXT_NEW_CHAT"}}, true},
        {"48 after the prefix", {{"code", "CHAT_TICKET_REFUSED"}, {"fallback_code", "CONTEXT_" + units(48, 'Z')}}, true},
        {"49 after the prefix", {{"code", "CHAT_TICKET_REFUSED"}, {"fallback_code", "CONTEXT_" + units(49, 'Z')}}, false},
        {"nothing after the prefix", {{"code", "CHAT_TICKET_REFUSED"}, {"server_code", "CONTEXT_"}}, false},
        {"lowercase after the prefix", {{"code", "CHAT_TICKET_REFUSED"}, {"server_code", "CONTEXT_gone"}}, false},
        {"digit after the prefix", {{"code", "CHAT_TICKET_REFUSED"}, {"server_code", "CONTEXT_1"}}, false},
        {"further key", {{"code", "CHAT_TICKET_REFUSED"}, {"server_code", "CONTEXT_A"}, {"hint", "x"}}, false},
        {"unknown code", {{"code", "TICKET_EXPIRED"}}, false},
        {"code not text", {{"code", 1}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(Frames::ticketRefusal(&c.refusal), c.valid);
    }
}

Json rpcResult(Json result) { return {{"type", "rpc-result"}, {"request_id", frameID}, {"result", std::move(result)}}; }

TEST(ClaudeSessionFramesTest, RpcResultFrames)
{
    const Json error = {{"code", "REPLY_HELD"}, {"message", "보류"}};
    struct Case {
        const char* label;
        Json frame;
        bool valid;
    };
    // A frame carries exactly one of result and error. It does not name the operation it answers,
    // so any known status passes here, and Frames::successfulReceipt decides whether that status
    // fits the request. The receipt row is a page at the very end: offset 3 equals the total of 3,
    // and its list is empty.
    const Case cases[] = {
        {"assigned", rpcResult({{"status", "assigned"}}), true},
        {"success", rpcResult({{"status", "success"}}), true},
        {"already replied", rpcResult({{"status", "already_replied"}}), true},
        {"unknown status", rpcResult({{"status", "queued"}}), false},
        {"status with more", rpcResult({{"status", "success"}, {"note", "x"}}), false},
        {"reply-profile receipt", rpcResult({{"status", "success"}, {"work_profile", {{"updated", true}}}}), true},
        {"profiles receipt",
         rpcResult({{"request_id", "r"}, {"revision", 2}, {"profiles", Json::array()}, {"offset", 3},
                    {"next_offset", nullptr}, {"total", 3}}),
         true},
        {"error", {{"type", "rpc-result"}, {"request_id", frameID}, {"error", error}}, true},
        {"result and error", {{"type", "rpc-result"}, {"request_id", frameID}, {"result", {{"status", "success"}}}, {"error", error}},
         false},
        {"error with unknown code",
         {{"type", "rpc-result"}, {"request_id", frameID}, {"error", {{"code", "OOPS"}, {"message", "m"}}}}, false},
        {"error without message", {{"type", "rpc-result"}, {"request_id", frameID}, {"error", {{"code", "REPLY_HELD"}}}},
         false},
        {"result not an object", {{"type", "rpc-result"}, {"request_id", frameID}, {"result", "success"}}, false},
        {"neither", {{"type", "rpc-result"}, {"request_id", frameID}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(accepted(c.frame), c.valid);
    }
}

TEST(ClaudeSessionFramesTest, RelayAnswersAndWaitNotices)
{
    EXPECT_EQ(Wire::encode(Frames::ack(frameID)).value(),
              "{\"accepted\":true,\"request_id\":\"" + frameID + "\",\"type\":\"ack\"}\n");
    // ackLine has to match the general encoder byte for byte. The second id contains quotes, so a
    // version that pasted the id in without escaping would fail.
    for (const std::string& requestID : {frameID, std::string("not \"an\" id")}) {
        SCOPED_TRACE(requestID);
        EXPECT_EQ(Frames::ackLine(requestID), Wire::encode(Frames::ack(requestID)).value());
    }
    // A refused event is answered with the type ack as well; accepted set to false and the error
    // code tell the two apart.
    EXPECT_EQ(Wire::encode(Frames::refusedEvent(frameID)).value(),
              "{\"accepted\":false,\"error\":{\"code\":\"PROFILE_STOPPED\"},\"request_id\":\"" + frameID
                  + "\",\"type\":\"ack\"}\n");
    // Both notices are status frames with receiving false. The first names the wait, and the
    // second has no wait key.
    EXPECT_EQ(Wire::encode(ClaudeRelayWaitNotice::notice(frameID)).value(),
              "{\"receiving\":false,\"request_id\":\"" + frameID
                  + "\",\"type\":\"status\",\"wait\":{\"code\":\"RECEIVER_UNAVAILABLE\"}}\n");
    EXPECT_EQ(Wire::encode(ClaudeRelayWaitNotice::taken(frameID)).value(),
              "{\"receiving\":false,\"request_id\":\"" + frameID + "\",\"type\":\"status\"}\n");

    using WaitSeconds = std::chrono::duration<double>;
    // The notice falls due at exactly 15 seconds. Either middle flag being set, or the last one
    // being cleared, holds it back even after 60 seconds.
    EXPECT_FALSE(ClaudeRelayWaitNotice::due(WaitSeconds(14.999), false, false, true));
    EXPECT_TRUE(ClaudeRelayWaitNotice::due(WaitSeconds(15.0), false, false, true));
    EXPECT_FALSE(ClaudeRelayWaitNotice::due(WaitSeconds(60), true, false, true));
    EXPECT_FALSE(ClaudeRelayWaitNotice::due(WaitSeconds(60), false, true, true));
    EXPECT_FALSE(ClaudeRelayWaitNotice::due(WaitSeconds(60), false, false, false));

    const auto first = Frames::freshID();
    const auto second = Frames::freshID();
    // Both ids are read below, so the test ends here if either could not be made.
    ASSERT_TRUE(first && second);
    const Json firstValue = *first;
    EXPECT_TRUE(Frames::id(&firstValue));
    EXPECT_NE(*first, *second);
}

TEST(ClaudeSessionFramesTest, ProofRequest)
{
    const std::string challenge = units(63, '0') + "a";
    EXPECT_EQ(Frames::challengeOf(Frames::proofRequest(challenge)).value_or(""), challenge);
    struct Case {
        const char* label;
        std::function<void(Json&)> change;
    };
    // Unlike a malformed session frame, a bad request here is reported as a proof failure. The
    // challenge must be 64 lowercase hexadecimal digits with nothing after them, not even a line
    // feed.
    const Case refused[] = {
        {"version as text", [](Json& r) { r["version"] = "1"; }},
        {"version 2", [](Json& r) { r["version"] = 2; }},
        {"other operation", [](Json& r) { r["operation"] = "rpc-check"; }},
        {"uppercase challenge", [](Json& r) { r["challenge"] = units(64, 'A'); }},
        {"challenge of 63 digits", [](Json& r) { r["challenge"] = units(63, 'a'); }},
        {"challenge with line feed", [](Json& r) { r["challenge"] = units(64, 'a') + "\n"; }},
        {"extra key", [](Json& r) { r["session_id"] = sessionUuid; }},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.label);
        Json request = Frames::proofRequest(challenge);
        c.change(request);
        EXPECT_EQ(Frames::challengeOf(request).error(), ClaudeNativeFailure::proof);
    }
    // A version of 1.0 equals 1 as a number and passes, although the text 1 does not.
    Json fractional = Frames::proofRequest(challenge);
    fractional["version"] = 1.0;
    EXPECT_TRUE(Frames::challengeOf(fractional).has_value());
}

// The metadata is returned as text because a proof line carries it as a string and its digest is
// taken over exactly those bytes.
std::string metadataText(const std::string& engineVersion = "2.1.328")
{
    return Json{{"version", 1},
                {"session_id", sessionUuid},
                {"workspace", "/home/me/project"},
                {"engine_version", engineVersion},
                {"surface", "terminal"},
                {"instance_id", instanceHex},
                {"connection_ticket", "ticket"}}
        .dump();
}

TEST(ClaudeSessionFramesTest, ProofLineAcceptance)
{
    const std::string challenge = units(64, 'c');
    const std::string host = units(64, 'd');
    const Frames::ProofExpectation expected{.hostInstance = host, .challenge = challenge, .engineVersion = "2.1.328"};
    const auto metadata = Wire::metadata(metadataText()).value();
    // The base line comes from the real writer, so it is consistent before any row damages it.
    const Json line = Json::parse(Wire::proof(metadata, challenge, host).value());

    const auto accepted = Frames::acceptProof(line, expected);
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(*accepted, metadata);
    // What the bridge writes on is rebuilt from its own values and equals the line received.
    EXPECT_EQ(Wire::proof(*accepted, challenge, host).value(), Wire::encode(line).value());

    // Text and digest change together. Otherwise the digest check would refuse the line and the
    // row would say nothing about the metadata's content.
    const auto withMetadata = [](Json l, const std::string& json) {
        l["metadataJson"] = json;
        l["metadataSha256"] = Wire::hash(json);
        return l;
    };
    struct Case {
        const char* label;
        Json line;
        ClaudeNativeFailure failure;
    };
    const auto changed = [&](const char* key, Json value) {
        Json l = line;
        l[key] = std::move(value);
        return l;
    };
    Json extra = line;
    extra["note"] = 1;
    Json missing = line;
    missing.erase("kind");
    // Host instance and challenge must match the expected values, and a wrong digest, kind or key
    // set is a proof failure. The metadata rows carry a correct digest: another engine version or
    // a text above 24576 units is still a proof failure, while JSON that lacks the session fields
    // is a protocolFailure.
    const Case cases[] = {
        {"other host instance", changed("hostInstance", units(64, 'e')), ClaudeNativeFailure::proof},
        {"other challenge digest", changed("challengeSha256", Wire::hash(units(64, 'f'))), ClaudeNativeFailure::proof},
        {"metadata digest off", changed("metadataSha256", Wire::hash("x")), ClaudeNativeFailure::proof},
        {"peer verified as text", changed("peerVerified", "true"), ClaudeNativeFailure::proof},
        {"kind codex", changed("kind", "codex"), ClaudeNativeFailure::proof},
        {"version 2", changed("version", 2), ClaudeNativeFailure::proof},
        {"extra key", extra, ClaudeNativeFailure::proof},
        {"missing key", missing, ClaudeNativeFailure::proof},
        {"metadata of another engine version", withMetadata(line, metadataText("2.1.400")), ClaudeNativeFailure::proof},
        {"metadata that is not session metadata", withMetadata(line, "{\"version\":1}"),
         ClaudeNativeFailure::protocolFailure},
        {"metadata over 24576 units", withMetadata(line, units(24577)), ClaudeNativeFailure::proof},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto result = Frames::acceptProof(c.line, expected);
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error() == c.failure);
    }
    // Text that is not JSON at all, though its digest is right, is reported as a platform error,
    // unlike the readable but incomplete metadata above.
    const auto unparsable = Frames::acceptProof(withMetadata(line, "{not json"), expected);
    ASSERT_FALSE(unparsable.has_value());
    EXPECT_TRUE(unparsable.error().isPlatform());
}

} // namespace

/*
 * Checks how a JSON record of chat connections is turned into a ChatConnections value, and how its
 * texts, freshness and dates come out. The reader tests start from one valid record built by small
 * helpers, spoil a single value per table row, and check whether the whole record becomes
 * unavailable or just that value is dropped. Rules for nested values are tried twice, first by
 * calling the value's own reader and then by reading a full record that contains it. The last test
 * sends the same text through the quick parser and the tree parser and requires equal results.
 * Tests share no mutable state apart from the environment test, which changes process variables
 * and ICU's default locale and puts them back at its end.
 */
#include "receiver/vocabulary/ReceiverChatConnections.h"
#include "receiver/vocabulary/ReceiverChatConnectionsParsed.h"
#include "common/FastJsonReader.h"
#include "common/StrictJson.h"
#include "receiver/vocabulary/ReceiverDateText.h"
#include "receiver/vocabulary/ReceiverHostStatistics.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace ReceiverConnectionWizard;
using Json = nlohmann::json;
using Attention = ChatConnections::Attention;
using OriginalRead = ChatConnections::OriginalRead;

namespace {

// Serves both as the record's observation time and as the upper limit for the times inside it, so
// tests write observed + 1 for a time that lies too late. It is below 2^53, so the casts to double
// in the tests lose nothing.
constexpr std::int64_t observed = 1'800'000'000'000;

// Fills all four keys with acceptable values, so a test that erases or replaces one of them knows
// that this key alone caused the outcome.
Json responsibility(const std::string& channel = "#help", bool accepts = true)
{
    return {{"channelName", channel}, {"role", "배포"}, {"description", "배포 질문에 답합니다"},
            {"acceptsRequests", accepts}};
}

// Holds just the keys a connection cannot do without. Optional ones such as chatKey, title or
// inbox are left out, so a test that adds one sees the effect of that key alone.
Json connection(const std::string& host = "claude")
{
    return {{"host", host}, {"receiving", true}, {"responsibilities", Json::array({responsibility()})}};
}

// Leaves out offlineClaude, which then reads as 0. Passing another array replaces the single
// default connection, which is how the size and order tests build their lists.
Json record(Json connections = Json::array({connection()}))
{
    return {{"scope", "currentDevice"},
            {"state", "available"},
            {"observedAtMs", observed},
            {"connections", std::move(connections)}};
}

// The record with one connection changed by `edit`.
Json recordWith(const std::function<void(Json&)>& edit)
{
    // The edit gets a mutable reference to the whole connection, so it may change one key or
    // replace the value outright, as the row with the empty connection object does.
    Json c = connection();
    edit(c);
    return record(Json::array({c}));
}

// Counts units, not bytes: 200 times "가" is 200 characters but 600 bytes in UTF-8. The length
// tests rely on this to tell a character limit from a byte limit.
std::string repeated(const std::string& unit, int count)
{
    std::string out;
    for (int i = 0; i < count; ++i) out += unit;
    return out;
}

} // namespace

// At this level nothing degrades. A wrong scope, state, time, list or offline count rejects the
// entire record, while keys the reader does not know are ignored.
TEST(ChatConnectionsReader, TopLevelRulesDecideAvailability)
{
    struct Case {
        const char* name;
        std::function<void(Json&)> edit;
        bool available;
    };
    // The limits are tested on both sides. observedAtMs must be a whole number from 1 to 2^53-1,
    // so 9007199254740991 passes and 9007199254740992 fails. offlineClaude may be absent or lie in
    // 0 to 1000, but once the key is present a bad value, even null, rejects the record. An empty
    // connections array is valid and differs from a missing one.
    const Case cases[] = {
        {"valid", [](Json&) {}, true},
        {"further keys are ignored", [](Json& j) { j["hostChecks"] = {{"codex", {}}}; }, true},
        {"other scope", [](Json& j) { j["scope"] = "allDevices"; }, false},
        {"scope missing", [](Json& j) { j.erase("scope"); }, false},
        {"other state", [](Json& j) { j["state"] = "unavailable"; }, false},
        {"state not a string", [](Json& j) { j["state"] = true; }, false},
        {"observedAtMs fraction", [](Json& j) { j["observedAtMs"] = 1.5; }, false},
        {"observedAtMs zero", [](Json& j) { j["observedAtMs"] = 0; }, false},
        {"observedAtMs negative", [](Json& j) { j["observedAtMs"] = -1; }, false},
        {"observedAtMs boolean", [](Json& j) { j["observedAtMs"] = true; }, false},
        {"observedAtMs numeric string", [](Json& j) { j["observedAtMs"] = "1800000000000"; }, false},
        {"observedAtMs 2^53", [](Json& j) { j["observedAtMs"] = 9007199254740992LL; }, false},
        {"observedAtMs 2^53-1", [](Json& j) { j["observedAtMs"] = 9007199254740991LL; }, true},
        {"observedAtMs 1", [](Json& j) { j["observedAtMs"] = 1; }, true},
        {"connections missing", [](Json& j) { j.erase("connections"); }, false},
        {"connections an object", [](Json& j) { j["connections"] = Json::object(); }, false},
        {"connections empty", [](Json& j) { j["connections"] = Json::array(); }, true},
        {"connection element a string", [](Json& j) { j["connections"].push_back("x"); }, false},
        {"offlineClaude 1000", [](Json& j) { j["offlineClaude"] = 1000; }, true},
        {"offlineClaude 0", [](Json& j) { j["offlineClaude"] = 0; }, true},
        {"offlineClaude 1001", [](Json& j) { j["offlineClaude"] = 1001; }, false},
        {"offlineClaude -1", [](Json& j) { j["offlineClaude"] = -1; }, false},
        {"offlineClaude 2.5", [](Json& j) { j["offlineClaude"] = 2.5; }, false},
        {"offlineClaude boolean", [](Json& j) { j["offlineClaude"] = true; }, false},
        {"offlineClaude null", [](Json& j) { j["offlineClaude"] = nullptr; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, because the edits change it in place and would otherwise add
        // up.
        Json j = record();
        c.edit(j);
        const auto result = ChatConnections::read(j);
        EXPECT_EQ(result.available, c.available);
        // A rejected record must carry no leftovers. Fields read before the fault was found, such
        // as a valid time or the first good connection, may not show through.
        if (!c.available) {
            EXPECT_EQ(result.observedAtMs, 0);
            EXPECT_TRUE(result.connections.empty());
            EXPECT_EQ(result.offlineClaude, 0);
        }
    }
}

TEST(ChatConnectionsReader, NonObjectsAndAbsenceReadAsUnavailable)
{
    EXPECT_FALSE(ChatConnections::read(nullptr).available);
    // The array row wraps a fully valid record, which shows that the reader does not look inside a
    // list for something it could use.
    for (const Json& j : {Json(nullptr), Json::object(), Json::array({record()}), Json("x"), Json(1)}) {
        SCOPED_TRACE(j.dump());
        EXPECT_FALSE(ChatConnections::read(j).available);
    }
}

// Two connections share the host codex on purpose: the list is neither sorted, grouped nor
// stripped of duplicates.
TEST(ChatConnectionsReader, KeepsOrderIndexesAndOfflineCount)
{
    Json j = record(Json::array({connection("codex"), connection("claude"), connection("codex")}));
    j["offlineClaude"] = 7;
    const auto result = ChatConnections::read(j);
    ASSERT_TRUE(result.available);
    EXPECT_EQ(result.observedAtMs, static_cast<double>(observed));
    EXPECT_EQ(result.offlineClaude, 7);
    ASSERT_EQ(result.connections.size(), 3u);
    EXPECT_EQ(result.connections[0].host, Host::codex);
    EXPECT_EQ(result.connections[1].host, Host::claude);
    // The id is the position in the incoming array, here 0, 1 and 2. Dropping or reordering
    // entries while reading would therefore change the ids of those that follow.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(result.connections[i].id, static_cast<std::int64_t>(i));
    EXPECT_EQ(result.connections[1].responsibilities.at(0),
              (ChatConnections::Responsibility{"#help", "배포", "배포 질문에 답합니다", true}));
    EXPECT_EQ(ChatConnections::read(record()).offlineClaude, 0);
}

// A list over its limit rejects the whole record instead of being cut: 1000 connections are kept
// and 1001 give an unavailable result, and the same holds for 32 and 33 responsibilities within
// one connection.
TEST(ChatConnectionsReader, ListSizesAreBoundedOnBothSides)
{
    Json connections = Json::array();
    for (int i = 0; i < 1000; ++i) connections.push_back(connection());
    EXPECT_EQ(ChatConnections::read(record(connections)).connections.size(), 1000u);
    connections.push_back(connection());
    EXPECT_FALSE(ChatConnections::read(record(connections)).available);

    Json roles = Json::array();
    for (int i = 0; i < 32; ++i) roles.push_back(responsibility());
    auto withRoles = [&](const Json& list) {
        return ChatConnections::read(recordWith([&](Json& c) { c["responsibilities"] = list; }));
    };
    // at(0) throws if the record was rejected, so this line also confirms that 32 entries left it
    // available.
    EXPECT_EQ(withRoles(roles).connections.at(0).responsibilities.size(), 32u);
    roles.push_back(responsibility());
    EXPECT_FALSE(withRoles(roles).available);
}

// Separates the keys that sink the record from those that merely lose their value. host, receiving
// and responsibilities are required and strictly typed. accountName and title are optional, yet a
// malformed one still rejects everything. chatKey, routeCheck, attention and inbox are dropped on
// their own.
TEST(ChatConnectionsReader, ConnectionRulesFailOrDegrade)
{
    struct Case {
        const char* name;
        std::function<void(Json&)> edit;
        bool available;
    };
    // Null counts as absent for accountName, whereas an empty string is a malformed name and
    // fails. The host is matched with its case, so "Codex" is unknown, and the number 1 does not
    // stand in for true. A description may have 500 characters, while a role or title of 81 is
    // already too long.
    const Case cases[] = {
        {"empty connection object", [](Json& c) { c = Json::object(); }, false},
        {"host other", [](Json& c) { c["host"] = "Codex"; }, false},
        {"host missing", [](Json& c) { c.erase("host"); }, false},
        {"receiving the number 1", [](Json& c) { c["receiving"] = 1; }, false},
        {"receiving missing", [](Json& c) { c.erase("receiving"); }, false},
        {"responsibilities missing", [](Json& c) { c.erase("responsibilities"); }, false},
        {"responsibility element a string", [](Json& c) { c["responsibilities"] = {"x"}; }, false},
        {"responsibility without role", [](Json& c) { c["responsibilities"][0].erase("role"); }, false},
        {"acceptsRequests a number", [](Json& c) { c["responsibilities"][0]["acceptsRequests"] = 1; }, false},
        {"description of 500", [](Json& c) { c["responsibilities"][0]["description"] = repeated("a", 500); }, true},
        {"description of 501", [](Json& c) { c["responsibilities"][0]["description"] = repeated("a", 501); }, false},
        {"role of 81", [](Json& c) { c["responsibilities"][0]["role"] = repeated("a", 81); }, false},
        {"accountName null", [](Json& c) { c["accountName"] = nullptr; }, true},
        {"accountName empty", [](Json& c) { c["accountName"] = ""; }, false},
        {"accountName leading space", [](Json& c) { c["accountName"] = " 모브라"; }, false},
        {"accountName a number", [](Json& c) { c["accountName"] = 5; }, false},
        {"title of 81", [](Json& c) { c["title"] = repeated("가", 81); }, false},
        {"chatKey empty", [](Json& c) { c["chatKey"] = ""; }, true},
        {"chatKey a number", [](Json& c) { c["chatKey"] = 5; }, true},
        {"routeCheck a string", [](Json& c) { c["routeCheck"] = "ready"; }, true},
        {"attention an array", [](Json& c) { c["attention"] = Json::array(); }, true},
        {"inbox null", [](Json& c) { c["inbox"] = nullptr; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ChatConnections::read(recordWith(c.edit)).available, c.available);
    }
}

// Length is measured in characters as a reader sees them. "e" followed by U+0301 is two code
// points and three bytes but one character, so 200 such pairs fit a limit of 200 although they
// take 600 bytes. Space at either end, control characters and invisible format characters such as
// U+200D reject the text, while a plain space inside is fine.
TEST(ChatConnectionsReader, TextRuleCountsCharactersAndRejectsControls)
{
    struct Case {
        const char* name;
        std::string text;
        std::size_t max;
        bool accepted;
    };
    const Case cases[] = {
        {"200 letters", repeated("a", 200), 200, true},
        {"201 letters", repeated("a", 201), 200, false},
        {"200 Hangul syllables", repeated("가", 200), 200, true},
        {"200 combined characters", repeated("e\u0301", 200), 200, true},
        {"201 combined characters", repeated("e\u0301", 201), 200, false},
        {"inner space", "모브라 계정", 200, true},
        {"empty", "", 200, false},
        {"trailing newline", "abc\n", 200, false},
        {"leading ideographic space", "\u3000abc", 200, false},
        {"inner tab", "a\tb", 200, false},
        {"zero-width joiner", "a\u200Db", 200, false},
        {"byte order mark", "\uFEFFab", 200, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // text() takes a pointer so that a missing key can be passed as nullptr. That gives no
        // value, just as a JSON value of another type does.
        const Json value = c.text;
        EXPECT_EQ(ChatConnections::text(&value, c.max).has_value(), c.accepted);
    }
    const Json number = 5;
    EXPECT_FALSE(ChatConnections::text(&number, 200));
    EXPECT_FALSE(ChatConnections::text(nullptr, 200));

    // Repeats the limit through a whole record, because text() gets its maximum from the caller.
    // This pins the 200 that the reader passes for accountName, and shows that a name refused by
    // text() rejects the record.
    const auto read = ChatConnections::read(recordWith([](Json& c) { c["accountName"] = repeated("a", 200); }));
    EXPECT_EQ(read.connections.at(0).accountName, repeated("a", 200));
    EXPECT_FALSE(ChatConnections::read(recordWith([](Json& c) { c["accountName"] = repeated("a", 201); })).available);
    EXPECT_FALSE(ChatConnections::read(recordWith([](Json& c) { c["accountName"] = "a\u200Db"; })).available);
}

// Reads one connection whose optional values are unusable and one where they are all good, so a
// reader that dropped everything would fail the second half.
TEST(ChatConnectionsReader, OptionalValuesDegradeToNone)
{
    const auto empty = ChatConnections::read(recordWith([](Json& c) {
        c["chatKey"] = "";
        c["accountName"] = nullptr;
        // A number is not accepted as a Boolean. Unlike receiving, this key then simply reads as
        // not confirmed and the record stays available.
        c["roundTripConfirmed"] = 1;
    }));
    ASSERT_TRUE(empty.available);
    const auto& bare = empty.connections.at(0);
    EXPECT_FALSE(bare.chatKey);
    EXPECT_FALSE(bare.accountName);
    EXPECT_FALSE(bare.roundTripConfirmed);
    // The key lastOriginalReadAtMs is absent here, which gives unobserved. An explicit null would
    // give noRecord, a different answer with its own label.
    EXPECT_EQ(bare.originalRead, OriginalRead::unobserved());

    const auto full = ChatConnections::read(recordWith([](Json& c) {
        c["chatKey"] = "k-1";
        c["accountName"] = "모브라 봇";
        c["title"] = "배포 채팅";
        c["roundTripConfirmed"] = true;
        // A time equal to the observation time is still allowed, so this value must come through
        // unchanged.
        c["lastWokenAtMs"] = observed;
        c["lastRepliedAtMs"] = observed - 10;
    }));
    const auto& set = full.connections.at(0);
    EXPECT_EQ(set.chatKey, "k-1");
    EXPECT_EQ(set.accountName, "모브라 봇");
    EXPECT_EQ(set.title, "배포 채팅");
    EXPECT_TRUE(set.roundTripConfirmed);
    EXPECT_EQ(set.lastWoken, observed);
    EXPECT_EQ(set.lastReplied, observed - 10);
}

// A valid time is a whole number from 1 up to and including the observation time. Everything else
// falls back to unobserved, except null, which states that there is no record.
TEST(ChatConnectionsReader, TimeRuleStopsAtTheObservationTime)
{
    struct Case {
        const char* name;
        // The outer optional is needed because absence and JSON null are different inputs here:
        // nullopt leaves the key out, and Json(nullptr) writes a null.
        std::optional<Json> value;
        OriginalRead expected;
    };
    // The type in the JSON text matters less than the value: 1000.0 is accepted as 1000, while
    // 1000.5, the string "1000" and true are not times.
    const Case cases[] = {
        {"absent", std::nullopt, OriginalRead::unobserved()},
        {"null", Json(nullptr), OriginalRead::noRecord()},
        {"at observation", Json(observed), OriginalRead::recorded(observed)},
        {"one after observation", Json(observed + 1), OriginalRead::unobserved()},
        {"1", Json(1), OriginalRead::recorded(1)},
        {"integral double", Json(1000.0), OriginalRead::recorded(1000)},
        {"zero", Json(0), OriginalRead::unobserved()},
        {"negative", Json(-5), OriginalRead::unobserved()},
        {"fraction", Json(1000.5), OriginalRead::unobserved()},
        {"string", Json("1000"), OriginalRead::unobserved()},
        {"boolean", Json(true), OriginalRead::unobserved()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Json* value = c.value ? &*c.value : nullptr;
        EXPECT_EQ(OriginalRead::read(value, static_cast<double>(observed)), c.expected);
        // Puts the same value under all three time keys, or under none for the absent row, so one
        // table covers the three fields.
        const auto read = ChatConnections::read(recordWith([&](Json& conn) {
            if (c.value) {
                conn["lastOriginalReadAtMs"] = *c.value;
                conn["lastWokenAtMs"] = *c.value;
                conn["lastRepliedAtMs"] = *c.value;
            }
        }));
        ASSERT_TRUE(read.available);
        const auto& row = read.connections.at(0);
        EXPECT_EQ(row.originalRead, c.expected);
        // These two fields are compared with the time alone. The distinction between noRecord and
        // unobserved is checked on originalRead, where the expected value is compared as a whole.
        EXPECT_EQ(row.lastWoken, c.expected.time());
        EXPECT_EQ(row.lastReplied, c.expected.time());
    }
    EXPECT_EQ(OriginalRead::noRecord().label(), "기록 없음");
    EXPECT_EQ(OriginalRead::unobserved().label(), "미확인");
    EXPECT_FALSE(OriginalRead::recorded(observed).label().empty());
}

// A route check is kept when both parts are good. Null is an acceptable answer for a read time,
// but here it leaves no moment for the check, so the entire value is dropped.
TEST(ChatConnectionsReader, RouteCheckNeedsAKnownStateAndARecordedTime)
{
    using RouteCheck = ChatConnections::RouteCheck;
    struct Case {
        const char* name;
        Json value;
        std::optional<RouteCheck> expected;
    };
    // States are matched exactly, so "Ready" is unknown. The known ones become a Korean label, and
    // the flag at the end is true for ready and false for stopped and unconfirmed. A check timed
    // at observed + 1 lies after the record itself and is refused.
    const Case cases[] = {
        {"ready", {{"state", "ready"}, {"checkedAtMs", observed}}, RouteCheck{"수신 가능", observed, true}},
        {"stopped", {{"state", "stopped"}, {"checkedAtMs", 5}}, RouteCheck{"구독 중지", 5, false}},
        {"unconfirmed", {{"state", "unconfirmed"}, {"checkedAtMs", 5}}, RouteCheck{"미확인", 5, false}},
        {"ready without time", {{"state", "ready"}}, std::nullopt},
        {"ready with null time", {{"state", "ready"}, {"checkedAtMs", nullptr}}, std::nullopt},
        {"time after observation", {{"state", "ready"}, {"checkedAtMs", observed + 1}}, std::nullopt},
        {"unknown state", {{"state", "Ready"}, {"checkedAtMs", 5}}, std::nullopt},
        {"state not a string", {{"state", 1}, {"checkedAtMs", 5}}, std::nullopt},
        {"not an object", Json("ready"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RouteCheck::read(&c.value, static_cast<double>(observed)), c.expected);
        const auto read = ChatConnections::read(recordWith([&](Json& conn) { conn["routeCheck"] = c.value; }));
        // at(0) would throw on a rejected record, so each row with a bad route check also shows
        // that the connection around it survives.
        EXPECT_EQ(read.connections.at(0).routeCheck, c.expected);
    }
}

// Values fall into two ranks. Without a count from 1 to 10000 and a known reason there is no
// Attention at all. A bad detail, retries or sinceMs costs just that member, and the count and
// reason stay.
TEST(ChatConnectionsReader, AttentionBoundsAndRetries)
{
    struct Case {
        const char* name;
        Json value;
        std::optional<Attention> expected;
    };
    // Takes its Attention by value and sets the members that the short initializer leaves alone,
    // so rows without extras can use the plain form.
    const auto with = [](Attention a, std::optional<Attention::Detail> detail, std::optional<std::int64_t> retries,
                         std::optional<std::int64_t> since = std::nullopt) {
        a.detail = detail;
        a.retries = retries;
        a.since = since;
        return a;
    };
    using D = Attention::Detail;
    using R = Attention::Reason;
    // retries is tied to the detail delivery_retrying: with queue_full a valid 5 is ignored. With
    // the right detail 3 and 10000000 are kept, while -1 and 10000001 vanish and leave the detail
    // standing. sinceMs follows the time rule, so 99 is kept and observed + 1 is not.
    const Case cases[] = {
        {"count 1", {{"count", 1}, {"reason", "wake_failed"}}, Attention{1, R::wakeFailed, std::nullopt}},
        {"count 10000", {{"count", 10000}, {"reason", "host_held"}}, Attention{10000, R::hostHeld, std::nullopt}},
        {"count 0", {{"count", 0}, {"reason", "wake_failed"}}, std::nullopt},
        {"count 10001", {{"count", 10001}, {"reason", "wake_failed"}}, std::nullopt},
        {"count fraction", {{"count", 1.5}, {"reason", "wake_failed"}}, std::nullopt},
        {"count boolean", {{"count", true}, {"reason", "wake_failed"}}, std::nullopt},
        {"reason unknown", {{"count", 1}, {"reason", "wake-failed"}}, std::nullopt},
        {"reason missing", {{"count", 1}}, std::nullopt},
        {"unknown detail kept without detail",
         {{"count", 2}, {"reason", "delivery_held"}, {"detail", "new_detail"}},
         Attention{2, R::deliveryHeld, std::nullopt}},
        {"retries ignored for queue_full",
         {{"count", 2}, {"reason", "delivery_held"}, {"detail", "queue_full"}, {"retries", 5}},
         with({2, R::deliveryHeld, std::nullopt}, D::queueFull, std::nullopt)},
        {"retries 3", {{"count", 2}, {"reason", "delivery_held"}, {"detail", "delivery_retrying"}, {"retries", 3}},
         with({2, R::deliveryHeld, std::nullopt}, D::deliveryRetrying, 3)},
        {"retries 10000000",
         {{"count", 2}, {"reason", "delivery_held"}, {"detail", "delivery_retrying"}, {"retries", 10000000}},
         with({2, R::deliveryHeld, std::nullopt}, D::deliveryRetrying, 10000000)},
        {"retries 10000001",
         {{"count", 2}, {"reason", "delivery_held"}, {"detail", "delivery_retrying"}, {"retries", 10000001}},
         with({2, R::deliveryHeld, std::nullopt}, D::deliveryRetrying, std::nullopt)},
        {"retries -1", {{"count", 2}, {"reason", "delivery_held"}, {"detail", "delivery_retrying"}, {"retries", -1}},
         with({2, R::deliveryHeld, std::nullopt}, D::deliveryRetrying, std::nullopt)},
        {"since recorded", {{"count", 1}, {"reason", "wake_failed"}, {"sinceMs", 99}},
         with({1, R::wakeFailed, std::nullopt}, std::nullopt, std::nullopt, 99)},
        {"since after observation", {{"count", 1}, {"reason", "wake_failed"}, {"sinceMs", observed + 1}},
         Attention{1, R::wakeFailed, std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Attention::read(&c.value, static_cast<double>(observed)), c.expected);
        const auto read = ChatConnections::read(recordWith([&](Json& conn) { conn["attention"] = c.value; }));
        // Even a row that expects no Attention must leave the record available, because this key
        // is optional throughout.
        ASSERT_TRUE(read.available);
        EXPECT_EQ(read.connections.at(0).attention, c.expected);
    }
}

// A detail outranks the reason. Every row with a detail uses wakeFailed, yet each shows its own
// label, and queueFull shows the inbox action instead of the advice for a failed wake. The last
// three rows have no detail and so fall back to the text of the reason.
TEST(ChatConnectionsTexts, AttentionLabelsAndActions)
{
    using D = Attention::Detail;
    using R = Attention::Reason;
    struct Case {
        std::optional<D> detail;
        R reason;
        const char* label;
        const char* action;
    };
    const char* inbox = "따로 할 일은 없습니다 · 원문은 모브라 수신함에 있습니다";
    const char* original = "모브라에서 원문을 확인해 주세요";
    const Case cases[] = {
        {D::unreadAfterRetry, R::wakeFailed, "여러 번 깨워도 읽지 않음", "채팅을 열거나 다시 깨우기를 눌러 주세요"},
        {D::queueFull, R::wakeFailed, "대기열이 가득 차 보류됨", inbox},
        {D::deliveryUncertain, R::wakeFailed, "전달을 확인하지 못함", inbox},
        {D::deliveryRetrying, R::wakeFailed, "전달을 다시 시도하는 중", "따로 할 일은 없습니다 · 자동으로 계속 다시 넣습니다"},
        {D::staleUnread, R::wakeFailed, "하루 넘게 읽지 않아 닫힘", original},
        {D::backlogOverflow, R::wakeFailed, "밀린 메시지가 많아 넘겨짐", original},
        {D::backgroundLimit, R::wakeFailed, "백그라운드 이어가기 한도에 걸림", "잠시 뒤 다시 깨우거나 채팅을 열어 주세요"},
        {D::backgroundFailed, R::wakeFailed, "백그라운드로 이어가지 못함", "채팅을 열어 확인해 주세요"},
        {D::threadCwdUnknown, R::wakeFailed, "채팅의 작업 폴더를 찾지 못함", "채팅을 열어 주세요"},
        {D::wakeUnsupported, R::wakeFailed, "이 Codex 판은 깨우기를 지원하지 않음", "채팅을 열어 주세요"},
        {D::wakeUnconfirmed, R::wakeFailed, "깨워도 채팅이 읽지 않음", "Codex 앱에서 그 채팅을 열어 주세요"},
        {D::journalRecovered, R::wakeFailed, "전달 기록이 깨져 복구함", original},
        {D::wakeHostVersion, R::wakeFailed, "ChatGPT 앱 판이 확인되지 않아 깨우지 못함",
         "채팅을 열어 주세요 · 확인된 판이 담긴 모브라 업데이트를 기다려 주세요"},
        {D::wakeHostClosed, R::wakeFailed, "ChatGPT 앱이 꺼져 있어 깨우지 못함", "ChatGPT 앱을 열어 두세요"},
        {std::nullopt, R::wakeFailed, "채팅을 깨우지 못함", "채팅을 열어 확인해 주세요"},
        {std::nullopt, R::deliveryHeld, "전달을 확인하지 못함", inbox},
        {std::nullopt, R::hostHeld, "세션이 차례를 받지 않음", "채팅을 열어 확인해 주세요"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Attention attention{1, c.reason, std::nullopt};
        attention.detail = c.detail;
        EXPECT_EQ(attention.label(), c.label);
        EXPECT_EQ(attention.action(), c.action);
        if (c.detail) {
            // Converts each listed detail to its wire string and back. A new enum value whose two
            // mappings disagree would be caught once it has a row here.
            EXPECT_EQ(attentionDetailFromRawValue(rawValue(*c.detail)), c.detail);
        }
    }
    EXPECT_EQ(label(R::hostHeld), "세션이 차례를 받지 않음");
    EXPECT_EQ(action(R::deliveryHeld), inbox);
    EXPECT_EQ(rawValue(R::deliveryHeld), "delivery_held");

    // The count is appended to the label when retries is set: the same detail without it reads
    // "전달을 다시 시도하는 중" in the table above, and with 3 it ends in "(3회)".
    Attention retrying{1, R::deliveryHeld, std::nullopt};
    retrying.detail = D::deliveryRetrying;
    retrying.retries = 3;
    EXPECT_EQ(retrying.label(), "전달을 다시 시도하는 중(3회)");
    // The largest count the reader accepts, printed without digit grouping.
    retrying.retries = 10000000;
    EXPECT_EQ(retrying.label(), "전달을 다시 시도하는 중(10000000회)");
}

// A name is a "#" followed by 1 to 32 characters that do not begin with another "#". The id is
// required and may have up to 256 characters. If either is wrong, the whole inbox is dropped.
TEST(ChatConnectionsReader, InboxNameRule)
{
    struct Case {
        const char* name;
        Json value;
        bool kept;
    };
    const Case cases[] = {
        {"plain", {{"id", "in-1"}, {"name", "#help"}}, true},
        {"one Hangul syllable", {{"id", "in-1"}, {"name", "#가"}}, true},
        {"32 after the hash", {{"id", "in-1"}, {"name", "#" + repeated("가", 32)}}, true},
        {"33 after the hash", {{"id", "in-1"}, {"name", "#" + repeated("가", 33)}}, false},
        {"hash only", {{"id", "in-1"}, {"name", "#"}}, false},
        {"two hashes", {{"id", "in-1"}, {"name", "##help"}}, false},
        {"no hash", {{"id", "in-1"}, {"name", "help"}}, false},
        {"hash combined with a mark", {{"id", "in-1"}, {"name", "#\u0301"}}, false},
        {"id missing", {{"name", "#help"}}, false},
        {"id of 256", {{"id", repeated("i", 256)}, {"name", "#help"}}, true},
        {"id of 257", {{"id", repeated("i", 257)}, {"name", "#help"}}, false},
        {"not an object", Json("#help"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ChatConnections::inbox(&c.value).has_value(), c.kept);
    }
    const Json labelled = {{"id", "in-1"}, {"name", "#help"}, {"label", "지원"}};
    EXPECT_EQ(ChatConnections::inbox(&labelled), (ChatConnections::Inbox{"in-1", "#help", "지원"}));
    // The label is the lesser part: a leading space makes it invalid, and the inbox is kept
    // without it.
    const Json badLabel = {{"id", "in-1"}, {"name", "#help"}, {"label", " 지원"}};
    EXPECT_EQ(ChatConnections::inbox(&badLabel), (ChatConnections::Inbox{"in-1", "#help", std::nullopt}));

    const auto read = ChatConnections::read(recordWith([](Json& c) { c["inbox"] = {{"id", "x"}, {"name", "#"}}; }));
    ASSERT_TRUE(read.available);
    EXPECT_FALSE(read.connections.at(0).inbox);
}

// The window runs from 5000 ms after the observation to 1000 ms before it, both ends included. The
// second side allows for a current time slightly behind the one that stamped the record.
TEST(ChatConnectionsFreshness, WindowIsFiveSecondsBackAndOneAhead)
{
    const auto value = ChatConnections::read(record());
    struct Case {
        std::int64_t offset;
        bool fresh;
    };
    // The offset is added to the current time and not to the record: 5001 means the record is too
    // old, and -1001 means it lies too far in the future.
    for (const Case c : {Case{0, true}, Case{5000, true}, Case{5001, false}, Case{-1000, true},
                         Case{-1001, false}}) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(value.fresh(observed + c.offset), c.fresh);
    }
    // A rejected record carries time 0, so a check of the window alone would call it fresh at time
    // 0. Availability has to be tested as well.
    EXPECT_FALSE(ChatConnections::unavailable().fresh(0));
    ChatConnections nan = value;
    // Comparisons with NaN are false, so a check written as "not too old and not too new" would
    // let it pass. The check has to demand that the age lies inside the window.
    nan.observedAtMs = std::nan("");
    EXPECT_FALSE(nan.fresh(observed));
}

// A sentence is offered when three things hold: the connection is receiving, its account has a
// name to address, and the responsibility accepts requests.
TEST(ChatConnectionsTexts, InvocationsNeedReceivingAccountAndRequests)
{
    ChatConnections::Connection row{.id = 0,
                                    .host = Host::claude,
                                    .accountName = "모브라",
                                    .title = std::nullopt,
                                    .receiving = true};
    // The middle entry refuses requests, so three responsibilities give two sentences and the
    // order of the others is kept. The description "d" does not appear in the text, which uses
    // channel, account and role.
    row.responsibilities = {{"#help", "배포", "d", true}, {"#ops", "장애", "d", false}, {"#qa", "테스트", "d", true}};
    EXPECT_EQ(row.invocations(),
              (std::vector<std::string>{"\u201C#help\u201D 채널에서 \u201C모브라\u201D에게 \u201C배포\u201D에 관해 물어봐 줘.",
                                        "\u201C#qa\u201D 채널에서 \u201C모브라\u201D에게 \u201C테스트\u201D에 관해 물어봐 줘."}));
    // Asked for directly, the refused entry also yields nothing, so the rule lives in invocation()
    // and not just in the loop over the list.
    EXPECT_FALSE(row.invocation(row.responsibilities[1]));

    // Each variant is a copy with one condition removed, leaving the other two satisfied, so the
    // empty list can be traced to that condition.
    auto stopped = row;
    stopped.receiving = false;
    EXPECT_TRUE(stopped.invocations().empty());
    auto anonymous = row;
    anonymous.accountName.reset();
    EXPECT_TRUE(anonymous.invocations().empty());
}

// Takes the larger of two optional times: a read at 40 and a reply at 50 give 50, and a read at 60
// gives 60. A missing side is passed over and not treated as 0, and noRecord counts as missing
// just like unobserved.
TEST(ChatConnectionsTexts, LastReceiptIsTheLaterOfReadAndReply)
{
    struct Case {
        const char* name;
        OriginalRead read;
        std::optional<std::int64_t> replied;
        std::optional<std::int64_t> expected;
    };
    const Case cases[] = {
        {"nothing", OriginalRead::unobserved(), std::nullopt, std::nullopt},
        {"reply only", OriginalRead::noRecord(), 50, 50},
        {"read only", OriginalRead::recorded(40), std::nullopt, 40},
        {"reply later", OriginalRead::recorded(40), 50, 50},
        {"read later", OriginalRead::recorded(60), 50, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChatConnections::Connection row;
        row.originalRead = c.read;
        row.lastReplied = c.replied;
        EXPECT_EQ(row.lastReceipt(), c.expected);
    }
}

// Before anything is filled in, the texts say "미확인" and the optional members are empty, so a
// figure that has not been gathered cannot be mistaken for a real zero.
TEST(HostStatistics, DefaultsAreUnknown)
{
    const HostStatistics statistics;
    EXPECT_FALSE(statistics.checkedAt);
    EXPECT_FALSE(statistics.confirmedTargets);
    for (const std::string& text : {statistics.subscriptions, statistics.routes, statistics.accepted,
                                    statistics.pendingRead, statistics.read})
        EXPECT_EQ(text, "미확인");
    EXPECT_FALSE(statistics.journalScope);
}

TEST(DateText, FormatsInTheGivenLocaleAndZone)
{
    const std::int64_t ms = 1'767'625'445'000; // 2026-01-05 15:04:05 UTC
    // Both locale and zone are given, so the expected strings do not depend on the machine that
    // runs the test.
    const ReceiverDateText::Format korean{"ko_KR", "UTC"};
    EXPECT_EQ(ReceiverDateText::abbreviatedDateTime(ms, korean), "2026년 1월 5일 오후 3:04:05");
    EXPECT_EQ(ReceiverDateText::standardTime(ms, korean), "오후 3:04:05");
    // The day boundary is taken in the given zone. From 15:04:05 UTC, 8 hours lead to 23:04:05 on
    // the same day and 9 hours to 00:04:05 on the next. In Los Angeles the same start is 07:04:05,
    // so 9 hours more is 16:04:05 and still the same day.
    EXPECT_TRUE(ReceiverDateText::sameDay(ms, ms + 8 * 3600 * 1000, korean));
    EXPECT_FALSE(ReceiverDateText::sameDay(ms, ms + 9 * 3600 * 1000, korean));
    EXPECT_TRUE(ReceiverDateText::sameDay(ms, ms + 9 * 3600 * 1000, {"ko_KR", "America/Los_Angeles"}));
}

// The person's locale comes from the environment in the C library's order;
// where it names none the dates read in Korean like the windows around them.
TEST(DateText, ShowsThePersonsLocaleOrElseKorean)
{
    struct Case {
        const char* lcAll;
        const char* lcTime;
        const char* lang;
        const char* shown;
    };
    // LC_ALL outranks LC_TIME, which outranks LANG, and the deciding one is final: "C" in LC_ALL
    // gives Korean even though German and English follow. Codeset and modifier are cut off, so
    // "de_DE@euro" becomes de_DE. A language has two or three letters and a region two letters or
    // three digits, which admits nds_DE and es_419 but not engl_US or en_USA.
    const Case cases[] = {
        {"", "", "", "ko_KR"},
        {"", "", "C", "ko_KR"},
        {"", "", "C.UTF-8", "ko_KR"},
        {"", "", "POSIX", "ko_KR"},
        {"", "", "ko_KR.UTF-8", "ko_KR"},
        {"", "", "en_US.UTF-8", "en_US"},
        {"", "", "de_DE@euro", "de_DE"},
        {"", "", "en", "en"},
        {"", "", "es_419.UTF-8", "es_419"},
        {"", "", "nds_DE", "nds_DE"},
        {"", "de_DE.UTF-8", "en_US.UTF-8", "de_DE"},
        {"C", "de_DE.UTF-8", "en_US.UTF-8", "ko_KR"},
        {"en_GB.UTF-8", "de_DE.UTF-8", "C", "en_GB"},
        {"", "C.UTF-8", "en_US.UTF-8", "ko_KR"},
        // Not a locale's name: the C library falls back to C.
        {"", "", "_US", "ko_KR"},
        {"", "", "e_US", "ko_KR"},
        {"", "", "engl_US", "ko_KR"},
        {"", "", "en_USA", "ko_KR"},
        {"", "", "en_u_ca_buddhist", "ko_KR"},
        {"", "", "en-US", "ko_KR"},
        {"", "", "en US", "ko_KR"},
        {"", "", "../../etc/passwd", "ko_KR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.lcAll) + "|" + c.lcTime + "|" + c.lang);
        EXPECT_EQ(ReceiverDateText::shownLocale(c.lcAll, c.lcTime, c.lang), c.shown);
    }
}

// The process's own environment decides, whatever ICU's default locale was
// set to since (a web engine sets it once a page loads).
TEST(DateText, TheShownLocaleIsReadFromTheEnvironmentNotICUsDefault)
{
    // ICU's default locale is global to the process, so it is noted before the loop changes it and
    // set again at the end for the tests that run later.
    const icu::Locale before = icu::Locale::getDefault();
    const std::int64_t ms = 1'767'625'445'000; // 2026-01-05 15:04:05 UTC
    // The optional tells a variable that was unset from one set to an empty string, so each can be
    // put back exactly as it was.
    std::map<std::string, std::optional<std::string>> saved;
    for (const char* name : {"LC_ALL", "LC_TIME", "LANG"}) {
        const char* value = std::getenv(name);
        // The value is copied into a string before the variable is removed, because the pointer
        // from getenv may not outlive a change to the environment. All three names are cleared,
        // since a remaining LC_ALL or LC_TIME would outrank the LANG set below.
        saved[name] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
        ::unsetenv(name);
    }
    const std::string korean = "2026년 1월 5일 오후 3:04:05";
    const std::string english = ReceiverDateText::abbreviatedDateTime(ms, {"en_US", "UTC"});
    // Makes sure the two expected texts differ. If they were the same, the rows below could not
    // show which locale was used.
    ASSERT_NE(english, korean);
    const std::vector<std::pair<const char*, std::string>> cases{
        {"C.UTF-8", korean}, {"", korean}, {"ko_KR.UTF-8", korean}, {"en_US.UTF-8", english}};
    for (const auto& [lang, shown] : cases) {
        SCOPED_TRACE(lang);
        ::setenv("LANG", lang, 1);
        // Moves ICU's default through three languages while LANG stays put. The expected text must
        // not follow, so under LANG en_US.UTF-8 the date stays English even when the default is ko
        // or de_DE.
        for (const char* engine : {"en", "ko", "de_DE"}) {
            UErrorCode status = U_ZERO_ERROR;
            icu::Locale::setDefault(icu::Locale(engine), status);
            ASSERT_TRUE(U_SUCCESS(status)) << engine;
            // The zone is fixed to UTC, which leaves the locale as the one thing that can change
            // the text.
            EXPECT_EQ(ReceiverDateText::abbreviatedDateTime(ms, {"", "UTC"}), shown) << engine;
        }
    }
    for (const auto& [name, value] : saved) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(before, status);
}

// Units are cut down, not rounded: 3599 seconds is 59 minutes and not an hour, and the next unit
// starts exactly at 60, 3600, 86400 and 7 * 86400 seconds. Moments in the future use the same
// units with "후" in place of "전".
TEST(DateText, RelativeKoreanPicksTheLargestUnit)
{
    const std::int64_t now = 1'767'625'445'000;
    struct Case {
        std::int64_t offsetSeconds;
        const char* text;
    };
    const Case cases[] = {
        {-59, "59초 전"}, {-60, "1분 전"}, {-3599, "59분 전"}, {-3600, "1시간 전"},
        {-86400, "1일 전"}, {-7 * 86400, "1주 전"}, {120, "2분 후"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The moment comes first and the current time second. Offsets are in seconds and the
        // function works in milliseconds, hence the factor of 1000.
        EXPECT_EQ(ReceiverDateText::relativeKorean(now + c.offsetSeconds * 1000, now), c.text);
    }
}

// The record read where it lies in the quick parser's text holds what the
// tree's reading holds, member by member, well-formed or not.
TEST(ChatConnectionsReader, TheParsedTextReadsAsTheTree)
{
    // Sets every optional member to a good value, so each edit below spoils one thing while the
    // others must still agree between the two readers. lastWokenAtMs is written as a float on
    // purpose: 1.0e3 is a whole number and counts as the time 1000.
    const Json full = {
        {"host", "codex"},
        {"receiving", true},
        {"responsibilities", Json::array({responsibility(), responsibility("#ops", false)})},
        {"accountName", "상담 도우미"},
        {"title", "채팅"},
        {"routeCheck", {{"state", "ready"}, {"checkedAtMs", observed - 5}}},
        {"lastOriginalReadAtMs", observed - 1},
        {"chatKey", "k-1"},
        {"lastWokenAtMs", 1.0e3},
        {"lastRepliedAtMs", observed},
        {"roundTripConfirmed", true},
        {"attention", {{"count", 2}, {"reason", "delivery_held"}, {"detail", "delivery_retrying"}, {"retries", 3},
                       {"sinceMs", observed - 9}}},
        {"inbox", {{"id", "inbox-1"}, {"name", "#받은편지함"}, {"label", "팀"}}},
    };
    // Here available speaks for the record as a whole. Rows that spoil a time, route check,
    // attention, inbox or chat key stay true, since those are dropped on their own, and the
    // comparison of the two results checks that both readers drop the same value.
    const struct {
        const char* name;
        std::function<void(Json&)> edit;
        bool available;
    } cases[] = {
        {"every member", [](Json&) {}, true},
        {"an unknown member", [](Json& c) { c["more"] = Json::array({Json::object(), -0.0, 1e300}); }, true},
        {"a float time past the record", [](Json& c) { c["lastRepliedAtMs"] = 1.0e13; }, true},
        {"a time that is no integer", [](Json& c) { c["lastOriginalReadAtMs"] = 12.5; }, true},
        {"no record of a read", [](Json& c) { c["lastOriginalReadAtMs"] = nullptr; }, true},
        {"a time past the safe integers", [](Json& c) { c["lastWokenAtMs"] = 9007199254740992ULL; }, true},
        {"an unknown route state", [](Json& c) { c["routeCheck"]["state"] = "gone"; }, true},
        {"a count of attention out of range", [](Json& c) { c["attention"]["count"] = 10001; }, true},
        {"an inbox name without its mark", [](Json& c) { c["inbox"]["name"] = "받은편지함"; }, true},
        {"an untrimmed chat key", [](Json& c) { c["chatKey"] = " k"; }, true},
        {"a Boolean as a number", [](Json& c) { c["roundTripConfirmed"] = 1; }, true},
        {"an untrimmed account name", [](Json& c) { c["accountName"] = "도우미 "; }, false},
        {"a title of a number", [](Json& c) { c["title"] = 3; }, false},
        {"a role without a description", [](Json& c) { c["responsibilities"][0].erase("description"); }, false},
        {"a host unknown", [](Json& c) { c["host"] = "gemini"; }, false},
        {"receiving a text", [](Json& c) { c["receiving"] = "true"; }, false},
        {"too many roles", [](Json& c) { c["responsibilities"] = Json::array(); for (int i = 0; i < 33; ++i) c["responsibilities"].push_back(responsibility()); }, false},
    };
    // One reader serves all rows, so anything it kept from an earlier text would show up as a
    // difference in a later one.
    FastJsonReader reader;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json connection = full;
        c.edit(connection);
        // The connection appears twice so that the quick reading must also find its way past a
        // complete, possibly malformed, element to the next one. The second value has an array as
        // its root, which both readers must refuse.
        for (const Json& value : {record(Json::array({connection, connection})), Json::array({record()})}) {
            const std::string text = value.dump();
            // Stays empty if the callback does not run, which keeps that case apart from a record
            // that was read and found unavailable.
            std::optional<ChatConnections> parsed;
            // The view is turned into a ChatConnections inside the callback, where the reader
            // hands it out, and just the finished value is carried outside.
            const auto read = reader.read(text, {{}, [&](const FastJsonView* at) {
                                                     parsed = readParsedChatConnections(at);
                                                 }});
            ASSERT_TRUE(read.taken && parsed);
            // Both sides start from the same text instead of the original Json value, so the
            // writing of numbers by dump() affects them equally.
            EXPECT_EQ(*parsed, ChatConnections::read(StrictJson::parse(text).value()));
            // Equality alone would also hold if both readers were wrong in the same way, so the
            // outcome is checked against the table too.
            EXPECT_EQ(parsed->available, value.is_object() && c.available);
        }
    }
    // Nothing to read reads as absent.
    EXPECT_EQ(readParsedChatConnections(nullptr), ChatConnections::unavailable());
}

/*
 * Checks how the JSON that describes account policy, inbox checks and per-host checks is validated
 * and turned into Korean status text. Each test builds a small JSON document, passes it by pointer
 * to validPolicy, inboxCheckNotice or inboxHostCheck, and compares the result exactly. The host
 * tests share two helpers: checked() makes a consistent entry and trayCheck() wraps it in the
 * container the tray reads. Most failure cases change one field of a good entry, so that the field
 * under test is the cause of the refusal. Times are formatted through one fixed locale and zone.
 */
#include "receiver/tray/ReceiverManagedPresentation.h"

#include <gtest/gtest.h>

namespace {

using namespace ReceiverManagedPresentation;

// 2024-01-05 15:44 and 2024-01-06 09:05 in Seoul.
constexpr std::int64_t checkedAt = 1704437040000;
constexpr std::int64_t lastRead = 1704499500000;
// One time falls after noon and one before, so both halves of the twelve-hour clock are covered:
// 15:44 becomes 오후 3:44 and 09:05 becomes 오전 9:05.
constexpr const char* checkedText = "2024. 1. 5. 오후 3:44";
constexpr const char* lastReadText = "2024. 1. 6. 오전 9:05";

// Locale and zone are fixed so that expected texts do not depend on the settings of the machine
// running the tests. The function-local static is built on first use and shared by later calls.
const ReceiverTimeFormat& seoul()
{
    static const ReceiverTimeFormat format("ko_KR", "Asia/Seoul");
    return format;
}

TEST(ManagedPolicy, ValidOnlyWithEveryFieldOfItsExactType)
{
    // Revision 0 is the lower bound and is accepted. Both boolean values occur, so a false flag is
    // not mistaken for a missing one.
    const Json valid = {{"accountGeneration", "g"}, {"revision", 0}, {"automaticReplies", false}, {"paused", true}};
    EXPECT_TRUE(validPolicy(&valid));
    struct Case {
        const char* key;
        const char* json;
    };
    // Values are kept as JSON text because parsing decides their number type: 3.0 and 1e3 become
    // floating-point numbers and are refused although they equal whole numbers. 9007199254740992
    // is one above the largest accepted revision.
    const Case invalid[] = {
        {"accountGeneration", "\"\""}, {"accountGeneration", "7"},  {"revision", "3.0"},
        {"revision", "1e3"},          {"revision", "-1"},          {"revision", "\"3\""},
        {"revision", "9007199254740992"}, {"automaticReplies", "1"}, {"paused", "\"false\""},
        {"paused", "null"},
    };
    for (const Case& c : invalid) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.json);
        // A fresh copy per case keeps the other three fields valid. The same key is tried with a
        // bad value and then removed, so each case covers both a wrong type or range and an absent
        // field.
        Json policy = valid;
        policy[c.key] = Json::parse(c.json);
        EXPECT_FALSE(validPolicy(&policy));
        policy.erase(c.key);
        EXPECT_FALSE(validPolicy(&policy));
    }
    // The upper bound itself, 2^53 - 1, is still valid; it is the last value up to which a double
    // holds each integer exactly.
    Json largest = valid;
    largest["revision"] = Json::parse("9007199254740991");
    EXPECT_TRUE(validPolicy(&largest));
    // An empty object, a non-object and a null pointer are all answered with false, so callers may
    // pass on the result of a failed lookup.
    const Json empty = Json::object(), list = Json::array();
    EXPECT_FALSE(validPolicy(&empty));
    EXPECT_FALSE(validPolicy(&list));
    EXPECT_FALSE(validPolicy(nullptr));
}

TEST(InboxCheckNotice, LineByState)
{
    struct Case {
        const char* name;
        Json check;
        std::optional<std::string> line;
    };
    // In the checked state, baseline picks the wording: true speaks of recent items, false of new
    // ones. A count of 0 still yields a line. A number for baseline, 12.0 for the count or a
    // missing time suppresses the whole line instead of showing part of it.
    const Case cases[] = {
        {"checking", {{"state", "checking"}}, "계정 수신함을 확인하고 있습니다."},
        {"unavailable", {{"state", "unavailable"}}, "계정 수신함을 확인하지 못해 다시 시도합니다."},
        {"recent items",
         {{"state", "checked"}, {"checkedAtMs", checkedAt}, {"headersChecked", 12}, {"baseline", true}},
         std::string(checkedText) + " 계정 수신함의 최근 항목 12건을 확인했습니다."},
        {"new items",
         {{"state", "checked"}, {"checkedAtMs", checkedAt}, {"headersChecked", 0}, {"baseline", false}},
         std::string(checkedText) + " 계정 수신함의 새 항목 0건을 확인했습니다."},
        {"baseline as a number",
         {{"state", "checked"}, {"checkedAtMs", checkedAt}, {"headersChecked", 12}, {"baseline", 1}},
         std::nullopt},
        {"count with a fraction",
         {{"state", "checked"}, {"checkedAtMs", checkedAt}, {"headersChecked", 12.0}, {"baseline", true}},
         std::nullopt},
        {"time missing", {{"state", "checked"}, {"headersChecked", 12}, {"baseline", true}}, std::nullopt},
        {"other state", {{"state", "idle"}}, std::nullopt},
        {"state not text", {{"state", true}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Json management = {{"inboxCheck", c.check}};
        EXPECT_EQ(inboxCheckNotice(&management, seoul()), c.line);
    }
    // Here inboxCheck is a string where an object is expected; that yields no line rather than an
    // exception.
    const Json noCheck = {{"inboxCheck", "checking"}};
    EXPECT_EQ(inboxCheckNotice(&noCheck, seoul()), std::nullopt);
    EXPECT_EQ(inboxCheckNotice(nullptr, seoul()), std::nullopt);
}

// Arguments are the registered chats, those subscribed, those whose subscription is unknown, and
// those with a route. The optional keys routeUnknown and journals are left out, so a test has to
// add them to get confirmed routes or delivery counters.
Json checked(std::int64_t r, std::int64_t s, std::int64_t u, std::int64_t t)
{
    return {{"state", "checked"}, {"checkedAtMs", checkedAt}, {"registered", r},
            {"subscribed", s},   {"subscriptionUnknown", u},   {"routes", t}};
}

// Passing false makes inboxHostCheck look under "inboxHostCheck", the container built here. The
// entry is stored under the same host that is asked for, so an empty result cannot come from a
// mismatched name.
std::optional<InboxHostCheck> trayCheck(const Json& entry, const char* host = "codex")
{
    const Json management = {{"inboxHostCheck", {{host, entry}}}};
    return inboxHostCheck(&management, host, false, seoul());
}

TEST(InboxHostCheck, FullyConfirmedTargets)
{
    // Three registered, three subscribed, three routes and no unknown route: this full agreement
    // is what lets confirmedTargets be 3.
    Json entry = checked(3, 3, 0, 3);
    entry["routeUnknown"] = 0;
    auto result = trayCheck(entry);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->summary, "정기 확인 · 구독 3/3 · 원 채팅 경로 3/3");
    EXPECT_EQ(result->statistics.confirmedTargets, 3);
    EXPECT_EQ(result->statistics.checkedAt, checkedAt);
    EXPECT_EQ(result->statistics.subscriptions, "3 / 3");
    EXPECT_EQ(result->statistics.routes, "3 / 3");
    EXPECT_EQ(result->delivery, "전달·원문 읽기 이력 미확인");
    EXPECT_EQ(result->detail, std::string(checkedText)
                                  + " · 정기 확인 · 구독 3/3 · 원 채팅 경로 3/3 · 전달·원문 읽기 이력 미확인 · 확인된 원문 읽기 "
                                    "시각 없음");

    // Without routeUnknown the 3 routes can no longer be shown as complete. The route statistic
    // becomes "미확인" and confirmedTargets disappears, although the other numbers are unchanged.
    entry.erase("routeUnknown");
    result = trayCheck(entry);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->statistics.routes, "미확인");
    EXPECT_EQ(result->statistics.confirmedTargets, std::nullopt);
}

TEST(InboxHostCheck, CoverageOfSubscriptionsAndRoutes)
{
    struct Case {
        std::int64_t r, s, u, t;
        std::optional<std::int64_t> routeUnknown;
        const char* subscriptions;
        const char* routes;
    };
    // A count of zero with everything unknown reads "미확인 / 4", not "0 / 4". With 4 chats and 1
    // route, 3 chats are without one, so 3 unknown fits and is appended, while 4 contradicts the
    // total and the whole statistic falls back to "미확인".
    const Case cases[] = {
        {4, 2, 2, 1, 0, "2 / 4 · 2개 미확인", "1 / 4"},
        {4, 0, 4, 0, 4, "미확인 / 4", "미확인 / 4"},
        {4, 3, 0, 1, 3, "3 / 4", "1 / 4 · 3개 미확인"},
        {4, 3, 0, 1, 4, "3 / 4", "미확인"}, // more unknown routes than chats without one
        {0, 0, 0, 0, 0, "0 / 0", "0 / 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.r << " " << c.s << " " << c.u << " " << c.t);
        Json entry = checked(c.r, c.s, c.u, c.t);
        if (c.routeUnknown) entry["routeUnknown"] = *c.routeUnknown;
        auto result = trayCheck(entry);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->statistics.subscriptions, c.subscriptions);
        EXPECT_EQ(result->statistics.routes, c.routes);
        // Partial coverage confirms nothing, and neither does the last row, where 0 of 0 matches
        // but there is no target to confirm.
        EXPECT_EQ(result->statistics.confirmedTargets, std::nullopt);
    }
}

TEST(InboxHostCheck, InconsistentOrMalformedEntriesSayTheCheckGaveNothing)
{
    struct Case {
        const char* name;
        Json entry;
    };
    // Assigning 3.0 stores a floating-point number, which is refused even though its value is
    // whole.
    Json fraction = checked(3, 3, 0, 3);
    fraction["registered"] = 3.0;
    Json missing = checked(3, 3, 0, 3);
    missing.erase("routes");
    Json negative = checked(3, 3, 0, 3);
    negative["checkedAtMs"] = -1;
    Json otherState = checked(3, 3, 0, 3);
    otherState["state"] = "failed";
    // The counts must fit each other. Of 4 registered with 2 subscribed, 2 remain, so 3 unknown is
    // impossible; 3 subscribed cannot exceed 2 registered; 3 routes cannot exceed 2 subscriptions.
    const Case cases[] = {
        {"unknown exceeds the unsubscribed", checked(4, 2, 3, 1)},
        {"more subscribed than registered", checked(2, 3, 0, 1)},
        {"more routes than subscriptions", checked(4, 2, 0, 3)},
        {"fractional count", fraction},
        {"missing routes", missing},
        {"negative time", negative},
        {"other state", otherState},
        {"no state", Json::object()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = trayCheck(c.entry);
        // A bad entry still gives a result, one that says the check found nothing. An empty
        // optional is reserved for a host entry that is absent or not an object.
        ASSERT_TRUE(result);
        EXPECT_EQ(result->summary, "정기 확인 결과 없음");
        EXPECT_EQ(result->delivery, std::nullopt);
        EXPECT_EQ(result->detail, "이 호스트의 구독과 원 채팅 경로를 확인하지 못했습니다.");
        EXPECT_EQ(result->statistics.subscriptions, "미확인");
        EXPECT_EQ(result->statistics.checkedAt, std::nullopt);
    }
    // The edge itself is consistent: R - S equals U.
    EXPECT_EQ(trayCheck(checked(4, 2, 2, 2))->summary, "정기 확인 · 구독 2/4 · 원 채팅 경로 2/4");
}

TEST(InboxHostCheck, CheckingAndNoTargets)
{
    auto checking = trayCheck({{"state", "checking"}});
    ASSERT_TRUE(checking);
    EXPECT_EQ(checking->summary, "정기 확인 중");
    EXPECT_EQ(checking->detail, "서버 구독과 원 채팅의 수신 경로를 확인하고 있습니다.");
    EXPECT_EQ(checking->statistics.read, "미확인");

    Json none = checked(0, 0, 0, 0);
    // update() merges these keys into the entry and keeps the four zero counts. With no registered
    // chat the delivery line is dropped, yet the last read time still reaches the detail text.
    none.update({{"journals", 0}, {"accepted", 1}, {"pendingRead", 0}, {"read", 1}, {"lastReadAtMs", lastRead}});
    auto result = trayCheck(none);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->summary, "정기 확인 · 대상 채팅 없음");
    EXPECT_EQ(result->delivery, std::nullopt);
    EXPECT_EQ(result->detail,
              std::string(checkedText) + " · 정기 확인 · 대상 채팅 없음 · 마지막 원문 읽음 " + lastReadText);
}

TEST(InboxHostCheck, DeliveryCountersAndJournalScope)
{
    struct Case {
        const char* name;
        Json journals;
        std::optional<std::string> delivery;
        const char* read;
        std::optional<std::string> scope;
    };
    const std::string counters = "전달 접수 7 · 읽기 대기 2 · 원문 읽음 5";
    // Counters count only when journals is an integer from 1 up to the 5 registered chats. With 3
    // of 5 the scope text says how many chats the numbers cover; with 5 of 5 it is omitted. 0, 6
    // and 3.0 turn the counters into "unknown", though accepted, pendingRead and read are
    // themselves valid.
    const Case cases[] = {
        {"part of the chats", 3, counters, "5", "수신 기록이 확인된 채팅 3/5개 기준"},
        {"every chat", 5, counters, "5", std::nullopt},
        {"more journals than chats", 6, "전달·원문 읽기 이력 미확인", "미확인", std::nullopt},
        {"no journal", 0, "전달·원문 읽기 이력 미확인", "미확인", std::nullopt},
        {"journals with a fraction", 3.0, "전달·원문 읽기 이력 미확인", "미확인", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json entry = checked(5, 5, 0, 5);
        entry.update({{"journals", c.journals}, {"accepted", 7}, {"pendingRead", 2}, {"read", 5}});
        auto result = trayCheck(entry);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->delivery, c.delivery);
        EXPECT_EQ(result->statistics.read, c.read);
        // Accepted is known or unknown together with the delivery line, so its expectation is
        // derived from that column.
        EXPECT_EQ(result->statistics.accepted, c.delivery == counters ? "7" : "미확인");
        EXPECT_EQ(result->statistics.journalScope, c.scope);
    }

    // 5 registered less 3 subscribed leaves exactly the 2 unknown, so the entry is consistent. The
    // detail then carries all its parts in order: time, summary, unknown subscriptions, counters,
    // last read. Journals covers all 5 chats, so no scope text appears.
    Json unknown = checked(5, 3, 2, 3);
    unknown.update({{"journals", 5}, {"accepted", 7}, {"pendingRead", 2}, {"read", 5}, {"lastReadAtMs", lastRead}});
    auto result = trayCheck(unknown);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->detail, std::string(checkedText) + " · 정기 확인 · 구독 3/5 · 원 채팅 경로 3/5 · 구독 확인 불가 2건 · "
                                  + counters + " · 마지막 원문 읽음 " + lastReadText);
}

TEST(InboxHostCheck, ContainerDependsOnTheCaller)
{
    const Json entry = checked(1, 1, 0, 1);
    // The codex entry sits under "hostChecks" here, so a lookup with false must miss it: the two
    // containers are not searched in turn. The flag alone selects which one is read.
    const Json management = {{"inboxHostCheck", {{"claude", entry}}}, {"hostChecks", {{"codex", entry}}}};
    const Json connections = {{"hostChecks", {{"codex", entry}}}};
    EXPECT_TRUE(inboxHostCheck(&management, "claude", false, seoul()));
    EXPECT_FALSE(inboxHostCheck(&management, "codex", false, seoul()));
    EXPECT_TRUE(inboxHostCheck(&connections, "codex", true, seoul()));
    EXPECT_FALSE(inboxHostCheck(&connections, "codex", false, seoul()));
    EXPECT_FALSE(inboxHostCheck(&connections, "claude", true, seoul()));
    EXPECT_FALSE(inboxHostCheck(nullptr, "codex", true, seoul()));
    // A host entry that is text instead of an object counts as absent.
    const Json notObject = {{"hostChecks", {{"codex", "checked"}}}};
    EXPECT_FALSE(inboxHostCheck(&notObject, "codex", true, seoul()));
}

} // namespace

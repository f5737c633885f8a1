/*
 * Checks the rules that turn raw observations (clock times, scopes, process flags, JSON bodies)
 * into the Korean status lines and buttons shown for the receiver. Most tests feed plain values to
 * static functions and compare the text that comes back. One test drives the whole observe
 * sequence through injected callbacks, which run inline, so no process, network or real clock is
 * involved. The tests share no state, and the table-driven ones label each case with SCOPED_TRACE
 * so that a failure names its row.
 */
#include "desktop/shell/ReceiverNotificationRow.h"
#include "desktop/shell/ReceiverSettingsDiagnosis.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using Diagnosis = ReceiverSettingsDiagnosis;
using Scope = ReceiverSettingsDiagnosis::Scope;

TEST(SettingsDiagnosis, AnAutomaticCheckIsDueAfterAMinuteOrWhenTheClockWentBack)
{
    Diagnosis diagnosis;
    // A fresh diagnosis has no check behind it, so one is due even at time 0.
    EXPECT_TRUE(diagnosis.automaticCheckDue(0));
    diagnosis.checkedAtMs = 100'000;
    EXPECT_FALSE(diagnosis.automaticCheckDue(100'000));
    EXPECT_FALSE(diagnosis.automaticCheckDue(159'999));
    // The limit is inclusive: 160'000 - 100'000 is exactly 60'000 ms and is due, while 59'999 ms
    // is not. A time before the last check also counts as due; otherwise a clock set back would
    // hold off checks until it caught up again.
    EXPECT_TRUE(diagnosis.automaticCheckDue(160'000));
    EXPECT_TRUE(diagnosis.automaticCheckDue(99'999)) << "a clock set back";
}

TEST(SettingsDiagnosis, TheServerLineTrustsOnlyACurrentPolicyOfThisAccount)
{
    const Scope scope{"acct-1", "E", false};
    // Builds a body that is accepted as it stands, then overrides single fields, so each rejected
    // case differs from the good one in one respect.
    const auto policy = [](nlohmann::json change) {
        nlohmann::json body{{"version", 1}, {"account_id", "acct-1"}, {"automatic_replies", nlohmann::json::object()},
                            {"revision", 7}};
        // An argument of {} arrives as JSON null, not as an empty object, and update() throws on
        // null, so the guard leaves the base body unchanged.
        if (change.is_object()) body.update(change);
        return std::optional<std::string>(body.dump());
    };
    struct Case {
        const char* label;
        Scope scope;
        std::optional<std::string> body;
        const char* line;
    };
    // Two failure texts are kept apart. A well-formed policy with the wrong account, version or
    // revision range gives "미확인"; a body that is absent, oversize, unparsable or wrongly shaped
    // gives "응답 미확인". Revisions stop at 2^53 - 1, the end of the range where a double holds every
    // integer exactly. Paused and missing-account scopes override even a good body.
    const std::vector<Case> cases{
        {"answered", scope, policy({}), "응답 확인"},
        {"revision 2^53 - 1", scope, policy({{"revision", 9007199254740991LL}}), "응답 확인"},
        {"revision 2^53", scope, policy({{"revision", 9007199254740992LL}}), "미확인"},
        {"another account", scope, policy({{"account_id", "acct-2"}}), "미확인"},
        {"version 2", scope, policy({{"version", 2}}), "미확인"},
        {"revision as text", scope, policy({{"revision", "7"}}), "응답 미확인"},
        {"no automatic replies", scope, std::optional<std::string>(R"({"version":1,"account_id":"acct-1","revision":7})"),
         "응답 미확인"},
        {"not JSON", scope, std::optional<std::string>("<html>"), "응답 미확인"},
        {"oversize", scope, std::optional<std::string>(std::string(Diagnosis::maxPolicyBytes + 1, ' ')), "응답 미확인"},
        {"request failed", scope, std::nullopt, "응답 미확인"},
        {"paused", Scope{"acct-1", "E", true}, policy({}), "일시정지 · 확인 보류"},
        {"no account", Scope{std::nullopt, "E", false}, policy({}), "미확인"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(Diagnosis::serverLine(c.scope, c.body), c.line);
    }
}

TEST(SettingsDiagnosis, ACheckWhoseScopeChangedOrThatWasCancelledIsVoid)
{
    // The third field starts unknown, so learning that it is false counts as a scope change too
    // and voids the check.
    const Scope first{"acct-1", "E", std::nullopt};
    const Diagnosis::Processes both{true, true};
    EXPECT_EQ(Diagnosis::complete(first, Scope{"acct-2", "E", std::nullopt}, false, both, "응답 확인", 5), Diagnosis::unobserved());
    EXPECT_EQ(Diagnosis::complete(first, Scope{"acct-1", "F", std::nullopt}, false, both, "응답 확인", 5), Diagnosis::unobserved());
    EXPECT_EQ(Diagnosis::complete(first, Scope{"acct-1", "E", false}, false, both, "응답 확인", 5), Diagnosis::unobserved());
    EXPECT_EQ(Diagnosis::complete(first, first, true, both, "응답 확인", 5), Diagnosis::unobserved());

    // The same scope before and after, with no cancellation, lets the results through. A worker
    // that is not running reads as unconfirmed here, whereas under a paused scope even a running
    // worker reads "일시정지".
    const auto done = Diagnosis::complete(first, first, false, {true, false}, "응답 확인", 5);
    EXPECT_EQ(done.receiver, "실행 중");
    EXPECT_EQ(done.worker, "실행 미확인");
    EXPECT_EQ(done.checkedAtMs, 5);
    const Scope paused{"acct-1", "E", true};
    EXPECT_EQ(Diagnosis::complete(paused, paused, false, {false, true}, "", 5).worker, "일시정지");
    EXPECT_EQ(Diagnosis::complete(paused, paused, false, {false, true}, "", 5).receiver, "실행되지 않음");
}

TEST(SettingsDiagnosis, ObserveAsksThePolicyPageOnlyWhenItCanTellSomething)
{
    for (const bool paused : {false, true}) {
        SCOPED_TRACE(paused);
        std::vector<std::string> asked;
        std::optional<Diagnosis> result;
        Scope scope{"acct-1", "E", paused};
        Diagnosis::observe([&] { return scope; }, [] { return Diagnosis::Processes{true, true}; },
                           [&](std::string_view path, std::function<void(std::optional<std::string>)> done) {
                               // Reached only in the unpaused pass. The scope changes before
                               // done() runs, so the scope read afterwards no longer matches the
                               // first one, and the result is dropped although the body is a valid
                               // policy for acct-1.
                               asked.emplace_back(path);
                               // The account changes while the page answers.
                               scope.account = "acct-2";
                               done(R"({"version":1,"account_id":"acct-1","automatic_replies":{},"revision":1})");
                           },
                           [] { return false; }, [] { return std::int64_t{42}; },
                           [&](Diagnosis d) { result = std::move(d); });
        // Every callback answers synchronously, so the result must already be set when observe
        // returns.
        ASSERT_TRUE(result);
        if (paused) {
            EXPECT_TRUE(asked.empty());
            EXPECT_EQ(result->server, "일시정지 · 확인 보류");
        } else {
            EXPECT_EQ(asked, std::vector<std::string>{"/api/desktop-receiver/policy"});
            EXPECT_EQ(*result, Diagnosis::unobserved());
        }
    }
}

TEST(SettingsDiagnosis, TheCheckLabelShowsFourCaptionedLines)
{
    Diagnosis d;
    // The checking flag replaces the whole four-line text. Without it, the supplied time "어제" is
    // still ignored, because d has no recorded check.
    EXPECT_EQ(Diagnosis::checkText(d, true, std::nullopt), "연결 상태 확인 중…");
    EXPECT_EQ(Diagnosis::checkText(d, false, "어제"),
              "백그라운드 수신기   미확인\n수신 작업자   미확인\n수신 서버   미확인\n마지막 확인   미확인");
    d.checkedAtMs = 1;
    // The text built with the one-byte time "x" is one byte longer than everything before the
    // time, so its size minus 1 is the offset where the time begins. This avoids counting the
    // UTF-8 bytes of the Korean captions.
    EXPECT_EQ(Diagnosis::checkText(d, false, "12. 14. 오후 5:00:00").substr(Diagnosis::checkText(d, false, "x").size() - 1),
              "12. 14. 오후 5:00:00");
}

TEST(NotificationRow, EachStatusHasItsLineAndButton)
{
    using ReceiverNotificationRow::Action;
    using ReceiverNotificationRow::describe;
    // The fallback row: a missing file and any content that cannot be used both offer the banner
    // request again.
    const ReceiverNotificationRow::Row undecided{"아직 정하지 않음", "배너로 받기", Action::requestBanner};
    struct Case {
        const char* label;
        std::optional<std::string> data;
        ReceiverNotificationRow::Row row;
    };
    // The oversize entry is valid JSON with a known status, so its length alone must reject it:
    // the padding already fills maxBytes and the surrounding JSON pushes it over. The banner row
    // has no button and no action, as nothing is left to ask for.
    const std::vector<Case> cases{
        {"no file", std::nullopt, undecided},
        {"banner", R"({"version":1,"status":"banner"})", {"배너로 받음", std::nullopt, std::nullopt}},
        {"quiet", R"({"version":1,"status":"quiet"})", {"조용히 받음 · 데스크톱 알림 목록에만 쌓입니다", "배너로 받기", Action::requestBanner}},
        {"off", R"({"version":1,"status":"off"})", {"꺼짐 · 데스크톱 알림 설정에서 켤 수 있습니다", "알림 설정 열기", Action::openSettings}},
        {"unknown status", R"({"version":1,"status":"loud"})", undecided},
        {"version 2", R"({"version":2,"status":"banner"})", undecided},
        {"version as text", R"({"version":"1","status":"banner"})", undecided},
        {"status as number", R"({"version":1,"status":1})", undecided},
        {"an array", R"([1])", undecided},
        {"oversize", std::string(R"({"version":1,"status":"banner","x":")") +
                         std::string(ReceiverNotificationRow::maxBytes, 'x') + "\"}",
         undecided},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(describe(c.data), c.row);
    }
}

} // namespace

/*
 * Pins down how snapshot() turns status JSON, installation states, the plugin status and the
 * sign-in flags into one display row per host. Most tests start from an Inputs whose defaults make
 * both rows ready, change the few fields under study and call build(), so a different result comes
 * from that change. The helpers behind the rows, such as appSession, pluginStatus, positiveCount
 * and staleTerminal, are also called directly for their edge cases. Display texts are mostly
 * compared whole, so a change of wording in the presentation code must be repeated here. Tests
 * share only constants and readyStatus(), and can run in any order.
 */
#include "receiver/tray/ReceiverHostPresentation.h"
#include "receiver/tray/ReceiverOfficialGuideCodex.h"

#include <gtest/gtest.h>

namespace {

using namespace ReceiverHostPresentation;
using ReceiverOfficialGuide::Link;

// Expected when the connection facts are incomplete, and also when a host reports an error code
// that no table or set knows.
constexpr const char* checkingDetail = "현재 연결 상태를 확인하고 있습니다.";
// Ends with a full stop. Details that append moved, ended or stale chats continue the sentence
// without that stop, while a wake notice is added after it, so those tests spell out the whole
// text instead of building on this constant.
constexpr const char* readyDetail = "메시지를 자동으로 받을 수 있습니다.";
// The fallback for codes in the general error set: Claude gets it for many codes that have their
// own text on the Codex row.
constexpr const char* generalError = "연결 오류 · 연결 상태를 확인해 주세요.";

// For Claude, a missing route count or a "supported" that is not Boolean true drops the row to
// preparing. Codex reaches ready without the "supported" key, as CodexIgnoresClaudeOnlyRules
// shows.
Json readyStatus()
{
    return {{"receiving", true}, {"activeSubscriptions", 1}, {"verifiedRoutes", 1}, {"supported", true}};
}

// A signed-in, matching, fresh receiver with both hosts installed and ready.
struct Inputs {
    // The outer accountGeneration must equal the one inside the policy, and revision and paused
    // must have the right JSON types. Breaking any of these leaves both rows checking, whatever
    // the host statuses say.
    std::optional<Json> management = Json{
        {"accountGeneration", "g-1"},
        {"policy", {{"accountGeneration", "g-1"}, {"revision", 4}, {"automaticReplies", true}, {"paused", false}}},
        {"hosts", {{"codex", readyStatus()}, {"claude", readyStatus()}}},
    };
    Json installations = {{"codex", {{"state", "installed"}}}, {"claude", {{"state", "installed"}}}};
    // Empty by default, so build() passes a null pointer. Tests fill it either with pluginStatus()
    // output or with a literal in that same reduced form, which has "cliUpdated" where the service
    // has "cliChange".
    std::optional<Json> plugin;
    bool signedIn = true;
    bool matched = true;
    std::string accountState = "connected";
    bool fresh = true;
    // The text itself matters: with signedIn false, the logged-out wording gives needsLogin, while
    // other wording or no value gives checking.
    std::optional<std::string> webLogin = "현재 웹 계정 로그인됨";

    // Returns a reference into management, so assigning to it replaces the host's whole status and
    // update() merges into the ready one. The optional is dereferenced unchecked, so management
    // must still hold a value.
    Json& host(const char* raw) { return (*management)["hosts"][raw]; }

    // Absent optionals become null pointers, which is how the tests reach the "nothing received"
    // paths. Being const, it can be called again after each change to the inputs, and every call
    // computes a new snapshot.
    Snapshot build() const
    {
        return snapshot(management ? &*management : nullptr, installations, plugin ? &*plugin : nullptr, signedIn,
                        matched, accountState, fresh, webLogin);
    }
};

// While signed out, the Codex row and the login line carry the same text, with a substitute when
// webLogin has no value. Claude is set to missing to show that a missing installation outranks the
// sign-in check.
TEST(HostSnapshot, SignedOutRowsShowTheWebLoginLine)
{
    struct Case {
        std::optional<std::string> webLogin;
        State state;
        std::string detail;
    };
    const Case cases[] = {
        {"웹 계정 로그아웃", State::needsLogin, "웹 계정 로그아웃"},
        {"현재 웹 계정 로그인됨", State::checking, "현재 웹 계정 로그인됨"},
        {std::nullopt, State::checking, "웹 로그인 확인 불가"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.detail);
        Inputs in;
        in.signedIn = false;
        in.webLogin = c.webLogin;
        in.installations["claude"]["state"] = "missing";
        const Snapshot s = in.build();
        EXPECT_EQ(s.codex.state, c.state);
        EXPECT_EQ(s.codex.detail, c.detail);
        EXPECT_EQ(s.claude.state, State::missing);
        EXPECT_EQ(s.claude.detail, "미설치 · 사용할 수 없음");
        EXPECT_EQ(s.login, c.detail);
        EXPECT_EQ(s.receiverAccount, "계정 연결 확인 필요");
    }
}

// Each case breaks one condition while both host statuses still look ready, so a row that trusted
// the host status alone would fail here.
TEST(HostSnapshot, AnyMissingPieceOfTheConnectionKeepsRowsChecking)
{
    struct Case {
        const char* name;
        void (*change)(Inputs&);
        // Only staleness changes the account line. The other cases spoil the management data, not
        // the account connection, so the line still says connected.
        const char* account;
    };
    // Two cases are about JSON types rather than values: 4.0 equals 4 as a number but is stored as
    // floating point, and 0 is not the Boolean false. Neither may pass as a valid policy.
    const Case cases[] = {
        {"stale status", [](Inputs& in) { in.fresh = false; }, "저장된 연결 · 현재 상태 확인 필요"},
        {"other generation", [](Inputs& in) { (*in.management)["accountGeneration"] = "g-2"; }, "리시버 계정 연결됨"},
        {"no generation", [](Inputs& in) { in.management->erase("accountGeneration"); }, "리시버 계정 연결됨"},
        {"revision 4.0", [](Inputs& in) { (*in.management)["policy"]["revision"] = 4.0; }, "리시버 계정 연결됨"},
        {"paused as 0", [](Inputs& in) { (*in.management)["policy"]["paused"] = 0; }, "리시버 계정 연결됨"},
        {"no management", [](Inputs& in) { in.management.reset(); }, "리시버 계정 연결됨"},
        {"empty management", [](Inputs& in) { in.management = Json::object(); }, "리시버 계정 연결됨"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Inputs in;
        c.change(in);
        const Snapshot s = in.build();
        for (const Row* row : {&s.codex, &s.claude}) {
            EXPECT_EQ(row->state, State::checking);
            EXPECT_EQ(row->detail, checkingDetail);
        }
        EXPECT_EQ(s.receiverAccount, c.account);
    }
    // An account state other than connected also holds the row at checking, but the detail is then
    // the web login line and not the general checking text.
    Inputs account;
    account.accountState = "signedOut";
    EXPECT_EQ(account.build().codex.state, State::checking);
    EXPECT_EQ(account.build().codex.detail, "현재 웹 계정 로그인됨");
}

// Pausing outranks ready: the update() calls keep the ready fields, yet both rows become paused.
// Counts that call for a reconnect, reload or wake fix stay at zero, so a paused row does not ask
// for work that has no effect yet.
TEST(HostSnapshot, PausedPolicyCopiesOnlyAttentionAndPluginAttachment)
{
    Inputs in;
    (*in.management)["policy"]["paused"] = true;
    in.host("codex").update({{"attention", 2},
                             {"legacyReconnect", 3},
                             {"wakeBlocked", {{"count", 1}, {"reason", "WAKE_HOST_CLOSED"}}}});
    in.host("claude").update({{"attention", 4}, {"stalePlugin", 2}, {"ended", 1}, {"pluginAttached", true}});
    const Snapshot s = in.build();
    EXPECT_EQ(s.codex.state, State::paused);
    EXPECT_EQ(s.claude.detail, "요청 수신이 일시 중지되어 있습니다.");
    EXPECT_EQ(s.codex.attention, 2);
    EXPECT_EQ(s.claude.attention, 4);
    EXPECT_TRUE(s.claude.pluginAttached);
    EXPECT_EQ(s.codex.legacyReconnect, 0);
    EXPECT_EQ(s.codex.wakeBlocked, 0);
    EXPECT_EQ(s.claude.stalePlugin, 0);
    EXPECT_EQ(s.claude.ended, 0);

    // A top-level state of "paused" pauses the rows as well, even though the policy is not paused.
    // With receiving true and no reason there is no app session, so no app notice appears.
    Inputs byState;
    (*byState.management)["state"] = "paused";
    (*byState.management)["receiving"] = true;
    EXPECT_EQ(byState.build().claude.state, State::paused);
    EXPECT_EQ(byState.build().appNotice, std::nullopt);
}

// A known reason with receiving false turns what would be a paused row into one that names the app
// as the cause. A missing host keeps its own state, because opening the app would not make it
// usable.
TEST(HostSnapshot, AppSessionExplainsBothRowsAndTheAppNotice)
{
    Inputs in;
    in.management->update({{"state", "paused"}, {"receiving", false}, {"reason", "app_not_running"}});
    in.installations["claude"]["state"] = "missing";
    Snapshot s = in.build();
    EXPECT_EQ(s.codex.state, State::disconnected);
    EXPECT_EQ(s.codex.detail, "모브라 앱이 꺼져 있어 받지 못합니다");
    EXPECT_EQ(s.claude.state, State::missing);
    EXPECT_EQ(s.appNotice, "모브라 앱이 꺼져 있어 받지 못합니다 · 모브라 앱을 열어 주세요");

    // The session overrides the sign-in check too.
    in.signedIn = false;
    EXPECT_EQ(in.build().codex.detail, "모브라 앱이 꺼져 있어 받지 못합니다");

    struct Case {
        const char* name;
        void (*change)(Inputs&);
    };
    // Each case removes one condition for an app session: fresh data, receiving false, or a reason
    // that is a known string. Losing any one of them must drop both the notice and the row text.
    const Case noSession[] = {
        {"not fresh", [](Inputs& i) { i.fresh = false; }},
        {"receiving", [](Inputs& i) { (*i.management)["receiving"] = true; }},
        {"unknown reason", [](Inputs& i) { (*i.management)["reason"] = "app_sleeping"; }},
        {"reason not text", [](Inputs& i) { (*i.management)["reason"] = 1; }},
    };
    for (const Case& c : noSession) {
        SCOPED_TRACE(c.name);
        Inputs other;
        other.management->update({{"state", "paused"}, {"receiving", false}, {"reason", "app_not_running"}});
        c.change(other);
        EXPECT_EQ(other.build().appNotice, std::nullopt);
        EXPECT_NE(other.build().codex.detail, "모브라 앱이 꺼져 있어 받지 못합니다");
    }
}

// Calls the reason table directly and compares state, row detail and notice together. Matching is
// exact and case-sensitive, so "App_not_running" gives no session, just as an absent reason does.
TEST(HostSnapshot, AppSessionReasons)
{
    struct Case {
        const char* reason;
        State state;
        const char* detail;
        const char* notice;
    };
    const Case cases[] = {
        {"app_not_running", State::disconnected, "모브라 앱이 꺼져 있어 받지 못합니다",
         "모브라 앱이 꺼져 있어 받지 못합니다 · 모브라 앱을 열어 주세요"},
        {"app_unresponsive", State::error, "모브라 앱이 응답하지 않아 받지 못합니다",
         "모브라 앱이 응답하지 않습니다 · 모브라 앱을 닫고 다시 열어 주세요"},
        {"app_signed_out", State::needsLogin, "모브라 앱이 로그아웃되어 받지 못합니다",
         "모브라 앱이 로그아웃되어 받지 못합니다 · 모브라 앱에서 로그인해 주세요"},
        {"app_registration_invalid", State::error, "모브라 앱 연결 정보가 맞지 않아 받지 못합니다",
         "모브라 앱 연결 정보가 맞지 않습니다 · 모브라 앱을 닫고 다시 열어 주세요"},
        {"app_account_unavailable", State::error, "모브라 앱 계정을 확인하지 못해 받지 못합니다",
         "모브라 앱 계정을 확인하지 못했습니다 · 모브라 앱의 로그인을 확인해 주세요"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(appSession(std::string(c.reason)), (AppSession{c.state, c.detail, c.notice}));
    }
    EXPECT_EQ(appSession(std::nullopt), std::nullopt);
    EXPECT_EQ(appSession(std::string("App_not_running")), std::nullopt);
}

// The same code is set on both hosts to show the order of lookup. Codex consults its own table
// first and falls back to the shared sets, while Claude has just the shared sets. The rest of each
// status still looks ready, so the error must also win over readiness.
TEST(HostSnapshot, CodexErrorTableDecidesBeforeTheSharedSets)
{
    struct Case {
        const char* code;
        State state;
        const char* detail;
        bool guide;
    };
    const Case cases[] = {
        {"CODEX_QUEUE_PREPARING", State::preparing, "이 컴퓨터에서 Codex 채팅의 수신을 준비하고 있습니다.", false},
        {"CODEX_QUEUE_RECOVERING", State::preparing,
         "이 컴퓨터에 등록된 Codex 채팅의 기존 수신 연결을 자동으로 복구하고 있습니다.", false},
        {"CODEX_HOME_MISMATCH", State::error,
         "이 채팅을 연결한 Codex 데이터 폴더를 찾을 수 없습니다 · 폴더가 다시 보이면 이어 받습니다. 다른 폴더로 옮겼다면 "
         "그 채팅에서 모브라 연결을 다시 확인해 주세요.",
         false},
        {"CONTEXT_RECEIPT_INVALID", State::error,
         "연결했던 컴퓨터의 같은 모브라 계정과 Codex 채팅에서 기존 수신함을 확인해 주세요.", false},
        {"ACCOUNT_POLICY_REQUIRED", State::error,
         "서버에서 현재 계정의 수신 정책을 확인하지 못했습니다. 모브라 설정에서 연결 상태를 확인해 주세요.", false},
        {"ACCOUNT_READ_AUTHORITY_REQUIRED", State::error,
         "모브라 설정에서 원래 계정의 로그인과 수신 권한을 확인해 주세요.", false},
        {"SERVER_STREAM_UNAVAILABLE", State::preparing,
         "모브라 서버에 다시 연결 중입니다. 연결 후 기존 수신함 상태를 확인해 주세요.", false},
        {"REPLY_PROOF_REQUIRED", State::error,
         "처리 결과를 확인할 요청이 있습니다 · 원래 Codex 채팅에서 그 요청의 처리 여부를 확인한 뒤 수신을 껐다 켜 주세요.",
         false},
        {"HOST_VERSION_UNSUPPORTED", State::error,
         "이 Codex 앱 판은 모브라 수신을 지원하지 않습니다 · 설치 안내 열기에서 Codex 앱을 업데이트해 주세요.", true},
        {"SERVER_REQUEST_REJECTED", State::error,
         "모브라 서버가 연결 요청을 받지 않았습니다 · 원래 Codex 채팅에서 모브라 연결을 다시 요청해 주세요.", false},
        {"HOST_PROOF_UNAVAILABLE", State::error,
         "Codex 앱 연결을 확인하지 못했습니다 · Codex 앱을 연 뒤 수신을 껐다 켜 주세요.", false},
        // Codes of the general set without a Codex entry.
        {"ACCOUNT_REPLY_AUTHORITY_REQUIRED", State::error, generalError, false},
        {"SERVER_PROTOCOL_ERROR", State::error, generalError, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        Inputs in;
        in.host("codex")["error"] = c.code;
        in.host("claude")["error"] = c.code;
        const Snapshot s = in.build();
        EXPECT_EQ(s.codex.state, c.state);
        EXPECT_EQ(s.codex.detail, c.detail);
        // Of these codes, only HOST_VERSION_UNSUPPORTED attaches a guide link, because its text
        // sends the user to the install guide.
        EXPECT_EQ(s.codex.guide, c.guide ? std::optional<Link>(ReceiverOfficialGuide::codexUnsupported) : std::nullopt);
        // Claude has no table: the same code is a general connection error.
        if (std::string_view(c.code).starts_with("CODEX_")) {
            // The CODEX_ codes are in none of the shared sets, so on the Claude row they count as
            // unknown and leave it checking instead of in error.
            EXPECT_EQ(s.claude.state, State::checking);
            EXPECT_EQ(s.claude.detail, checkingDetail);
        } else {
            EXPECT_EQ(s.claude.state, State::error);
            EXPECT_EQ(s.claude.detail, generalError);
        }
        EXPECT_EQ(s.claude.guide, std::nullopt);
        // guides() gathers the links the rows carry. Claude has none here, so the size depends on
        // the Codex row alone.
        EXPECT_EQ(s.guides().size(), c.guide ? 1u : 0u);
    }
}

// The status is replaced rather than merged, so a case has ready fields only if it lists them. An
// unknown code and even an empty error string give checking: the presence of the key stops the row
// from falling through to the plain disconnected text.
TEST(HostSnapshot, SharedErrorsOnTheClaudeRow)
{
    struct Case {
        Json status;
        State state;
        std::string detail;
    };
    // Common start of the refusal text; the brackets are filled from the status. With refusal
    // CONTEXT_STALE and fallback CONTEXT_NEW the end reads "CHAT_TICKET_REFUSED · CONTEXT_STALE →
    // CONTEXT_NEW)". A lower-case "context_stale" is left out, so only the error code remains.
    const std::string refused =
        "모브라 서버가 이 채팅의 새 연결을 받지 않았습니다 · 그 채팅에서 모브라 연결을 다시 시작해 주세요. (";
    const Case cases[] = {
        {{{"error", "CHAT_TICKET_REFUSED"}, {"ticketRefusal", "CONTEXT_STALE"}, {"ticketFallback", "CONTEXT_NEW"}},
         State::error,
         refused + "CHAT_TICKET_REFUSED · CONTEXT_STALE → CONTEXT_NEW)"},
        {{{"error", "CHAT_TICKET_REFUSED"}, {"ticketRefusal", "context_stale"}}, State::error,
         refused + "CHAT_TICKET_REFUSED)"},
        {{{"error", "INBOX_MOVED"}},
         State::error,
         "이 채팅의 수신함이 다른 채팅으로 옮겨졌거나 해제됐습니다 · 계속 받으려면 이 채팅에서 모브라에 다시 연결해 "
         "주세요."},
        {{{"error", "HOST_NOT_RUNNING"}}, State::disconnected, "설치됨 · AI 앱을 열어 주세요."},
        {{{"error", "HOST_AUTH_REQUIRED"}}, State::disconnected, "설치됨 · AI 앱에 로그인해 주세요."},
        {{{"error", "HOST_UNAVAILABLE"}}, State::disconnected, "설치됨 · 작업 채팅 연결 필요"},
        // A reachability error is never ready, even with a ready-looking status.
        {{{"error", "HOST_LOCAL_TRANSPORT_UNAVAILABLE"}, {"receiving", true}, {"activeSubscriptions", 1},
          {"verifiedRoutes", 1}, {"supported", true}},
         State::preparing,
         "설치됨 · 연결 확인 중"},
        {{{"error", "SOMETHING_NEW"}}, State::checking, checkingDetail},
        {{{"error", ""}}, State::checking, checkingDetail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status.dump());
        Inputs in;
        in.host("claude") = c.status;
        const Row row = in.build().claude;
        EXPECT_EQ(row.state, c.state);
        EXPECT_EQ(row.detail, c.detail);
    }
}

// Covers the reasons a Claude row is not ready when no error code is set. Several cases also fix
// an order: an attached plugin silences the stale count, and a plugin known to be installed stands
// in for an unknown installation state.
TEST(HostSnapshot, RowsThatAreNotReadyExplainWhy)
{
    struct Case {
        const char* name;
        Json status;
        std::optional<Json> plugin;
        // A null pointer stands for an installation entry without any "state" key, which must read
        // the same as "unknown".
        const char* installState;
        State state;
        const char* detail;
    };
    // Texts use the real count, while the row's copies are clamped: 12000 ended chats appear as
    // 12000 here. The terminal count is capped by the stale count, so 3 stale with 5 in terminals
    // means all 3 are in terminals, and the terminal wording says 3.
    const Case cases[] = {
        {"stale plugin opened in a terminal",
         {{"stalePlugin", 3}, {"stalePluginTerminal", 5}},
         std::nullopt, "installed", State::preparing,
         "이전 판 모브라 플러그인으로 열린 터미널 Claude Code 채팅 3개 · 그 창에 /reload-plugins를 입력해 주세요(다른 "
         "채팅은 /reload-plugins 또는 다시 시작)."},
        {"stale plugin", {{"stalePlugin", 2}}, std::nullopt, "installed", State::preparing,
         "열려 있는 Claude 채팅에서 /reload-plugins를 실행하거나 채팅을 다시 시작해 주세요."},
        {"stale but attached", {{"stalePlugin", 2}, {"pluginAttached", true}}, std::nullopt, "installed",
         State::disconnected, "설치됨 · 작업 채팅 연결 필요"},
        {"ended chats, count not clamped", {{"ended", 12000}}, std::nullopt, "installed", State::disconnected,
         "연결이 끊긴 채팅 12000개 · 열려 있는 채팅이면 '연결 요청 복사'를 눌러 그 채팅에 붙여 넣고, 닫은 채팅이면 "
         "'목록에서 지우기'를 눌러 주세요."},
        {"plugin failure", Json::object(), Json{{"installationState", "policyBlocked"}, {"installed", false}},
         "installed", State::error, "연결 구성을 확인해 주세요."},
        {"installation unconfirmed", Json::object(), std::nullopt, "unknown", State::unknown,
         "설치 여부를 확인해 주세요."},
        {"no installation state", Json::object(), std::nullopt, nullptr, State::unknown, "설치 여부를 확인해 주세요."},
        {"plugin stands in for the installation", {{"receiving", true}},
         Json{{"installationState", "installed"}, {"installed", true}}, "unknown", State::preparing,
         "설치됨 · 연결 확인 중"},
        {"Claude Code updated", Json::object(),
         Json{{"installationState", "installed"}, {"installed", true}, {"cliUpdated", true}}, "installed",
         State::preparing, "Claude Code 업데이트됨 · 열린 Claude 세션을 다시 시작해 주세요."},
        {"plugin load needed", Json::object(),
         Json{{"installationState", "installed"}, {"installed", true}, {"requiresClientPluginLoad", true}},
         "installed", State::preparing, "설치됨 · 작업 채팅에 플러그인 반영이 필요합니다."},
        {"load flag ignored while not installed", Json::object(),
         Json{{"installationState", "preparing"}, {"installed", false}, {"requiresClientPluginLoad", true}},
         "installed", State::disconnected, "설치됨 · 작업 채팅 연결 필요"},
        {"receiving without routes", {{"receiving", true}, {"activeSubscriptions", 1}}, std::nullopt, "installed",
         State::preparing, "설치됨 · 연결 확인 중"},
        {"not supported", {{"receiving", true}, {"activeSubscriptions", 1}, {"verifiedRoutes", 1}, {"supported", 1}},
         std::nullopt, "installed", State::preparing, "설치됨 · 연결 확인 중"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Inputs in;
        in.host("claude") = c.status;
        in.plugin = c.plugin;
        if (c.installState)
            in.installations["claude"]["state"] = c.installState;
        else
            in.installations["claude"] = Json::object();
        const Row row = in.build().claude;
        EXPECT_EQ(row.state, c.state);
        EXPECT_EQ(row.detail, c.detail);
    }
}

// The stale plugin count and a failed plugin belong to the Claude row alone. With both present
// Codex is still ready, and once its receiving fields are gone it falls to the plain disconnected
// text, not to a request to reload plugins.
TEST(HostSnapshot, CodexIgnoresClaudeOnlyRules)
{
    Inputs in;
    in.host("codex") = {{"receiving", true}, {"activeSubscriptions", 2}, {"verifiedRoutes", 2}, {"stalePlugin", 4}};
    in.plugin = Json{{"installationState", "failed"}, {"installed", false}};
    EXPECT_EQ(in.build().codex.state, State::ready);
    EXPECT_EQ(in.build().codex.detail, readyDetail);

    in.host("codex") = {{"stalePlugin", 4}};
    EXPECT_EQ(in.build().codex.detail, "설치됨 · 작업 채팅 연결 필요");
    in.installations["codex"]["state"] = "unknown";
    EXPECT_EQ(in.build().codex.state, State::unknown);
}

// A ready row still reports chats that need attention, appended in a fixed order: ended first,
// then stale. With 3 stale chats, 1 of them in a terminal, the text shows both numbers and adds
// the terminal instruction at the end.
TEST(HostSnapshot, ReadyDetailListsMovedEndedAndStaleChats)
{
    Inputs in;
    in.host("claude").update({{"stalePlugin", 3}, {"stalePluginTerminal", 1}, {"ended", 2}});
    in.host("codex")["moved"] = 1;
    const Snapshot s = in.build();
    EXPECT_EQ(s.claude.state, State::ready);
    EXPECT_EQ(s.claude.detail,
              "메시지를 자동으로 받을 수 있습니다 · 연결이 끊긴 채팅 2개 · 이전 판 모브라 플러그인으로 열린 Claude 채팅 "
              "3개(터미널 1개) · 그 채팅에서 /reload-plugins를 실행하거나 채팅을 다시 시작해 주세요 · 터미널에서 연 "
              "Claude Code는 그 창에 /reload-plugins를 입력해야 새 판으로 받습니다");
    EXPECT_EQ(s.claude.stalePlugin, 3);
    EXPECT_EQ(s.claude.stalePluginTerminal, 1);
    EXPECT_EQ(s.claude.ended, 2);
    EXPECT_EQ(s.codex.detail, "메시지를 자동으로 받을 수 있습니다 · 수신함이 다른 채팅으로 옮겨진 채팅 1개");

    // Without a terminal count, the bracketed number and the closing terminal instruction both
    // disappear.
    Inputs stale;
    stale.host("claude")["stalePlugin"] = 2;
    EXPECT_EQ(stale.build().claude.detail,
              "메시지를 자동으로 받을 수 있습니다 · 이전 판 모브라 플러그인으로 열린 Claude 채팅 2개 · 그 채팅에서 "
              "/reload-plugins를 실행하거나 채팅을 다시 시작해 주세요");
    EXPECT_EQ(Inputs().build().claude.detail, readyDetail);
}

// A count must be an integer literal from 1 to 9007199254740991, the largest integer a double
// holds without gaps. Row copies are then clamped to 9999, so 12000 gives 9999. One above the
// limit is rejected as 0, not clamped, and 3.0 and 1e3 give 0 because they parse as floating
// point.
TEST(HostSnapshot, OnlyIntegerLiteralsCountAndCopiesAreClamped)
{
    struct Case {
        const char* json;
        std::int64_t expected;
    };
    const Case cases[] = {
        {"1", 1},     {"9999", 9999}, {"10000", 9999}, {"12000", 9999}, {"9007199254740991", 9999},
        {"0", 0},     {"-1", 0},      {"2.5", 0},      {"3.0", 0},      {"1e3", 0},
        {"true", 0},  {"\"3\"", 0},   {"null", 0},     {"9007199254740992", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        Inputs in;
        // Parsed from text on purpose: the parser picks integer or floating point from how the
        // number is written, and that distinction is what is being tested.
        in.host("codex")["attention"] = Json::parse(c.json);
        in.host("claude")["ended"] = Json::parse(c.json);
        const Snapshot s = in.build();
        EXPECT_EQ(s.codex.attention, c.expected);
        EXPECT_EQ(s.claude.ended, c.expected);
    }
    EXPECT_FALSE(positive(nullptr));
    // positiveCount itself does not clamp; the 9999 ceiling is applied only when the value is
    // copied into a row.
    const Json big = Json::parse("9007199254740991");
    EXPECT_EQ(positiveCount(&big), 9007199254740991);
}

// The result is the smaller of the two counts, so 2 stale with 5 in terminals gives 2, and no
// stale count gives 0. A value of 1.0 is not an integer and counts as 0.
TEST(HostSnapshot, StaleTerminalCountNeverExceedsTheStaleCount)
{
    struct Case {
        Json status;
        std::int64_t terminal;
    };
    const Case cases[] = {
        {{{"stalePlugin", 3}, {"stalePluginTerminal", 1}}, 1},
        {{{"stalePlugin", 2}, {"stalePluginTerminal", 5}}, 2},
        {{{"stalePluginTerminal", 5}}, 0},
        {{{"stalePlugin", 2}, {"stalePluginTerminal", 0}}, 0},
        {{{"stalePlugin", 2}, {"stalePluginTerminal", 1.0}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status.dump());
        EXPECT_EQ(staleTerminal(&c.status), c.terminal);
    }
    EXPECT_EQ(staleTerminal(nullptr), 0);

    // The raw numbers 12000 and 11000 differ, but each is clamped on its way into the row, so both
    // become 9999 and the terminal count still does not exceed the stale one.
    Inputs in;
    in.host("claude").update({{"stalePlugin", 12000}, {"stalePluginTerminal", 11000}});
    const Row row = in.build().claude;
    EXPECT_EQ(row.stalePlugin, 9999);
    EXPECT_EQ(row.stalePluginTerminal, 9999);
}

// A wake block leaves the row ready and adds its notice to the detail. Version and build are
// joined as "1.2.3(456)" only when both are acceptable strings.
TEST(HostSnapshot, WakeBlockOnAReadyCodexRow)
{
    Inputs in;
    in.host("codex")["wakeBlocked"] = {{"count", 2}, {"reason", "WAKE_HOST_VERSION"}, {"version", "1.2.3"},
                                       {"build", "456"}};
    Row row = in.build().codex;
    EXPECT_EQ(row.wakeBlocked, 2);
    EXPECT_EQ(row.wakeBlockedReason, "WAKE_HOST_VERSION");
    EXPECT_EQ(row.wakeBlockedBuild, "1.2.3(456)");
    EXPECT_EQ(row.detail,
              "메시지를 자동으로 받을 수 있습니다. · ChatGPT 앱 1.2.3(456)은 모브라가 아직 확인하지 않은 판이라 Codex "
              "채팅을 깨우지 않습니다 · 메시지는 채팅 대기열과 모브라 수신함에 남고, 채팅을 열면 읽습니다. 확인된 판이 "
              "담긴 모브라 업데이트를 기다려 주세요.");

    struct BuildCase {
        Json version;
        Json build;
    };
    // One bad half is enough to drop the whole label: a hyphen, a space, an empty string, a number
    // instead of text, or 33 characters. The notice then falls back to a general phrase for the
    // app version, so malformed input does not reach the display.
    const BuildCase malformed[] = {
        {"1.2.3-beta", "456"}, {"1.2.3", ""}, {"1.2.3", 456}, {std::string(33, '1'), "4"}, {"1 2", "4"},
    };
    for (const BuildCase& c : malformed) {
        SCOPED_TRACE(c.version.dump() + " " + c.build.dump());
        Inputs other;
        other.host("codex")["wakeBlocked"] = {{"count", 1}, {"reason", "WAKE_HOST_VERSION"}, {"version", c.version},
                                              {"build", c.build}};
        const Row r = other.build().codex;
        EXPECT_EQ(r.wakeBlockedBuild, std::nullopt);
        EXPECT_NE(r.detail.find("ChatGPT 앱 이 판은"), std::string::npos);
    }
    // The boundary case: 32 characters are still accepted, as are letters and dots.
    Inputs longest;
    longest.host("codex")["wakeBlocked"] = {
        {"count", 1}, {"reason", "WAKE_HOST_VERSION"}, {"version", std::string(32, 'a')}, {"build", "B.1"}};
    EXPECT_EQ(longest.build().codex.wakeBlockedBuild, std::string(32, 'a') + "(B.1)");
}

// An unknown reason or a count of 2.0 discards the block completely, leaving wakeBlocked at 0. A
// valid block on a row that is not ready keeps its count of 3, but the detail stays with the more
// basic problem.
TEST(HostSnapshot, WakeBlockNeedsAKnownReasonAndAddsTextOnlyWhenReady)
{
    Inputs unknown;
    unknown.host("codex")["wakeBlocked"] = {{"count", 2}, {"reason", "WAKE_HOST_ASLEEP"}};
    EXPECT_EQ(unknown.build().codex.wakeBlocked, 0);
    EXPECT_EQ(unknown.build().codex.detail, readyDetail);

    Inputs noCount;
    noCount.host("codex")["wakeBlocked"] = {{"count", 2.0}, {"reason", "WAKE_HOST_CLOSED"}};
    EXPECT_EQ(noCount.build().codex.wakeBlocked, 0);

    Inputs notReady;
    notReady.host("codex") = {{"wakeBlocked", {{"count", 3}, {"reason", "WAKE_HOST_CLOSED"}}}};
    const Row row = notReady.build().codex;
    EXPECT_EQ(row.wakeBlocked, 3);
    EXPECT_EQ(row.detail, "설치됨 · 작업 채팅 연결 필요");

    // Claude's status is never read for a wake block.
    Inputs claude;
    claude.host("claude")["wakeBlocked"] = {{"count", 3}, {"reason", "WAKE_HOST_CLOSED"}};
    EXPECT_EQ(claude.build().claude.wakeBlocked, 0);
}

// Builds a Row by hand to reach combinations that snapshot() might not produce. A zero wakeBlocked
// means no notice; once it is positive, a missing reason still gives the general text instead of
// nothing.
TEST(HostSnapshot, WakeNoticeByReason)
{
    Row row{.host = Host::codex, .state = State::ready, .detail = ""};
    EXPECT_EQ(row.wakeNotice(), std::nullopt);
    row.wakeBlocked = 1;
    struct Case {
        std::optional<std::string> reason;
        const char* notice;
    };
    const Case cases[] = {
        {"WAKE_HOST_CLOSED", "ChatGPT 앱이 꺼져 있어 Codex 채팅을 깨우지 못합니다 · ChatGPT 앱을 열어 두세요."},
        {"WAKE_HOST_SIGNATURE",
         "ChatGPT 앱의 서명을 확인하지 못해 Codex 채팅을 깨우지 않습니다 · ChatGPT 앱을 업데이트하거나 다시 설치해 "
         "주세요."},
        {"WAKE_HOST_OTHER", "이 컴퓨터의 Codex 앱으로는 채팅을 깨우지 못합니다 · 채팅을 열면 메시지를 읽습니다."},
        {std::nullopt, "이 컴퓨터의 Codex 앱으로는 채팅을 깨우지 못합니다 · 채팅을 열면 메시지를 읽습니다."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason.value_or("none"));
        row.wakeBlockedReason = c.reason;
        EXPECT_EQ(row.wakeNotice(), c.notice);
    }
}

// The guide follows the state of the row, not just the plugin status. A failed plugin with a valid
// guide shows no link while the host is ready, and the link appears once the host status is
// emptied and the row becomes an error.
TEST(HostSnapshot, ClaudeGuideFromThePluginStatusOnlyOutsideSettledStates)
{
    const Json serviceStatus = {
        {"installationState", "failed"},
        {"guide", {{"host", "claude"}, {"reason", "cliUpdateExhausted"}, {"attempts", 3}}}};
    const std::optional<Json> stored = pluginStatus(&serviceStatus);
    // Must stop the test on failure, because the next line dereferences the optional.
    ASSERT_TRUE(stored);
    const auto expected = ReceiverOfficialGuide::link(&(*stored)["guide"], Host::claude);
    ASSERT_TRUE(expected);

    Inputs failing;
    failing.plugin = stored;
    Snapshot s = failing.build();
    EXPECT_EQ(s.claude.state, State::ready); // the host status itself is ready
    EXPECT_EQ(s.claude.guide, std::nullopt);

    failing.host("claude") = Json::object();
    s = failing.build();
    EXPECT_EQ(s.claude.state, State::error);
    EXPECT_EQ(s.claude.guide, expected);
    EXPECT_EQ(s.guides(), std::vector<Link>{*expected});

    struct Case {
        const char* name;
        void (*change)(Inputs&);
    };
    // States in which a plugin guide stays hidden although the same inputs would otherwise give an
    // error row with a link.
    const Case settled[] = {
        {"checking", [](Inputs& i) { i.fresh = false; }},
        {"needs login", [](Inputs& i) {
             // Both fields are needed: with signedIn false alone, the default logged-in text would
             // give checking instead of needsLogin.
             i.signedIn = false;
             i.webLogin = "웹 계정 로그아웃";
         }},
        {"paused", [](Inputs& i) { (*i.management)["policy"]["paused"] = true; }},
    };
    for (const Case& c : settled) {
        SCOPED_TRACE(c.name);
        // A copy for each case, so that one change does not carry over into the next.
        Inputs in = failing;
        c.change(in);
        EXPECT_EQ(in.build().claude.guide, std::nullopt);
    }
}

// An update alone asks for a restart and has no guide. In the second half the ended chat decides
// the state, outranking the update message, and the guide from the plugin status is attached to
// that disconnected row.
TEST(HostSnapshot, UpdatedClaudeCodeAsksForARestartOrOffersItsGuide)
{
    Json service = {{"installationState", "installed"}, {"installed", true}, {"cliChange", {{"kind", "updated"}}}};
    Inputs in;
    in.host("claude") = Json::object();
    in.plugin = pluginStatus(&service);
    Row row = in.build().claude;
    EXPECT_EQ(row.state, State::preparing);
    EXPECT_EQ(row.detail, "Claude Code 업데이트됨 · 열린 Claude 세션을 다시 시작해 주세요.");
    EXPECT_EQ(row.guide, std::nullopt);

    service["guide"] = {{"host", "claude"}, {"reason", "cliSourceUnknown"}};
    // Normalised again because in.plugin holds its own result; adding the guide to service does
    // not alter what was stored earlier.
    in.plugin = pluginStatus(&service);
    in.host("claude") = {{"ended", 1}};
    row = in.build().claude;
    EXPECT_EQ(row.state, State::disconnected);
    EXPECT_EQ(row.guide, ReceiverOfficialGuide::link(&service["guide"], Host::claude));
}

// Without a recognised installationState there is no result at all, and matching is
// case-sensitive. Otherwise the output has four fixed keys plus an optional guide. "installed" is
// true only when the state is "installed" and the input flag is Boolean true, so "busy" with
// installed true gives false, while cliUpdated does not depend on the state.
TEST(HostSnapshot, PluginStatusNormalisation)
{
    struct Case {
        const char* name;
        Json input;
        std::optional<Json> expected;
    };
    // Both guides have the same shape and differ in host and reason. The plugin status keeps only
    // the one whose host is Claude.
    const Json codexGuide = {{"host", "codex"}, {"reason", "codexAppUnverified"}};
    const Json claudeGuide = {{"host", "claude"}, {"reason", "pluginRefreshExhausted"}};
    const Case cases[] = {
        {"empty", Json::object(), std::nullopt},
        {"no state", {{"installed", true}}, std::nullopt},
        {"state not text", {{"installationState", 1}}, std::nullopt},
        {"unknown state", {{"installationState", "Installed"}}, std::nullopt},
        {"installed",
         {{"installationState", "installed"}, {"installed", true}, {"requiresClientPluginLoad", true}},
         Json{{"installationState", "installed"},
              {"installed", true},
              {"requiresClientPluginLoad", true},
              {"cliUpdated", false}}},
        {"installed flag needs the installed state",
         {{"installationState", "busy"}, {"installed", true}, {"cliChange", {{"kind", "updated"}}}},
         Json{{"installationState", "busy"},
              {"installed", false},
              {"requiresClientPluginLoad", false},
              {"cliUpdated", true}}},
        {"flags are strict Booleans",
         {{"installationState", "installed"}, {"installed", 1}, {"cliChange", {{"kind", "removed"}}}},
         Json{{"installationState", "installed"},
              {"installed", false},
              {"requiresClientPluginLoad", false},
              {"cliUpdated", false}}},
        {"Codex guide dropped",
         {{"installationState", "cliMissing"}, {"guide", codexGuide}},
         Json{{"installationState", "cliMissing"},
              {"installed", false},
              {"requiresClientPluginLoad", false},
              {"cliUpdated", false}}},
        {"Claude guide kept",
         {{"installationState", "cliApprovalRequired"}, {"guide", claudeGuide}},
         Json{{"installationState", "cliApprovalRequired"},
              {"installed", false},
              {"requiresClientPluginLoad", false},
              {"cliUpdated", false},
              {"guide", claudeGuide}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pluginStatus(&c.input), c.expected);
    }
    EXPECT_EQ(pluginStatus(nullptr), std::nullopt);
}

// The guide needs a missing Codex and a positive registered count, so it is offered only where
// chats are waiting for the app. Claude has the same state and count here but gets no link.
TEST(HostSnapshot, MissingCodexWithRegisteredChatsOffersTheInstallGuide)
{
    Inputs in;
    in.installations["codex"]["state"] = "missing";
    in.installations["claude"]["state"] = "missing";
    in.host("codex")["registered"] = 2;
    in.host("claude")["registered"] = 2;
    Snapshot s = in.build();
    EXPECT_EQ(s.codex.state, State::missing);
    EXPECT_EQ(s.codex.guide, ReceiverOfficialGuide::codexMissing);
    EXPECT_EQ(s.claude.guide, std::nullopt);
    EXPECT_EQ(s.guides(), std::vector<Link>{ReceiverOfficialGuide::codexMissing});

    in.host("codex")["registered"] = 0;
    EXPECT_EQ(in.build().codex.guide, std::nullopt);
}

// The order is fixed by host and not by severity or by the order in which the inputs were set.
// Codex gets its link from the error code, Claude from the plugin status.
TEST(HostSnapshot, GuidesListCodexFirst)
{
    Inputs in;
    in.host("codex")["error"] = "HOST_UNSUPPORTED";
    in.host("claude") = Json::object();
    const Json service = {{"installationState", "failed"}, {"guide", {{"host", "claude"}, {"reason", "cliSourceUnknown"}}}};
    in.plugin = pluginStatus(&service);
    const Snapshot s = in.build();
    // Stops the test on a wrong size, since the lines below index the list.
    ASSERT_EQ(s.guides().size(), 2u);
    EXPECT_EQ(s.guides()[0].host, Host::codex);
    EXPECT_EQ(s.guides()[1].host, Host::claude);
    // Compares addresses: row() must refer to the snapshot's own member, not to a copy.
    EXPECT_EQ(&s.row(Host::codex), &s.codex);
    EXPECT_EQ(&s.row(Host::claude), &s.claude);
}

// The snapshot depends on its inputs alone, so two builds compare equal. This would fail if a
// clock, a counter or state kept between calls affected a row.
TEST(HostSnapshot, SameInputsGiveEqualSnapshots)
{
    Inputs in;
    in.host("codex")["attention"] = 3;
    EXPECT_EQ(in.build(), in.build());
    EXPECT_EQ(in.build().receiverAccount, "리시버 계정 연결됨");
    EXPECT_EQ(in.build().login, "현재 웹 계정 로그인됨");
}

} // namespace

/*
 * Turns the service's management JSON, the installation states and the Claude plugin status into a
 * Snapshot with one display row per host. snapshot first gathers the facts shared by both hosts in
 * Derived, then buildRow picks the state and detail text of each row by the first condition that
 * applies, and only then are counts, the wake block and the plugin guide laid over the rows.
 * Lookups pass a null result straight into the next lookup and rely on the StrictJson helpers to
 * accept it. The remaining functions turn rows, counts and the app's identity into short display
 * texts.
 */
#include "receiver/tray/ReceiverHostPresentation.h"

#include "receiver/tray/ReceiverConnectionGuide.h"
#include "receiver/tray/ReceiverManagedPresentation.h"
#include "common/ReceiverMcpEndpoints.h"
#include "common/ShownTexts.h"
#include "receiver/tray/ReceiverOfficialGuideCodex.h"

#include "common/StrictJson.h"

#include <algorithm>
#include <array>
#include <limits>

namespace ReceiverHostPresentation {

namespace {

using StrictJson::member;

// Caps the counts stored in a row, so 12000 is kept as 9999. The detail texts of notReady and
// ready print the count as received.
constexpr std::int64_t countLimit = 9999;
constexpr std::string_view checkingDetail = "현재 연결 상태를 확인하고 있습니다.";
constexpr std::string_view signedOutLabel = "웹 계정 로그아웃";
constexpr std::string_view unavailableLabel = "웹 로그인 확인 불가";

// Service texts are taken as sent: any JSON string, untrimmed, empty included.
constexpr StrictJson::TextRule anyText{
    .maxUtf16 = std::numeric_limits<std::size_t>::max(), .requireTrimmed = false, .allowEmpty = true};

std::optional<std::string> text(const Json* value) { return StrictJson::text(value, anyText); }

// An absent value compares unequal to true, so a flag that is not there counts as false.
bool isTrue(const Json* value) { return StrictJson::boolean(value) == true; }

// Absent becomes 0. Only the upper end is limited; callers pass results of positiveCount, which
// start at 1.
std::int64_t clamped(std::optional<std::int64_t> count) { return count ? std::min(*count, countLimit) : 0; }

std::string decimal(std::int64_t value) { return std::to_string(value); }

// The declared size of each list must equal its number of entries: a spare element would be an
// empty view, and an empty text would then count as listed.
template <std::size_t N>
bool among(const std::array<std::string_view, N>& set, std::string_view value)
{
    return std::find(set.begin(), set.end(), value) != set.end();
}

// Consulted after codexErrors, so for Codex a code in both places takes the table's entry.
// SERVER_UNAVAILABLE is therefore preparing for Codex, while for Claude it becomes the general
// error unless inboxNotice answers first.
constexpr std::array<std::string_view, 19> generalErrors{
    "HOST_PROOF_UNAVAILABLE", "HOST_IDENTITY", "HOST_REQUEST_REJECTED", "HOST_API_UNSUPPORTED",
    "HOST_VERSION_UNSUPPORTED", "HOST_UNSUPPORTED", "SERVER_METHOD_UNAVAILABLE", "SERVER_REQUEST_INVALID",
    "SERVER_REQUEST_REJECTED", "SERVER_PROTOCOL_ERROR", "SERVER_UNAVAILABLE", "SERVER_SESSION_UNAVAILABLE",
    "SERVER_STREAM_UNAVAILABLE", "ACCOUNT_POLICY_REQUIRED", "ACCOUNT_READ_AUTHORITY_REQUIRED",
    "ACCOUNT_REPLY_AUTHORITY_REQUIRED", "CONTEXT_RECEIPT_INVALID", "DELIVERY_UNCERTAIN", "REPLY_PROOF_REQUIRED"};

// These codes do not settle the row alone; buildRow passes them to notReady, which may find a more
// useful cause such as a stale plugin or an ended chat.
constexpr std::array<std::string_view, 4> reachabilityErrors{
    "HOST_NOT_RUNNING", "HOST_UNAVAILABLE", "HOST_LOCAL_TRANSPORT_UNAVAILABLE", "HOST_AUTH_REQUIRED"};

// Plugin states that make the Claude row an error in notReady. Each also stands in pluginStates,
// without which pluginStatus would drop the whole status.
constexpr std::array<std::string_view, 5> pluginFailures{"failed", "cacheMismatch", "needsAttention",
                                                         "sourceConflict", "policyBlocked"};

constexpr std::array<std::string_view, 17> pluginStates{
    "preparing", "busy", "installed", "cliMissing", "cliUpdate", "failed", "cacheMismatch", "needsAttention",
    "disabled", "sourceConflict", "policyBlocked", "userRequired", "cliUpdateFailed", "cliTimedOut",
    "cliInstallFailed", "cliSourceUnsupported", "cliApprovalRequired"};

// A wake block with a reason outside this list is ignored. WAKE_HOST_OTHER has no branch in
// wakeNotice and takes its closing text.
constexpr std::array<std::string_view, 4> wakeReasons{"WAKE_HOST_VERSION", "WAKE_HOST_CLOSED", "WAKE_HOST_OTHER",
                                                      "WAKE_HOST_SIGNATURE"};

// One table entry: up to three service codes that share a state and a detail text.
struct CodexError {
    // Unused slots stay empty views, which is why codexError skips empty candidates; otherwise an
    // empty error text would match the first entry with a free slot.
    std::array<std::string_view, 3> codes;
    State state;
    std::string_view detail;
    // When set, buildRow also gives the row the codexUnsupported guide.
    bool unsupportedGuide = false;
};

const std::array<CodexError, 11> codexErrors{{
    {{"CODEX_QUEUE_PREPARING"}, State::preparing, ShownTexts::text("tray.codex.preparing")},
    {{"CODEX_QUEUE_RECOVERING"},
     State::preparing,
     ShownTexts::text("tray.codex.recovering")},
    {{"CODEX_HOME_MISMATCH"},
     State::error,
     "이 채팅을 연결한 Codex 데이터 폴더를 찾을 수 없습니다 · 폴더가 다시 보이면 이어 받습니다. 다른 폴더로 "
     "옮겼다면 그 채팅에서 모브라 연결을 다시 확인해 주세요."},
    {{"HOST_IDENTITY", "CONTEXT_RECEIPT_INVALID"},
     State::error,
     ShownTexts::text("tray.codex.hostIdentity")},
    {{"ACCOUNT_POLICY_REQUIRED"},
     State::error,
     "서버에서 현재 계정의 수신 정책을 확인하지 못했습니다. 모브라 설정에서 연결 상태를 확인해 주세요."},
    {{"ACCOUNT_READ_AUTHORITY_REQUIRED"}, State::error, "모브라 설정에서 원래 계정의 로그인과 수신 권한을 확인해 주세요."},
    {{"SERVER_UNAVAILABLE", "SERVER_SESSION_UNAVAILABLE", "SERVER_STREAM_UNAVAILABLE"},
     State::preparing,
     "모브라 서버에 다시 연결 중입니다. 연결 후 기존 수신함 상태를 확인해 주세요."},
    {{"DELIVERY_UNCERTAIN", "REPLY_PROOF_REQUIRED"},
     State::error,
     "처리 결과를 확인할 요청이 있습니다 · 원래 Codex 채팅에서 그 요청의 처리 여부를 확인한 뒤 수신을 껐다 켜 "
     "주세요."},
    {{"HOST_UNSUPPORTED", "HOST_API_UNSUPPORTED", "HOST_VERSION_UNSUPPORTED"},
     State::error,
     "이 Codex 앱 판은 모브라 수신을 지원하지 않습니다 · 설치 안내 열기에서 Codex 앱을 업데이트해 주세요.",
     true},
    {{"SERVER_REQUEST_REJECTED"},
     State::error,
     "모브라 서버가 연결 요청을 받지 않았습니다 · 원래 Codex 채팅에서 모브라 연결을 다시 요청해 주세요."},
    {{"HOST_PROOF_UNAVAILABLE"},
     State::error,
     "Codex 앱 연결을 확인하지 못했습니다 · Codex 앱을 연 뒤 수신을 껐다 켜 주세요."},
}};

// The result points into the static table, so it stays valid after the call; null means the code
// has no entry of its own.
const CodexError* codexError(std::string_view code)
{
    for (const CodexError& entry : codexErrors) {
        for (std::string_view candidate : entry.codes) {
            if (!candidate.empty() && candidate == code) return &entry;
        }
    }
    return nullptr;
}

// ASCII letters, digits and dots, 1 to 32 of them.
bool versionText(const std::optional<std::string>& value)
{
    if (!value || value->empty() || value->size() > 32) return false;
    return std::all_of(value->begin(), value->end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.';
    });
}

// Facts computed once by snapshot and read by both rows. The Json pointers borrow from snapshot's
// arguments, so a Derived must not outlive that call.
struct Derived {
    bool connected = false;
    std::string loginText;
    // True only when connected and when the policy and the management data name the same account
    // generation.
    bool generationMatch = false;
    bool paused = false;
    bool fresh = false;
    const Json* hosts = nullptr;
    const Json* installations = nullptr;
    const Json* plugin = nullptr;
    std::optional<AppSession> appSession;
};

Row makeRow(Host host, State state, std::string detail)
{
    return Row{.host = host, .state = state, .detail = std::move(detail)};
}

// Steps 9 and 10 for a host that is installed, connected and fresh: ready, or
// why not. `error` is absent or one of the host-reachability codes.
Row notReady(Host host, const Json* status, const std::optional<std::string>& error,
             const std::optional<std::string>& installState, const Derived& d)
{
    const bool claude = host == Host::claude;
    if (claude && positive(member(status, "stalePlugin")) && !isTrue(member(status, "pluginAttached"))) {
        // The number shown is that of the terminal chats, not of all stale ones: stalePlugin 3
        // with stalePluginTerminal 1 prints 1. Without a terminal count the general reload text
        // below is used.
        const std::int64_t terminal = staleTerminal(status);
        if (terminal >= 1) {
            return makeRow(host, State::preparing,
                           "이전 판 모브라 플러그인으로 열린 터미널 Claude Code 채팅 " + decimal(terminal)
                               + "개 · 그 창에 /reload-plugins를 입력해 주세요(다른 채팅은 /reload-plugins 또는 다시 "
                                 "시작).");
        }
        return makeRow(host, State::preparing,
                       "열려 있는 Claude 채팅에서 /reload-plugins를 실행하거나 채팅을 다시 시작해 주세요.");
    }
    if (auto ended = positiveCount(member(status, "ended"))) {
        return makeRow(host, State::disconnected,
                       "연결이 끊긴 채팅 " + decimal(*ended)
                           + "개 · 열려 있는 채팅이면 '연결 요청 복사'를 눌러 그 채팅에 붙여 넣고, 닫은 채팅이면 "
                             "'목록에서 지우기'를 눌러 주세요.");
    }
    // Stays false for Codex, whose installation is judged by installState alone.
    bool pluginInstalled = false;
    if (claude) {
        pluginInstalled = isTrue(member(d.plugin, "installed"));
        auto installation = text(member(d.plugin, "installationState"));
        // Checked before the installed flag is used, so a plugin marked installed but in a failure
        // state still reads as an error.
        if (installation && among(pluginFailures, *installation))
            return makeRow(host, State::error, "연결 구성을 확인해 주세요.");
    }
    // Either source is enough for Claude: with no installState at all, an installed plugin still
    // lets the checks go on.
    if (installState != "installed" && !pluginInstalled)
        return makeRow(host, State::unknown, "설치 여부를 확인해 주세요.");
    if (pluginInstalled) {
        if (isTrue(member(d.plugin, "cliUpdated")))
            return makeRow(host, State::preparing, "Claude Code 업데이트됨 · 열린 Claude 세션을 다시 시작해 주세요.");
        if (isTrue(member(d.plugin, "requiresClientPluginLoad")))
            return makeRow(host, State::preparing, "설치됨 · 작업 채팅에 플러그인 반영이 필요합니다.");
    }
    // Receiving without readiness, for example with no verified route yet, is shown as progress.
    // It comes before the error codes, so it also hides HOST_NOT_RUNNING.
    if (isTrue(member(status, "receiving"))) return makeRow(host, State::preparing, "설치됨 · 연결 확인 중");
    if (error == "HOST_AUTH_REQUIRED") return makeRow(host, State::disconnected, "설치됨 · AI 앱에 로그인해 주세요.");
    if (error == "HOST_NOT_RUNNING") return makeRow(host, State::disconnected, "설치됨 · AI 앱을 열어 주세요.");
    // Also the end for HOST_UNAVAILABLE and HOST_LOCAL_TRANSPORT_UNAVAILABLE, which have no text
    // of their own.
    return makeRow(host, State::disconnected, "설치됨 · 작업 채팅 연결 필요");
}

// The row stays ready even when some chats need attention; those chats are only named in the
// detail. Each part brings its own leading " · ", so absent parts leave no stray separator.
Row ready(Host host, const Json* status)
{
    std::string moved, stale, ended;
    if (auto count = positiveCount(member(status, "moved")))
        moved = " · 수신함이 다른 채팅으로 옮겨진 채팅 " + decimal(*count) + "개";
    if (host == Host::claude) {
        if (auto count = positiveCount(member(status, "stalePlugin"))) {
            const std::int64_t terminal = staleTerminal(status);
            // With stalePlugin 3 and stalePluginTerminal 1 the text names 3 chats, then 1 terminal
            // in parentheses, then both reload hints. Unlike notReady, pluginAttached plays no
            // part here.
            stale = " · 이전 판 모브라 플러그인으로 열린 Claude 채팅 " + decimal(*count) + "개";
            if (terminal >= 1) stale += "(터미널 " + decimal(terminal) + "개)";
            stale += " · 그 채팅에서 /reload-plugins를 실행하거나 채팅을 다시 시작해 주세요";
            if (terminal > 0) stale += " · 터미널에서 연 Claude Code는 그 창에 /reload-plugins를 입력해야 새 판으로 받습니다";
        }
    }
    if (auto count = positiveCount(member(status, "ended"))) ended = " · 연결이 끊긴 채팅 " + decimal(*count) + "개";
    if (moved.empty() && stale.empty() && ended.empty())
        return makeRow(host, State::ready, "메시지를 자동으로 받을 수 있습니다.");
    return makeRow(host, State::ready, "메시지를 자동으로 받을 수 있습니다" + moved + ended + stale);
}

// The first condition that holds decides the row, so the order is the priority: not installed, app
// session trouble, login, outdated data, pause, and last the host's own status and error.
Row buildRow(Host host, const Derived& d)
{
    const std::string_view raw = ReceiverConnectionWizard::rawValue(host);
    const Json* installation = StrictJson::object(member(d.installations, raw));
    const auto installState = text(member(installation, "state"));
    const Json* status = StrictJson::object(member(d.hosts, raw));

    if (installState == "missing") {
        Row row = makeRow(host, State::missing, "미설치 · 사용할 수 없음");
        // The installation guide is added only when Codex has registered entries; otherwise the
        // row just says it is not installed.
        if (host == Host::codex && positive(member(status, "registered"))) row.guide = ReceiverOfficialGuide::codexMissing;
        return row;
    }
    // Comes before the login and pause checks because it names the concrete cause, and snapshot
    // sets it while the managed state is "paused", which would otherwise show the plain pause
    // text.
    if (d.appSession) return makeRow(host, d.appSession->state, d.appSession->detail);
    // The choice is made by comparing text: webLogin must equal signedOutLabel exactly to give
    // needsLogin. Any other text, unavailableLabel included, gives checking.
    if (!d.connected)
        return makeRow(host, d.loginText == signedOutLabel ? State::needsLogin : State::checking, d.loginText);
    // Outdated data, or data of another account generation, says nothing about this host, so pause
    // and errors are not reported from it.
    if (!d.fresh || !d.generationMatch) return makeRow(host, State::checking, std::string(checkingDetail));
    if (d.paused) return makeRow(host, State::paused, "요청 수신이 일시 중지되어 있습니다.");

    const auto error = text(member(status, "error"));
    if (!error) {
        // Receiving alone is not enough: an active subscription and a verified route are needed
        // too, and for Claude also the supported flag.
        const bool isReady = isTrue(member(status, "receiving")) && positive(member(status, "activeSubscriptions"))
            && positive(member(status, "verifiedRoutes"))
            && (host == Host::codex || isTrue(member(status, "supported")));
        return isReady ? ready(host, status) : notReady(host, status, error, installState, d);
    }
    if (host == Host::codex) {
        if (const CodexError* entry = codexError(*error)) {
            Row row = makeRow(host, entry->state, std::string(entry->detail));
            if (entry->unsupportedGuide) row.guide = ReceiverOfficialGuide::codexUnsupported;
            return row;
        }
    }
    if (*error == "CHAT_TICKET_REFUSED") {
        return makeRow(host, State::error,
                       ReceiverConnectionGuide::ticketRefusedNotice(text(member(status, "ticketRefusal")),
                                                                    text(member(status, "ticketFallback"))));
    }
    if (auto notice = ReceiverConnectionGuide::inboxNotice(*error)) return makeRow(host, State::error, *notice);
    if (among(generalErrors, *error)) return makeRow(host, State::error, "연결 오류 · 연결 상태를 확인해 주세요.");
    if (among(reachabilityErrors, *error)) return notReady(host, status, error, installState, d);
    // An error code that none of the checks above knows shows as checking, not as a failure.
    return makeRow(host, State::checking, std::string(checkingDetail));
}

// The Codex wake block; leaves the row alone unless the block is well formed.
void applyWakeBlock(Row& row, const Json* codexStatus)
{
    const Json* block = StrictJson::object(member(codexStatus, "wakeBlocked"));
    auto count = positiveCount(member(block, "count"));
    auto reason = text(member(block, "reason"));
    // Count and a listed reason are both required before any field is written, so a row never
    // holds half a block.
    if (!count || !reason || !among(wakeReasons, *reason)) return;
    row.wakeBlocked = clamped(count);
    row.wakeBlockedReason = reason;
    auto version = text(member(block, "version"));
    auto build = text(member(block, "build"));
    // Version and build are used only as a pair: "1.2" and "345" become "1.2(345)". If either
    // fails versionText, wakeNotice falls back to a general wording.
    if (versionText(version) && versionText(build)) row.wakeBlockedBuild = *version + "(" + *build + ")";
    // Runs after the fields above are set because wakeNotice reads them. A row in another state
    // keeps its own detail, while the count is stored all the same.
    if (row.state == State::ready) {
        if (auto notice = row.wakeNotice()) row.detail += " · " + *notice;
    }
}

} // namespace

// Neither this switch nor the one in tone has a default, so a compiler that warns about unhandled
// enumerators can point out a new State. The final return covers values outside the enumeration.
std::string_view label(State state)
{
    switch (state) {
    case State::missing: return "미설치";
    case State::unknown: return "설치 확인 필요";
    case State::checking: return "상태 확인 중";
    case State::disconnected: return "미연결";
    case State::preparing: return "준비 중";
    case State::ready: return "연결됨";
    case State::error: return "연결 오류";
    case State::paused: return "일시 중지";
    case State::needsLogin: return "로그인 필요";
    }
    return "상태 확인 중";
}

Tone tone(State state)
{
    switch (state) {
    case State::ready: return Tone::good;
    case State::error: return Tone::bad;
    case State::missing:
    case State::unknown:
    case State::checking: return Tone::neutral;
    case State::disconnected:
    case State::preparing:
    case State::paused:
    case State::needsLogin: return Tone::waiting;
    }
    return Tone::neutral;
}

std::optional<std::string> Row::wakeNotice() const
{
    // A count of 0 means no block, whatever the reason field holds.
    if (wakeBlocked < 1) return std::nullopt;
    if (wakeBlockedReason == "WAKE_HOST_VERSION") {
        return "ChatGPT 앱 " + wakeBlockedBuild.value_or("이 판")
            + "은 모브라가 아직 확인하지 않은 판이라 Codex 채팅을 깨우지 않습니다 · 메시지는 채팅 대기열과 모브라 "
              "수신함에 남고, 채팅을 열면 읽습니다. 확인된 판이 담긴 모브라 업데이트를 기다려 주세요.";
    }
    if (wakeBlockedReason == "WAKE_HOST_CLOSED")
        return "ChatGPT 앱이 꺼져 있어 Codex 채팅을 깨우지 못합니다 · ChatGPT 앱을 열어 두세요.";
    if (wakeBlockedReason == "WAKE_HOST_SIGNATURE")
        return "ChatGPT 앱의 서명을 확인하지 못해 Codex 채팅을 깨우지 않습니다 · ChatGPT 앱을 업데이트하거나 다시 설치해 "
               "주세요.";
    // Takes WAKE_HOST_OTHER and an absent reason.
    return std::string(ShownTexts::text("tray.codex.wakeElsewhere"));
}

// The short line for a row, by urgency: unread messages come first even when the state is an
// error, and the counted problems come before the plain ready text.
std::string Row::annotation() const
{
    if (attention >= 1) return "메시지 " + decimal(attention) + "건 읽지 않음";
    if (wakeBlocked >= 1)
        return std::string(ReceiverConnectionWizard::title(host)) + " 채팅 " + decimal(wakeBlocked) + "개 깨울 수 없음";
    if (ended >= 1) return "채팅 " + decimal(ended) + "개 연결 끊김";
    if (legacyReconnect >= 1) return "채팅 " + decimal(legacyReconnect) + "개 · 다시 연결 필요";
    if (state == State::ready) return "정상";
    if (stalePlugin >= 1 && !pluginAttached) return "플러그인 다시 불러오기 필요";
    // Keeps the part before the first separator: "설치됨 · 작업 채팅 연결 필요" gives "설치됨". Without a
    // separator find returns npos and the whole detail is used, so a detail text should open with
    // words that stand alone.
    return detail.substr(0, detail.find(" · "));
}

std::optional<std::string> Row::attentionLine() const
{
    if (attention < 1) return std::nullopt;
    return std::string(ReceiverConnectionWizard::title(host)) + " 채팅이 메시지 " + decimal(attention)
        + "건을 아직 읽지 않았습니다";
}

bool Row::canRewake() const { return host == Host::codex && attention > 0; }

const Row& Snapshot::row(Host host) const { return host == Host::codex ? codex : claude; }

// Codex comes before Claude, with at most one link for each.
std::vector<ReceiverOfficialGuide::Link> Snapshot::guides() const
{
    std::vector<ReceiverOfficialGuide::Link> links;
    for (const Row* row : {&codex, &claude}) {
        if (row->guide) links.push_back(*row->guide);
    }
    return links;
}

// The lower bound is 1, so to every caller a count of zero is the same as no count.
std::optional<std::int64_t> positiveCount(const Json* value)
{
    return StrictJson::exactInteger(value, 1, StrictJson::maxSafeInteger);
}

bool positive(const Json* value) { return positiveCount(value).has_value(); }

// Needs both counts and never exceeds the total: stalePlugin 2 with stalePluginTerminal 5 gives 2,
// and a terminal count without a total gives 0.
std::int64_t staleTerminal(const Json* hostStatus)
{
    auto stale = positiveCount(member(hostStatus, "stalePlugin"));
    auto terminal = positiveCount(member(hostStatus, "stalePluginTerminal"));
    return stale && terminal ? std::min(*stale, *terminal) : 0;
}

// Maps the reason to a state, a short text and a longer one that adds what to do. An unlisted
// reason gives nothing, and the rows then follow the ordinary checks.
std::optional<AppSession> appSession(const std::optional<std::string>& reason)
{
    if (!reason) return std::nullopt;
    if (*reason == "app_not_running")
        return AppSession{State::disconnected, "모브라 앱이 꺼져 있어 받지 못합니다",
                          "모브라 앱이 꺼져 있어 받지 못합니다 · 모브라 앱을 열어 주세요"};
    if (*reason == "app_unresponsive")
        return AppSession{State::error, "모브라 앱이 응답하지 않아 받지 못합니다",
                          "모브라 앱이 응답하지 않습니다 · 모브라 앱을 닫고 다시 열어 주세요"};
    if (*reason == "app_signed_out")
        return AppSession{State::needsLogin, "모브라 앱이 로그아웃되어 받지 못합니다",
                          "모브라 앱이 로그아웃되어 받지 못합니다 · 모브라 앱에서 로그인해 주세요"};
    if (*reason == "app_registration_invalid")
        return AppSession{State::error, "모브라 앱 연결 정보가 맞지 않아 받지 못합니다",
                          "모브라 앱 연결 정보가 맞지 않습니다 · 모브라 앱을 닫고 다시 열어 주세요"};
    if (*reason == "app_account_unavailable")
        return AppSession{State::error, "모브라 앱 계정을 확인하지 못해 받지 못합니다",
                          "모브라 앱 계정을 확인하지 못했습니다 · 모브라 앱의 로그인을 확인해 주세요"};
    return std::nullopt;
}

// Reduces a raw plugin status to the few keys that notReady and snapshot read from the plugin
// object. An empty object or an unlisted installationState gives nothing at all, not a partial
// result.
std::optional<Json> pluginStatus(const Json* status)
{
    if (!StrictJson::object(status) || status->empty()) return std::nullopt;
    auto state = text(member(status, "installationState"));
    if (!state || !among(pluginStates, *state)) return std::nullopt;
    const Json* change = StrictJson::object(member(status, "cliChange"));
    // The installed flag is believed only when the state is "installed" too: true together with
    // "failed" is stored as false. cliUpdated is derived from cliChange.kind.
    Json result = {
        {"installationState", *state},
        {"installed", isTrue(member(status, "installed")) && *state == "installed"},
        {"requiresClientPluginLoad", isTrue(member(status, "requiresClientPluginLoad"))},
        {"cliUpdated", text(member(change, "kind")) == "updated"},
    };
    const Json* guide = member(status, "guide");
    // The guide is copied only if it makes a valid Claude link; otherwise the key is left out.
    if (ReceiverOfficialGuide::link(guide, Host::claude)) result["guide"] = *guide;
    return result;
}

Snapshot snapshot(const Json* management, const Json& installations, const Json* claudePlugin, bool signedIn,
                  bool matched, std::string_view accountState, bool fresh,
                  const std::optional<std::string>& webLogin)
{
    Derived d;
    d.connected = signedIn && matched && accountState == "connected";
    d.loginText = webLogin.value_or(std::string(unavailableLabel));
    d.fresh = fresh;
    d.installations = &installations;
    d.plugin = StrictJson::object(claudePlugin);

    const Json* managed = StrictJson::object(management);
    // An empty object is treated like no management data.
    if (managed && managed->empty()) managed = nullptr;
    const Json* policy = StrictJson::object(member(managed, "policy"));
    d.hosts = StrictJson::object(member(managed, "hosts"));
    const auto generation = text(member(managed, "accountGeneration"));
    // Generation is tested for presence because two absent optionals compare equal, and without
    // the test data lacking both generations would count as a match.
    d.generationMatch = d.connected && ReceiverManagedPresentation::validPolicy(policy) && generation
        && text(member(policy, "accountGeneration")) == generation;
    const auto state = text(member(managed, "state"));
    d.paused = isTrue(member(policy, "paused")) || state == "paused";
    // Must be settled before the rows are built, since buildRow reads it. The reason is used only
    // from fresh data in the paused state that does not report receiving.
    if (fresh && managed && state == "paused" && !isTrue(member(managed, "receiving")))
        d.appSession = appSession(text(member(managed, "reason")));

    Snapshot result{.codex = buildRow(Host::codex, d), .claude = buildRow(Host::claude, d), .login = d.loginText};
    // Counts are taken over only from current data of the connected account; otherwise the fields
    // keep the values a new row has.
    if (d.connected && fresh && d.generationMatch) {
        const Json* codexStatus = StrictJson::object(member(d.hosts, "codex"));
        const Json* claudeStatus = StrictJson::object(member(d.hosts, "claude"));
        result.codex.attention = clamped(positiveCount(member(codexStatus, "attention")));
        result.claude.attention = clamped(positiveCount(member(claudeStatus, "attention")));
        // Attention is filled in above even during a pause, while these connection problems and
        // the wake block are left out.
        if (!d.paused) {
            result.claude.stalePlugin = clamped(positiveCount(member(claudeStatus, "stalePlugin")));
            // staleTerminal is not capped, so it is held to the stored total: 12000 stale and
            // 11000 terminal are both kept as 9999.
            result.claude.stalePluginTerminal = std::min(result.claude.stalePlugin, staleTerminal(claudeStatus));
            result.claude.ended = clamped(positiveCount(member(claudeStatus, "ended")));
            result.codex.legacyReconnect = clamped(positiveCount(member(codexStatus, "legacyReconnect")));
            applyWakeBlock(result.codex, codexStatus);
        }
        result.claude.pluginAttached = isTrue(member(claudeStatus, "pluginAttached"));
    }

    const State claudeState = result.claude.state;
    // Leaves missing, unknown, disconnected, preparing and error as the states that can take the
    // plugin's guide.
    if (d.plugin && claudeState != State::ready && claudeState != State::checking && claudeState != State::needsLogin
        && claudeState != State::paused) {
        if (auto link = ReceiverOfficialGuide::link(member(d.plugin, "guide"), Host::claude))
            result.claude.guide = *link;
    }

    // This does not ask for a generation match, so the account can read as connected while both
    // rows are still checking. Without a sign-in the text stays as it was.
    if (d.connected && fresh)
        result.receiverAccount = "리시버 계정 연결됨";
    else if (signedIn)
        result.receiverAccount = "저장된 연결 · 현재 상태 확인 필요";
    if (d.appSession) result.appNotice = d.appSession->notice;
    return result;
}

// Counts 3 and 1 give "Claude 채팅 3개(터미널 1) · /reload-plugins 필요"; a terminal count of 0 drops the
// parentheses.
std::string staleNotice(std::int64_t count, std::int64_t terminal)
{
    std::string out = "Claude 채팅 " + decimal(count) + "개";
    if (terminal >= 1) out += "(터미널 " + decimal(terminal) + ")";
    return out + " · /reload-plugins 필요";
}

std::string endedLine(std::int64_t count)
{
    // A single chat gets the fixed line without a number.
    if (count == 1) return std::string(endedChatLine);
    return "Claude 채팅 " + decimal(count) + "개의 연결이 끊겼습니다";
}

std::string legacyNotice(std::int64_t count)
{
    return "Codex 채팅 " + decimal(count) + "개 · 연결 방식이 오래되어 다시 연결이 필요합니다";
}

std::string endedCount(std::int64_t count) { return "연결이 끊긴 Claude 채팅 " + decimal(count) + "개"; }

// Built on endedCount so that both texts keep the same wording.
std::string endedNotice(std::int64_t count) { return endedCount(count) + " · 목록에서 지우기"; }

// Identifier and endpoint must agree: the development identifier with a production endpoint is
// unknown, and so is either identifier without an endpoint.
Environment Environment::resolve(std::optional<std::string_view> identifier, std::optional<std::string_view> endpoint)
{
    if (!identifier) return unknown;
    if (*identifier == "com.movra.desktop-receiver" && endpoint == ReceiverMcpEndpoints::development) return dev;
    if (*identifier == "com.movra.desktop-receiver.prod") {
        const std::string_view given = endpoint.value_or(std::string_view());
        return given == ReceiverMcpEndpoints::productionWeb || given == ReceiverMcpEndpoints::productionConnect
            ? production
            : unknown;
    }
    return unknown;
}

std::string_view Environment::server() const
{
    switch (value_) {
    case dev: return ReceiverMcpEndpoints::development;
    // Names productionConnect even when resolve accepted the environment through productionWeb.
    case production: return ReceiverMcpEndpoints::productionConnect;
    case unknown: break;
    }
    return "확인할 수 없음";
}

} // namespace ReceiverHostPresentation

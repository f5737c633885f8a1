/*
 * Turns server codes, management data and profile lists into the texts and choices for connecting
 * a chat. The functions are independent and keep no state: two map codes to notices, one builds
 * the copyable request, one reports a blocker and one picks a host. JSON is read through
 * StrictJson helpers, and "nothing to say" is returned as an absent value.
 */
#include "receiver/tray/ReceiverConnectionGuide.h"

#include "common/StrictJson.h"
#include "receiver/wizard/ReceiverConnectionWizardPrompts.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

namespace ReceiverConnectionGuide {

namespace {

using StrictJson::member;

// Sets no limit on length, trimming or emptiness, so text() checks only that the value is a text;
// callers compare or return it as it is.
constexpr StrictJson::TextRule anyText{
    .maxUtf16 = std::numeric_limits<std::size_t>::max(), .requireTrimmed = false, .allowEmpty = true};

std::optional<std::string> text(const Json* value) { return StrictJson::text(value, anyText); }

// "CONTEXT_" followed by 1 to 48 capital letters or underscores.
bool contextCode(const std::optional<std::string>& code)
{
    constexpr std::string_view prefix = "CONTEXT_";
    if (!code || !code->starts_with(prefix)) return false;
    const std::string_view rest = std::string_view(*code).substr(prefix.size());
    // The bare prefix fails because the rest is empty, and a digit or small letter anywhere in the
    // rest fails too: "CONTEXT_OLD" passes, "CONTEXT_2" does not.
    return !rest.empty() && rest.size() <= 48
        && std::all_of(rest.begin(), rest.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
}

// The profiles list is the one place whose flags may also be sent as 0 or 1.
bool lenientTrue(const Json* value)
{
    // A real boolean decides at once; the integer form is tried only when the value is not one.
    if (auto flag = StrictJson::boolean(value)) return *flag;
    return StrictJson::integral(value, 0, 1) == 1;
}

// Far above any real number of profiles; a longer list is not read at all.
constexpr std::size_t maxProfiles = 10000;

} // namespace

std::optional<std::string> inboxNotice(std::string_view code)
{
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> notices{{
        {"INBOX_MOVED",
         "이 채팅의 수신함이 다른 채팅으로 옮겨졌거나 해제됐습니다 · 계속 받으려면 이 채팅에서 모브라에 다시 연결해 "
         "주세요."},
        {"INBOX_IDENTITY_LOCKED",
         "이 채팅은 예전 수신함에 묶여 있습니다 · 채팅에서 연결을 다시 시작해 '내 수신함' 목록에서 예전 수신함을 골라 "
         "주세요."},
        {"SUBSCRIPTION_STOPPED",
         "이 채팅의 수신 구독이 서버에서 해제되었습니다 · 모브라 설정에서 수신 동의를 확인하거나 채팅에서 연결을 다시 "
         "시작해 주세요."},
        {"INBOX_IN_USE",
         "고른 수신함을 그사이 다른 채팅이 쓰기 시작해 연결하지 못했습니다 · 채팅에서 넘겨받을지 정해 연결을 다시 시작해 "
         "주세요."},
        {"CHAT_RECONNECT_REQUIRED", "이 채팅의 모브라 연결이 끝났습니다 · 이 채팅에서 모브라 연결을 다시 시작해 주세요."},
    }};
    // The match is exact and case-sensitive.
    for (const auto& [known, notice] : notices) {
        if (known == code) return std::string(notice);
    }
    return std::nullopt;
}

std::string ticketRefusedNotice(const std::optional<std::string>& refusal, const std::optional<std::string>& fallback)
{
    // Refusal and fallback are judged separately, and one that lacks the form is left out of the
    // sentence. With CONTEXT_A and CONTEXT_B the brackets hold "CHAT_TICKET_REFUSED · CONTEXT_A →
    // CONTEXT_B"; with only the fallback valid, "CHAT_TICKET_REFUSED → CONTEXT_B". Dereferencing
    // is allowed here because contextCode() is true only for a present value.
    std::string codes = "CHAT_TICKET_REFUSED";
    if (contextCode(refusal)) codes += " · " + *refusal;
    const std::string arrow = contextCode(fallback) ? " → " + *fallback : std::string();
    return "모브라 서버가 이 채팅의 새 연결을 받지 않았습니다 · 그 채팅에서 모브라 연결을 다시 시작해 주세요. (" + codes
        + arrow + ")";
}

std::optional<std::string> quickCopyRequest(ReceiverConnectionWizard::CopyPurpose purpose,
                                            ReceiverHostPresentation::Environment environment)
{
    return ReceiverConnectionWizard::copyRequest(purpose, environment.server());
}

std::optional<std::string> connectionBlocker(const Json* management)
{
    const Json* diagnostic = StrictJson::object(member(management, "serverDiagnostic"));
    // An absent code compares unequal to the literal, so missing diagnostics block nothing.
    if (text(member(diagnostic, "code")) == "SERVER_API_UPDATE_REQUIRED")
        return "새 채팅을 연결하려면 서버 기능 업데이트가 필요합니다.";
    return std::nullopt;
}

std::optional<std::string> initialHost(const Json* profiles, bool choosing)
{
    if (choosing) return std::nullopt;
    const Json::array_t* list = StrictJson::list(profiles, maxProfiles);
    if (!list) return std::nullopt;
    // Points into the caller's list, which outlives the search; the host is copied out on return.
    const Json* chosen = nullptr;
    for (const Json& profile : *list) {
        if (lenientTrue(member(profile, "bound")) && lenientTrue(member(profile, "receive"))) {
            chosen = &profile;
            break;
        }
    }
    // The second pass runs only if no profile is both bound and receiving. For a bound claude that
    // does not receive followed by a bound codex that does, the first pass picks codex; if neither
    // received, this pass would pick claude.
    if (!chosen) {
        for (const Json& profile : *list) {
            if (lenientTrue(member(profile, "bound"))) {
                chosen = &profile;
                break;
            }
        }
    }
    // The choice is final: if the chosen profile's host is not a text, the result is absent and no
    // other profile is tried.
    return chosen ? text(member(chosen, "host")) : std::nullopt;
}

} // namespace ReceiverConnectionGuide

/*
 * Turns the receiver service's JSON reports into the tray's display texts and counts. Fields are
 * read through the StrictJson readers, so an absent or mistyped value yields nothing instead of a
 * wrong figure. For a host check the counts must first agree with each other; only then are they
 * formatted, once as sentences and once as the separate statistics texts. A report that fails this
 * becomes one fixed "no result" text. Nothing is stored between calls, and times are worded by the
 * formatter the caller passes in.
 */
#include "receiver/tray/ReceiverManagedPresentation.h"

#include "common/StrictJson.h"

#include <limits>

namespace ReceiverManagedPresentation {

namespace {

using StrictJson::member;

// Service texts are taken as sent: any JSON string, untrimmed, empty included.
constexpr StrictJson::TextRule anyText{
    .maxUtf16 = std::numeric_limits<std::size_t>::max(), .requireTrimmed = false, .allowEmpty = true};

std::optional<std::string> text(const Json* value) { return StrictJson::text(value, anyText); }

// An integer literal from 0 to 2^53 - 1; 3.0 and 1e3 are not integers here.
std::optional<std::int64_t> exactRevision(const Json* value)
{
    return StrictJson::exactInteger(value, 0, StrictJson::maxSafeInteger);
}

std::string decimal(std::int64_t value) { return std::to_string(value); }

// "C / R", "미확인" when the unknown part makes the figure meaningless.
std::string coverage(std::int64_t count, std::optional<std::int64_t> unknown, std::int64_t registered)
{
    // An absent unknown count means the service did not say how many chats it could not check, so
    // even a plausible count is withheld.
    if (!unknown) return "미확인";
    // Counted and unknown chats together must fit into the registered ones. With count 4, unknown
    // 2 and registered 5, the remainder 1 is below 2 and the figure is dropped.
    if (registered - count < *unknown) return "미확인";
    // If all registered chats are unknown, the check above has already forced count to 0. Showing
    // "0 / 5" would read as a finding, so the text is "미확인 / 5".
    if (registered > 0 && *unknown == registered) return "미확인 / " + decimal(registered);
    std::string out = decimal(count) + " / " + decimal(registered);
    // Count 3, unknown 1 and registered 5 give "3 / 5 · 1개 미확인".
    if (*unknown > 0) out += " · " + decimal(*unknown) + "개 미확인";
    return out;
}

// The common answer for a state that is neither checking nor checked and for counts that are
// missing or contradictory. The statistics keep their defaults, so the counter texts stay "미확인"
// and there is no check time.
InboxHostCheck unusable()
{
    return {.summary = "정기 확인 결과 없음",
            .delivery = std::nullopt,
            .detail = "이 호스트의 구독과 원 채팅 경로를 확인하지 못했습니다."};
}

} // namespace

// The flags are tested for being present as Booleans, not for being true, so a policy with both
// set to false is still valid.
bool validPolicy(const Json* policy)
{
    if (!StrictJson::object(policy) || policy->empty()) return false;
    auto generation = text(member(policy, "accountGeneration"));
    return generation && !generation->empty() && exactRevision(member(policy, "revision"))
        && StrictJson::boolean(member(policy, "automaticReplies"))
        && StrictJson::boolean(member(policy, "paused"));
}

// Gives no line for an absent or unrecognised state, and none for a finished check that lacks its
// time, header count or baseline flag. The baseline flag only chooses between the wording for
// recent and for new items.
std::optional<std::string> inboxCheckNotice(const Json* management, const ReceiverTimeFormat& time)
{
    const Json* check = StrictJson::object(member(management, "inboxCheck"));
    auto state = text(member(check, "state"));
    if (!state) return std::nullopt;
    if (*state == "checking") return "계정 수신함을 확인하고 있습니다.";
    if (*state == "unavailable") return "계정 수신함을 확인하지 못해 다시 시도합니다.";
    if (*state != "checked") return std::nullopt;

    auto checkedAt = exactRevision(member(check, "checkedAtMs"));
    auto headers = exactRevision(member(check, "headersChecked"));
    auto baseline = StrictJson::boolean(member(check, "baseline"));
    if (!checkedAt || !headers || !baseline) return std::nullopt;
    return time.dateTime(*checkedAt) + (*baseline ? " 계정 수신함의 최근 항목 " : " 계정 수신함의 새 항목 ")
        + decimal(*headers) + "건을 확인했습니다.";
}

std::optional<InboxHostCheck> inboxHostCheck(const Json* object, std::string_view host, bool manual,
                                             const ReceiverTimeFormat& time)
{
    const Json* container = StrictJson::object(member(object, manual ? "hostChecks" : "inboxHostCheck"));
    const Json* entry = StrictJson::object(member(container, host));
    if (!entry) return std::nullopt;

    auto state = text(member(entry, "state"));
    // Comparing the optional itself is deliberate: an absent state equals neither text and so ends
    // in the unusable result below.
    if (state == "checking") {
        return InboxHostCheck{.summary = "정기 확인 중",
                              .delivery = std::nullopt,
                              .detail = "서버 구독과 원 채팅의 수신 경로를 확인하고 있습니다."};
    }
    if (state != "checked") return unusable();

    auto checkedAt = exactRevision(member(entry, "checkedAtMs"));
    auto registered = exactRevision(member(entry, "registered"));
    auto subscribed = exactRevision(member(entry, "subscribed"));
    auto subscriptionUnknown = exactRevision(member(entry, "subscriptionUnknown"));
    auto routes = exactRevision(member(entry, "routes"));
    if (!checkedAt || !registered || !subscribed || !subscriptionUnknown || !routes) return unusable();
    const std::int64_t r = *registered, s = *subscribed, u = *subscriptionUnknown, t = *routes;
    // Holds the order routes <= subscribed <= registered, and subscribed plus unknown within
    // registered. Registered 5, subscribed 3 and unknown 3 fail because 2 < 3. The later steps
    // rely on these bounds.
    if (r < s || r - s < u || s < t) return unusable();
    // Read after the required counts because its absence does not reject the entry: only the
    // routes text becomes "미확인" and no confirmed targets are set.
    auto routeUnknown = exactRevision(member(entry, "routeUnknown"));

    InboxHostCheck result;
    result.summary = r > 0 ? "정기 확인 · 구독 " + decimal(s) + "/" + decimal(r) + " · 원 채팅 경로 " + decimal(t)
                                 + "/" + decimal(r)
                           : "정기 확인 · 대상 채팅 없음";

    auto& statistics = result.statistics;
    statistics.checkedAt = *checkedAt;
    // Set only when each registered chat has both subscription and route and nothing is unknown.
    // An absent routeUnknown does not equal 0, so it blocks this too.
    if (r >= 1 && s == r && t == r && u == 0 && routeUnknown == 0) statistics.confirmedTargets = r;
    statistics.subscriptions = coverage(s, u, r);
    statistics.routes = coverage(t, routeUnknown, r);

    if (r >= 1) {
        auto journals = exactRevision(member(entry, "journals"));
        auto accepted = exactRevision(member(entry, "accepted"));
        auto pendingRead = exactRevision(member(entry, "pendingRead"));
        auto read = exactRevision(member(entry, "read"));
        // The delivery figures are shown together or not at all, and only if at least one and at
        // most all registered chats have a journal. Otherwise the three statistics texts keep
        // "미확인".
        if (journals && *journals >= 1 && *journals <= r && accepted && pendingRead && read) {
            result.delivery = "전달 접수 " + decimal(*accepted) + " · 읽기 대기 " + decimal(*pendingRead)
                + " · 원문 읽음 " + decimal(*read);
            statistics.accepted = decimal(*accepted);
            statistics.pendingRead = decimal(*pendingRead);
            statistics.read = decimal(*read);
            // Journals for 2 of 5 chats mean the figures cover just those 2, so the scope is
            // stated; full coverage needs no such remark.
            if (*journals < r)
                statistics.journalScope = "수신 기록이 확인된 채팅 " + decimal(*journals) + "/" + decimal(r) + "개 기준";
        } else {
            result.delivery = "전달·원문 읽기 이력 미확인";
        }
    }

    // With no registered chats the delivery is absent and its part is skipped, but the closing
    // part on the last read is still added.
    result.detail = time.dateTime(*checkedAt) + " · " + result.summary;
    if (u > 0) result.detail += " · 구독 확인 불가 " + decimal(u) + "건";
    if (result.delivery) result.detail += " · " + *result.delivery;
    if (auto lastRead = exactRevision(member(entry, "lastReadAtMs")))
        result.detail += " · 마지막 원문 읽음 " + time.dateTime(*lastRead);
    else
        result.detail += " · 확인된 원문 읽기 시각 없음";
    return result;
}

} // namespace ReceiverManagedPresentation

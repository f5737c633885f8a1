#include "receiver/vocabulary/ReceiverChatConnections.h"

#include "receiver/vocabulary/ReceiverDateText.h"

#include "common/StrictJson.h"
#include "common/TextRules.h"

#include <array>
#include <cmath>
#include <limits>
#include <utility>

namespace ReceiverConnectionWizard {

namespace {

using Json = nlohmann::json;
using Attention = ChatConnections::Attention;
using Reason = Attention::Reason;
using Detail = Attention::Detail;

constexpr std::array<std::pair<Reason, std::string_view>, 3> reasonNames{{
    {Reason::wakeFailed, "wake_failed"},
    {Reason::deliveryHeld, "delivery_held"},
    {Reason::hostHeld, "host_held"},
}};

constexpr std::array<std::pair<Detail, std::string_view>, Attention::detailCount> detailNames{{
    {Detail::unreadAfterRetry, "unread_after_retry"},
    {Detail::queueFull, "queue_full"},
    {Detail::deliveryUncertain, "delivery_uncertain"},
    {Detail::deliveryRetrying, "delivery_retrying"},
    {Detail::staleUnread, "stale_unread"},
    {Detail::backlogOverflow, "backlog_overflow"},
    {Detail::backgroundLimit, "background_limit"},
    {Detail::backgroundFailed, "background_failed"},
    {Detail::threadCwdUnknown, "thread_cwd_unknown"},
    {Detail::wakeUnsupported, "wake_unsupported"},
    {Detail::wakeUnconfirmed, "wake_unconfirmed"},
    {Detail::journalRecovered, "journal_recovered"},
    {Detail::wakeHostVersion, "wake_host_version"},
    {Detail::wakeHostClosed, "wake_host_closed"},
}};

constexpr std::string_view noActionInbox = "따로 할 일은 없습니다 · 원문은 모브라 수신함에 있습니다";
constexpr std::string_view checkOriginal = "모브라에서 원문을 확인해 주세요";
constexpr std::string_view openToCheck = "채팅을 열어 확인해 주세요";
constexpr std::string_view openChat = "채팅을 열어 주세요";

std::string_view detailLabel(Detail detail)
{
    switch (detail) {
    case Detail::unreadAfterRetry: return "여러 번 깨워도 읽지 않음";
    case Detail::queueFull: return "대기열이 가득 차 보류됨";
    case Detail::deliveryUncertain: return "전달을 확인하지 못함";
    case Detail::deliveryRetrying: return "전달을 다시 시도하는 중";
    case Detail::staleUnread: return "하루 넘게 읽지 않아 닫힘";
    case Detail::backlogOverflow: return "밀린 메시지가 많아 넘겨짐";
    case Detail::backgroundLimit: return "백그라운드 이어가기 한도에 걸림";
    case Detail::backgroundFailed: return "백그라운드로 이어가지 못함";
    case Detail::threadCwdUnknown: return "채팅의 작업 폴더를 찾지 못함";
    case Detail::wakeUnsupported: return "이 Codex 판은 깨우기를 지원하지 않음";
    case Detail::wakeUnconfirmed: return "깨워도 채팅이 읽지 않음";
    case Detail::journalRecovered: return "전달 기록이 깨져 복구함";
    case Detail::wakeHostVersion: return "ChatGPT 앱 판이 확인되지 않아 깨우지 못함";
    case Detail::wakeHostClosed: return "ChatGPT 앱이 꺼져 있어 깨우지 못함";
    }
    return "";
}

std::string_view detailAction(Detail detail)
{
    switch (detail) {
    case Detail::unreadAfterRetry: return "채팅을 열거나 다시 깨우기를 눌러 주세요";
    case Detail::queueFull: return noActionInbox;
    case Detail::deliveryUncertain: return noActionInbox;
    case Detail::deliveryRetrying: return "따로 할 일은 없습니다 · 자동으로 계속 다시 넣습니다";
    case Detail::staleUnread: return checkOriginal;
    case Detail::backlogOverflow: return checkOriginal;
    case Detail::backgroundLimit: return "잠시 뒤 다시 깨우거나 채팅을 열어 주세요";
    case Detail::backgroundFailed: return openToCheck;
    case Detail::threadCwdUnknown: return openChat;
    case Detail::wakeUnsupported: return openChat;
    case Detail::wakeUnconfirmed: return "Codex 앱에서 그 채팅을 열어 주세요";
    case Detail::journalRecovered: return checkOriginal;
    case Detail::wakeHostVersion: return "채팅을 열어 주세요 · 확인된 판이 담긴 모브라 업데이트를 기다려 주세요";
    case Detail::wakeHostClosed: return "ChatGPT 앱을 열어 두세요";
    }
    return "";
}

// The text rule with a required value: absent and null fail alike.
std::optional<std::string> requiredText(const Json* value, std::size_t max)
{
    return ChatConnections::text(value, max);
}

// "accountName" and "title": absent or null is none, anything else must pass.
bool optionalStrictText(const Json* value, std::size_t max, std::optional<std::string>& out)
{
    if (!value || value->is_null()) {
        out.reset();
        return true;
    }
    out = ChatConnections::text(value, max);
    return out.has_value();
}

std::optional<ChatConnections::Responsibility> readResponsibility(const Json& value)
{
    if (!value.is_object()) return std::nullopt;
    auto channelName = requiredText(StrictJson::member(value, "channelName"), ChatConnections::TextLimit::channelName);
    auto role = requiredText(StrictJson::member(value, "role"), ChatConnections::TextLimit::role);
    auto description = requiredText(StrictJson::member(value, "description"), ChatConnections::TextLimit::description);
    auto acceptsRequests = StrictJson::boolean(StrictJson::member(value, "acceptsRequests"));
    if (!channelName || !role || !description || !acceptsRequests) return std::nullopt;
    return ChatConnections::Responsibility{std::move(*channelName), std::move(*role),
                                           std::move(*description), *acceptsRequests};
}

std::optional<ChatConnections::Connection> readConnection(const Json& value, std::int64_t index, double asOf)
{
    if (!value.is_object() || value.empty()) return std::nullopt;

    const Json* hostValue = StrictJson::member(value, "host");
    if (!hostValue || !hostValue->is_string()) return std::nullopt;
    auto host = hostFromRawValue(hostValue->get_ref<const std::string&>());
    if (!host) return std::nullopt;

    auto receiving = StrictJson::boolean(StrictJson::member(value, "receiving"));
    if (!receiving) return std::nullopt;

    const auto* responsibilityList =
        StrictJson::list(StrictJson::member(value, "responsibilities"), ChatConnections::maxResponsibilities);
    if (!responsibilityList) return std::nullopt;
    std::vector<ChatConnections::Responsibility> responsibilities;
    responsibilities.reserve(responsibilityList->size());
    for (const Json& element : *responsibilityList) {
        auto responsibility = readResponsibility(element);
        if (!responsibility) return std::nullopt;
        responsibilities.push_back(std::move(*responsibility));
    }

    ChatConnections::Connection connection;
    connection.id = index;
    connection.host = *host;
    connection.receiving = *receiving;
    connection.responsibilities = std::move(responsibilities);
    if (!optionalStrictText(StrictJson::member(value, "accountName"), ChatConnections::TextLimit::accountName, connection.accountName))
        return std::nullopt;
    if (!optionalStrictText(StrictJson::member(value, "title"), ChatConnections::TextLimit::title, connection.title))
        return std::nullopt;

    connection.routeCheck = ChatConnections::RouteCheck::read(StrictJson::member(value, "routeCheck"), asOf);
    connection.originalRead =
        ChatConnections::OriginalRead::read(StrictJson::member(value, "lastOriginalReadAtMs"), asOf);
    connection.chatKey = ChatConnections::text(StrictJson::member(value, "chatKey"), ChatConnections::TextLimit::chatKey);
    connection.lastWoken =
        ChatConnections::OriginalRead::read(StrictJson::member(value, "lastWokenAtMs"), asOf).time();
    connection.lastReplied =
        ChatConnections::OriginalRead::read(StrictJson::member(value, "lastRepliedAtMs"), asOf).time();
    connection.roundTripConfirmed = exactBool(StrictJson::member(value, "roundTripConfirmed"));
    connection.attention = Attention::read(StrictJson::member(value, "attention"), asOf);
    connection.inbox = ChatConnections::inbox(StrictJson::member(value, "inbox"));
    return connection;
}

} // namespace

std::string_view rawValue(Reason reason)
{
    for (const auto& [candidate, name] : reasonNames) {
        if (candidate == reason) return name;
    }
    return "";
}

std::optional<Reason> attentionReasonFromRawValue(std::string_view raw)
{
    for (const auto& [reason, name] : reasonNames) {
        if (name == raw) return reason;
    }
    return std::nullopt;
}

std::string_view label(Reason reason)
{
    switch (reason) {
    case Reason::wakeFailed: return "채팅을 깨우지 못함";
    case Reason::deliveryHeld: return "전달을 확인하지 못함";
    case Reason::hostHeld: return "세션이 차례를 받지 않음";
    }
    return "";
}

std::string_view action(Reason reason)
{
    switch (reason) {
    case Reason::wakeFailed: return openToCheck;
    case Reason::deliveryHeld: return noActionInbox;
    case Reason::hostHeld: return openToCheck;
    }
    return "";
}

std::string_view rawValue(Detail detail)
{
    for (const auto& [candidate, name] : detailNames) {
        if (candidate == detail) return name;
    }
    return "";
}

std::optional<Detail> attentionDetailFromRawValue(std::string_view raw)
{
    for (const auto& [detail, name] : detailNames) {
        if (name == raw) return detail;
    }
    return std::nullopt;
}

ChatConnections::OriginalRead ChatConnections::OriginalRead::read(const Json* value, double asOf)
{
    if (!value) return unobserved();
    if (value->is_null()) return noRecord();
    auto ms = StrictJson::integral(value);
    if (!ms || *ms <= 0 || static_cast<double>(*ms) > asOf) return unobserved();
    return recorded(*ms);
}

std::string ChatConnections::OriginalRead::label() const
{
    switch (kind_) {
    case Kind::recorded: return ReceiverDateText::abbreviatedDateTime(atMs_);
    case Kind::unobserved: return "미확인";
    case Kind::noRecord: return "기록 없음";
    }
    return "미확인";
}

std::optional<ChatConnections::RouteCheck> ChatConnections::RouteCheck::read(const Json* value, double asOf)
{
    if (!StrictJson::object(value)) return std::nullopt;
    const Json* state = StrictJson::member(value, "state");
    if (!state || !state->is_string()) return std::nullopt;
    const auto& name = state->get_ref<const std::string&>();
    std::string label;
    if (name == "ready")
        label = "수신 가능";
    else if (name == "stopped")
        label = "구독 중지";
    else if (name == "unconfirmed")
        label = "미확인";
    else
        return std::nullopt;
    auto time = OriginalRead::read(StrictJson::member(value, "checkedAtMs"), asOf).time();
    if (!time) return std::nullopt;
    return RouteCheck{std::move(label), *time, name == "ready"};
}

std::optional<Attention> Attention::read(const Json* value, double asOf)
{
    if (!StrictJson::object(value)) return std::nullopt;
    auto count = StrictJson::integral(StrictJson::member(value, "count"), 1, maxCount);
    if (!count) return std::nullopt;
    const Json* reasonValue = StrictJson::member(value, "reason");
    if (!reasonValue || !reasonValue->is_string()) return std::nullopt;
    auto reason = attentionReasonFromRawValue(reasonValue->get_ref<const std::string&>());
    if (!reason) return std::nullopt;

    Attention attention{*count, *reason, std::nullopt};
    const Json* detailValue = StrictJson::member(value, "detail");
    if (detailValue && detailValue->is_string())
        attention.detail = attentionDetailFromRawValue(detailValue->get_ref<const std::string&>());
    if (attention.detail == Detail::deliveryRetrying)
        attention.retries = StrictJson::integral(StrictJson::member(value, "retries"), 0, maxRetries);
    attention.since = OriginalRead::read(StrictJson::member(value, "sinceMs"), asOf).time();
    return attention;
}

std::string Attention::label() const
{
    if (!detail) return std::string(ReceiverConnectionWizard::label(reason));
    std::string text(detailLabel(*detail));
    if (*detail == Detail::deliveryRetrying && retries)
        text += "(" + std::to_string(*retries) + "회)";
    return text;
}

std::string Attention::action() const
{
    if (!detail) return std::string(ReceiverConnectionWizard::action(reason));
    return std::string(detailAction(*detail));
}

std::optional<std::string> ChatConnections::Connection::invocation(const Responsibility& responsibility) const
{
    if (!receiving || !responsibility.acceptsRequests || !accountName) return std::nullopt;
    return "\u201C" + responsibility.channelName + "\u201D 채널에서 \u201C" + *accountName + "\u201D에게 \u201C" +
           responsibility.role + "\u201D에 관해 물어봐 줘.";
}

std::vector<std::string> ChatConnections::Connection::invocations() const
{
    std::vector<std::string> sentences;
    for (const Responsibility& responsibility : responsibilities) {
        if (auto sentence = invocation(responsibility)) sentences.push_back(std::move(*sentence));
    }
    return sentences;
}

std::optional<std::int64_t> ChatConnections::Connection::lastReceipt() const
{
    auto read = originalRead.time();
    if (!read) return lastReplied;
    if (lastReplied && *lastReplied > *read) return lastReplied;
    return read;
}

std::optional<std::string> ChatConnections::text(const Json* value, std::size_t max)
{
    if (!value || !value->is_string()) return std::nullopt;
    const auto& text = value->get_ref<const std::string&>();
    if (!validText(text, max)) return std::nullopt;
    return text;
}

std::optional<ChatConnections::Inbox> ChatConnections::inbox(const Json* value)
{
    if (!StrictJson::object(value)) return std::nullopt;
    auto id = text(StrictJson::member(value, "id"), TextLimit::inboxId);
    auto name = text(StrictJson::member(value, "name"), TextLimit::inboxName);
    if (!id || !name) return std::nullopt;
    // The leading "#" must be a character of its own, not the base of a combined one.
    if (name->size() < 2 || (*name)[0] != '#' || (*name)[1] == '#') return std::nullopt;
    auto whole = TextRules::graphemeCount(*name);
    auto rest = TextRules::graphemeCount(std::string_view(*name).substr(1));
    if (!whole || !rest || *rest + 1 != *whole) return std::nullopt;
    return Inbox{std::move(*id), std::move(*name), text(StrictJson::member(value, "label"), TextLimit::inboxLabel)};
}

ChatConnections ChatConnections::read(const Json* value)
{
    if (!value || !value->is_object() || value->empty()) return unavailable();

    const Json* scope = StrictJson::member(value, "scope");
    const Json* state = StrictJson::member(value, "state");
    if (!scope || !scope->is_string() || scope->get_ref<const std::string&>() != "currentDevice")
        return unavailable();
    if (!state || !state->is_string() || state->get_ref<const std::string&>() != "available")
        return unavailable();

    auto observed = StrictJson::integral(StrictJson::member(value, "observedAtMs"), 1, StrictJson::maxSafeInteger);
    if (!observed) return unavailable();
    const double asOf = static_cast<double>(*observed);

    const auto* list = StrictJson::list(StrictJson::member(value, "connections"), maxConnections);
    if (!list) return unavailable();
    for (const Json& element : *list) {
        if (!element.is_object()) return unavailable();
    }

    std::int64_t offline = 0;
    if (const Json* offlineValue = StrictJson::member(value, "offlineClaude")) {
        auto count = StrictJson::integral(offlineValue, 0, maxOfflineClaude);
        if (!count) return unavailable();
        offline = *count;
    }

    ChatConnections result;
    result.connections.reserve(list->size());
    std::int64_t index = 0;
    for (const Json& element : *list) {
        auto connection = readConnection(element, index, asOf);
        if (!connection) return unavailable();
        result.connections.push_back(std::move(*connection));
        ++index;
    }
    result.available = true;
    result.observedAtMs = asOf;
    result.offlineClaude = offline;
    return result;
}

bool ChatConnections::fresh(std::int64_t nowMs) const
{
    if (!available) return false;
    const double age = static_cast<double>(nowMs) - observedAtMs;
    // A NaN age fails both comparisons.
    return age >= -1000 && age <= 5000;
}

} // namespace ReceiverConnectionWizard

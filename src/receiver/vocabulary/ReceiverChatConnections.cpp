/*
 * Turns the chat connection record into typed values and into the Korean texts shown for them. The
 * static read functions wrap a JSON pointer in a small non-owning adapter and pass it to the
 * shared reading functions, which hold the record's rules. Two tables translate attention reasons
 * and details to and from their names in the record. The remaining methods derive labels, request
 * sentences, the last receipt and freshness from values already read, without touching the JSON
 * again.
 */
#include "receiver/vocabulary/ReceiverChatConnections.h"

#include "receiver/vocabulary/ReceiverChatConnectionsReading.h"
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

// The table is searched in both directions, so each reason and each name may appear only once. The
// names are the record's spelling; changing one stops records that use it from being recognised.
constexpr std::array<std::pair<Reason, std::string_view>, 3> reasonNames{{
    {Reason::wakeFailed, "wake_failed"},
    {Reason::deliveryHeld, "delivery_held"},
    {Reason::hostHeld, "host_held"},
}};

// Needs one row for each detail. A missing row would still compile: it would be filled with the
// first enumerator and an empty name, and an empty raw text would then read as unreadAfterRetry.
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

// The switch has no default, so a compiler that warns about unhandled enumerators points out a new
// detail that has no text. The empty return is reached only by a value outside the enumeration.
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

// Goes with detailLabel: that text says what happened, this one what the person can do about it. A
// new detail needs a case in both, or it shows an empty text.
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

// The built tree, as the record's reading asks it.
class TreeValue final {
public:
    // Holds a bare pointer into the tree and owns nothing, so the JSON value must outlive this
    // object, the members taken from it and the string views it returns.
    explicit TreeValue(const Json* value) : value_(value) {}

    // False means there is no value at all, which differs from a JSON null. Test it before isNull,
    // isObject, emptyObject or string, since these dereference the pointer.
    explicit operator bool() const { return value_ != nullptr; }
    bool isNull() const { return value_->is_null(); }
    bool isObject() const { return value_->is_object(); }
    bool emptyObject() const { return value_->is_object() && value_->empty(); }
    TreeValue member(std::string_view key) const { return TreeValue(StrictJson::member(value_, key)); }
    // The view points at the text inside the tree, so nothing is copied. A value of another type
    // gives none and is not converted.
    std::optional<std::string_view> string() const
    {
        if (!value_->is_string()) return std::nullopt;
        return std::string_view(value_->get_ref<const std::string&>());
    }
    std::optional<bool> boolean() const { return StrictJson::boolean(value_); }
    std::optional<std::int64_t> integral() const { return StrictJson::integral(value_); }
    // Appends one adapter per element, each pointing into the array. When no array is obtained
    // under `max`, the result is false and `items` stays untouched.
    bool list(std::size_t max, std::vector<TreeValue>& items) const
    {
        const auto* array = StrictJson::list(value_, max);
        if (array == nullptr) return false;
        items.reserve(array->size());
        for (const Json& item : *array) items.emplace_back(&item);
        return true;
    }

private:
    const Json* value_;
};

} // namespace

// The name comes back as a view of a literal, so it stays valid for the whole run. A reason
// without a row gives an empty view.
std::string_view rawValue(Reason reason)
{
    for (const auto& [candidate, name] : reasonNames) {
        if (candidate == reason) return name;
    }
    return "";
}

// Names must match exactly, including case. An unknown name gives none, so the caller decides what
// it means and no reason is assumed.
std::optional<Reason> attentionReasonFromRawValue(std::string_view raw)
{
    for (const auto& [reason, name] : reasonNames) {
        if (name == raw) return reason;
    }
    return std::nullopt;
}

// The general text for a reason, used by Attention::label when no detail is known.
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

// The counterpart of rawValue for details: a name without a row reads as none.
std::optional<Detail> attentionDetailFromRawValue(std::string_view raw)
{
    for (const auto& [detail, name] : detailNames) {
        if (name == raw) return detail;
    }
    return std::nullopt;
}

// A null pointer stands for a member that is absent, while a pointer to a JSON null stands for one
// that is present but null. The adapter keeps the two apart because they lead to different kinds.
ChatConnections::OriginalRead ChatConnections::OriginalRead::read(const Json* value, double asOf)
{
    return Reading::originalRead(TreeValue(value), asOf);
}

// Only a recorded read has a meaningful time; the other kinds hold 0, which must not be formatted
// as a date.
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
    return Reading::routeCheck(TreeValue(value), asOf);
}

std::optional<Attention> Attention::read(const Json* value, double asOf)
{
    return Reading::attention(TreeValue(value), asOf);
}

std::string Attention::label() const
{
    // The qualified name is needed because this member function hides the free function of the
    // same name.
    if (!detail) return std::string(ReceiverConnectionWizard::label(reason));
    std::string text(detailLabel(*detail));
    // The retry count is shown only for deliveryRetrying: with 3 retries the text ends in "(3회)".
    // For other details a stored count is left out.
    if (*detail == Detail::deliveryRetrying && retries)
        text += "(" + std::to_string(*retries) + "회)";
    return text;
}

// Follows the same precedence as label(), so both texts describe the same cause: the detail when
// there is one, otherwise the reason.
std::string Attention::action() const
{
    if (!detail) return std::string(ReceiverConnectionWizard::action(reason));
    return std::string(detailAction(*detail));
}

std::optional<std::string> ChatConnections::Connection::invocation(const Responsibility& responsibility) const
{
    // All three conditions must hold. The account name is tested here because it is dereferenced
    // in the sentence below.
    if (!receiving || !responsibility.acceptsRequests || !accountName) return std::nullopt;
    return "\u201C" + responsibility.channelName + "\u201D 채널에서 \u201C" + *accountName + "\u201D에게 \u201C" +
           responsibility.role + "\u201D에 관해 물어봐 줘.";
}

// Sentences keep the order of the responsibilities, but those without one are skipped, so
// positions need not match: if the second of three takes no requests, the result has two entries
// and its second belongs to the third.
std::vector<std::string> ChatConnections::Connection::invocations() const
{
    std::vector<std::string> sentences;
    for (const Responsibility& responsibility : responsibilities) {
        if (auto sentence = invocation(responsibility)) sentences.push_back(std::move(*sentence));
    }
    return sentences;
}

// With a read at 100 and a reply at 200 the result is 200. If only one of them is known, that one
// is returned; if neither is, the result is none.
std::optional<std::int64_t> ChatConnections::Connection::lastReceipt() const
{
    auto read = originalRead.time();
    if (!read) return lastReplied;
    if (lastReplied && *lastReplied > *read) return lastReplied;
    return read;
}

std::optional<std::string> ChatConnections::text(const Json* value, std::size_t max)
{
    return Reading::text(TreeValue(value), max);
}

std::optional<ChatConnections::Inbox> ChatConnections::inbox(const Json* value)
{
    return Reading::inbox(TreeValue(value));
}

// A null pointer is allowed here and reaches the reader as an absent record.
ChatConnections ChatConnections::read(const Json* value)
{
    return Reading::record(TreeValue(value));
}

// Both limits are inclusive. For a record observed at 10000, a `nowMs` from 9000 to 15000 counts
// as fresh and 15001 does not. The allowance below zero tolerates a record stamped slightly ahead
// of the caller's clock.
bool ChatConnections::fresh(std::int64_t nowMs) const
{
    if (!available) return false;
    const double age = static_cast<double>(nowMs) - observedAtMs;
    // A NaN age fails both comparisons.
    return age >= -1000 && age <= 5000;
}

} // namespace ReceiverConnectionWizard

/*
 * Builds a ChatConnections from the outside in: record checks the envelope, connection reads each
 * list element, and smaller readers handle the objects nested in it. The typed helpers fold
 * absence and a wrong type into nullopt, and the caller decides what that means. A required field
 * that fails makes the whole record unavailable, while a failing optional one only loses itself.
 * The observation time is read before the connections because it is the upper limit for the other
 * times in the record.
 */
#pragma once

// The reading of a "chatConnections" record, written once over any value type
// that answers the strict reader's questions (present, null, object, member,
// text, Boolean, integral number, bounded list), so that a record read from a
// built tree and one read where it lies in the parsed text come out alike.
// Only the vocabulary's own sources include it.

#include "receiver/vocabulary/ReceiverChatConnections.h"

#include "common/StrictJson.h"
#include "common/TextRules.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ReceiverConnectionWizard::Reading {

using Attention = ChatConnections::Attention;

// A text by the record's rule; absent, null and any other value fail alike.
template <typename V>
std::optional<std::string> text(const V& value, std::size_t max)
{
    // Presence is tested before the question is put, because a value type such as ParsedValue
    // dereferences its content when asked for a string.
    if (!value) return std::nullopt;
    const auto text = value.string();
    if (!text || !ChatConnections::validText(*text, max)) return std::nullopt;
    // The view does not own its characters, so the record takes a copy that can outlive the source
    // text.
    return std::string(*text);
}

// Both bounds are inclusive, and a number outside them is refused rather than clamped: with a
// range from 1, a 0 gives nullopt.
template <typename V>
std::optional<std::int64_t> integral(const V& value, std::int64_t min, std::int64_t max)
{
    if (!value) return std::nullopt;
    const auto number = value.integral();
    if (!number || *number < min || *number > max) return std::nullopt;
    return number;
}

// Keeps a false that was sent apart from no Boolean at all, which responsibility and connection
// rely on for their required flags.
template <typename V>
std::optional<bool> boolean(const V& value)
{
    return value ? value.boolean() : std::nullopt;
}

template <typename V>
bool isObject(const V& value)
{
    return value && value.isObject();
}

template <typename V>
std::optional<std::string_view> string(const V& value)
{
    return value ? value.string() : std::nullopt;
}

// "accountName" and "title": absent or null is none, anything else must pass.
template <typename V>
bool optionalStrictText(const V& value, std::size_t max, std::optional<std::string>& out)
{
    if (!value || value.isNull()) {
        out.reset();
        return true;
    }
    // The return value says whether the field is acceptable, not whether it is present. A text
    // that breaks the rule leaves out empty and returns false, and connection then fails as a
    // whole.
    out = text(value, max);
    return out.has_value();
}

// Separates three answers: an explicit null is noRecord, a usable time is recorded, and anything
// absent or malformed is unobserved. Callers that only want the time call time() on the result.
template <typename V>
ChatConnections::OriginalRead originalRead(const V& value, double asOf)
{
    using OriginalRead = ChatConnections::OriginalRead;
    if (!value) return OriginalRead::unobserved();
    if (value.isNull()) return OriginalRead::noRecord();
    auto ms = value.integral();
    // A time must be positive and no later than the observation itself. With asOf at 1000, a value
    // of 1000 is recorded, while 0 and 1001 are unobserved.
    if (!ms || *ms <= 0 || static_cast<double>(*ms) > asOf) return OriginalRead::unobserved();
    return OriginalRead::recorded(*ms);
}

// Needs a known state and a usable time; without either, the connection is kept and only its route
// check is missing.
template <typename V>
std::optional<ChatConnections::RouteCheck> routeCheck(const V& value, double asOf)
{
    if (!isObject(value)) return std::nullopt;
    const auto name = string(value.member("state"));
    if (!name) return std::nullopt;
    std::string label;
    if (*name == "ready")
        label = "수신 가능";
    else if (*name == "stopped")
        label = "구독 중지";
    else if (*name == "unconfirmed")
        label = "미확인";
    else
        return std::nullopt;
    // A check whose time() is empty is dropped whole, even when its state was recognised.
    auto time = originalRead(value.member("checkedAtMs"), asOf).time();
    if (!time) return std::nullopt;
    return ChatConnections::RouteCheck{std::move(label), *time, *name == "ready"};
}

// Count and reason are required. Detail, retries and since are extras whose absence leaves the
// rest of the attention standing.
template <typename V>
std::optional<Attention> attention(const V& value, double asOf)
{
    if (!isObject(value)) return std::nullopt;
    auto count = integral(value.member("count"), 1, Attention::maxCount);
    if (!count) return std::nullopt;
    const auto reasonName = string(value.member("reason"));
    if (!reasonName) return std::nullopt;
    auto reason = attentionReasonFromRawValue(*reasonName);
    if (!reason) return std::nullopt;

    Attention read{*count, *reason, std::nullopt};
    if (const auto detailName = string(value.member("detail"))) read.detail = attentionDetailFromRawValue(*detailName);
    // Retries are looked at for this one detail only; with any other detail a number sent under
    // that key is ignored.
    if (read.detail == Attention::Detail::deliveryRetrying)
        read.retries = integral(value.member("retries"), 0, Attention::maxRetries);
    read.since = originalRead(value.member("sinceMs"), asOf).time();
    return read;
}

// Id and name are required, the label is not. A name that fails drops the inbox but not the
// connection that holds it.
template <typename V>
std::optional<ChatConnections::Inbox> inbox(const V& value)
{
    using Limit = ChatConnections::TextLimit;
    if (!isObject(value)) return std::nullopt;
    auto id = text(value.member("id"), Limit::inboxId);
    auto name = text(value.member("name"), Limit::inboxName);
    if (!id || !name) return std::nullopt;
    // The leading "#" must be a character of its own, not the base of a combined one.
    if (name->size() < 2 || (*name)[0] != '#' || (*name)[1] == '#') return std::nullopt;
    // Counts characters as a reader sees them, with and without the first byte. "#ab" gives 3 and
    // 2, and 2 + 1 matches. A "#" followed by a combining accent gives 1 and 1, and 1 + 1 does not
    // match, so the name is refused. A count that cannot be made refuses it too.
    auto whole = TextRules::graphemeCount(*name);
    auto rest = TextRules::graphemeCount(std::string_view(*name).substr(1));
    if (!whole || !rest || *rest + 1 != *whole) return std::nullopt;
    return ChatConnections::Inbox{std::move(*id), std::move(*name), text(value.member("label"), Limit::inboxLabel)};
}

template <typename V>
std::optional<ChatConnections::Responsibility> responsibility(const V& value)
{
    using Limit = ChatConnections::TextLimit;
    if (!isObject(value)) return std::nullopt;
    auto channelName = text(value.member("channelName"), Limit::channelName);
    auto role = text(value.member("role"), Limit::role);
    auto description = text(value.member("description"), Limit::description);
    auto acceptsRequests = boolean(value.member("acceptsRequests"));
    // All four fields must be present. The last test asks whether the flag was read, not whether
    // it is true, so acceptsRequests may be false.
    if (!channelName || !role || !description || !acceptsRequests) return std::nullopt;
    return ChatConnections::Responsibility{std::move(*channelName), std::move(*role), std::move(*description),
                                           *acceptsRequests};
}

// The id is the element's position in the list, so it identifies a connection within one record
// only and can change when the order does. Any nullopt from here makes record discard the whole
// list.
template <typename V>
std::optional<ChatConnections::Connection> connection(const V& value, std::int64_t index, double asOf)
{
    using Limit = ChatConnections::TextLimit;
    if (!isObject(value) || value.emptyObject()) return std::nullopt;

    const auto hostName = string(value.member("host"));
    if (!hostName) return std::nullopt;
    auto host = hostFromRawValue(*hostName);
    if (!host) return std::nullopt;

    auto receiving = boolean(value.member("receiving"));
    if (!receiving) return std::nullopt;

    std::vector<V> responsibilityList;
    // The list is required and bounded: whatever list() refuses ends the connection, while an
    // empty list leaves it without responsibilities.
    if (!value.member("responsibilities").list(ChatConnections::maxResponsibilities, responsibilityList))
        return std::nullopt;
    std::vector<ChatConnections::Responsibility> responsibilities;
    responsibilities.reserve(responsibilityList.size());
    for (const V& element : responsibilityList) {
        auto read = responsibility(element);
        // One unreadable responsibility fails the connection instead of being skipped, so a
        // shortened list is not passed off as the full one.
        if (!read) return std::nullopt;
        responsibilities.push_back(std::move(*read));
    }

    ChatConnections::Connection connection;
    connection.id = index;
    connection.host = *host;
    connection.receiving = *receiving;
    connection.responsibilities = std::move(responsibilities);
    if (!optionalStrictText(value.member("accountName"), Limit::accountName, connection.accountName))
        return std::nullopt;
    if (!optionalStrictText(value.member("title"), Limit::title, connection.title)) return std::nullopt;

    // From here on nothing can fail the connection: a field that does not read stays empty,
    // unobserved or false.
    connection.routeCheck = routeCheck(value.member("routeCheck"), asOf);
    connection.originalRead = originalRead(value.member("lastOriginalReadAtMs"), asOf);
    connection.chatKey = text(value.member("chatKey"), Limit::chatKey);
    connection.lastWoken = originalRead(value.member("lastWokenAtMs"), asOf).time();
    connection.lastReplied = originalRead(value.member("lastRepliedAtMs"), asOf).time();
    // Absent, null and non-Boolean values all count as not confirmed.
    connection.roundTripConfirmed = boolean(value.member("roundTripConfirmed")).value_or(false);
    connection.attention = attention(value.member("attention"), asOf);
    connection.inbox = inbox(value.member("inbox"));
    return connection;
}

// Never fails: anything malformed in a required place reads as unavailable.
template <typename V>
ChatConnections record(const V& value)
{
    if (!isObject(value) || value.emptyObject()) return ChatConnections::unavailable();

    // An empty optional differs from every text, so a missing or non-text scope takes this exit as
    // well; the state below works the same way.
    if (string(value.member("scope")) != "currentDevice") return ChatConnections::unavailable();
    if (string(value.member("state")) != "available") return ChatConnections::unavailable();

    // Must be at least 1 because it becomes asOf, the limit originalRead holds each time against.
    auto observed = integral(value.member("observedAtMs"), 1, StrictJson::maxSafeInteger);
    if (!observed) return ChatConnections::unavailable();
    const double asOf = static_cast<double>(*observed);

    std::vector<V> list;
    if (!value.member("connections").list(ChatConnections::maxConnections, list)) return ChatConnections::unavailable();
    // Refuses a list with a non-object element before any connection is built.
    for (const V& element : list) {
        if (!isObject(element)) return ChatConnections::unavailable();
    }

    std::int64_t offline = 0;
    // An absent count means zero, but one that is present must be an integral number in range, or
    // the record is unavailable.
    if (const V offlineValue = value.member("offlineClaude")) {
        auto count = integral(offlineValue, 0, ChatConnections::maxOfflineClaude);
        if (!count) return ChatConnections::unavailable();
        offline = *count;
    }

    ChatConnections result;
    result.connections.reserve(list.size());
    std::int64_t index = 0;
    for (const V& element : list) {
        auto read = connection(element, index, asOf);
        // One bad connection discards those already read, so a result marked available holds every
        // element of the list in order.
        if (!read) return ChatConnections::unavailable();
        result.connections.push_back(std::move(*read));
        ++index;
    }
    result.available = true;
    result.observedAtMs = asOf;
    result.offlineClaude = offline;
    return result;
}

} // namespace ReceiverConnectionWizard::Reading

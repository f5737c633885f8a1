#pragma once

// The AI chats connected on this Mac, as the receiver service reports them in
// the "chatConnections" object of its status snapshot, and the texts derived
// from them. Plain values and pure functions; times are milliseconds since 1970.

#include "common/TextRules.h"
#include "receiver/vocabulary/ReceiverConnectionWizard.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ReceiverConnectionWizard {

struct ChatConnections {
    using Json = nlohmann::json;

    static constexpr std::size_t maxConnections = 1000;
    static constexpr std::size_t maxResponsibilities = 32;
    static constexpr std::int64_t maxOfflineClaude = 1000;

    // The record's texts and their lengths in user-perceived characters; the
    // connect phrase checks the texts it pastes against the same bounds.
    struct TextLimit {
        static constexpr std::size_t channelName = 200;
        static constexpr std::size_t role = 80;
        static constexpr std::size_t description = 500;
        static constexpr std::size_t accountName = 200;
        static constexpr std::size_t title = 80;
        static constexpr std::size_t chatKey = 256;
        static constexpr std::size_t inboxId = 256;
        static constexpr std::size_t inboxName = 33;
        static constexpr std::size_t inboxLabel = 80;
    };

    struct Responsibility {
        std::string channelName;
        std::string role;
        std::string description;
        bool acceptsRequests = false;

        bool operator==(const Responsibility&) const = default;
    };

    struct RouteCheck {
        std::string label;
        std::int64_t time = 0; // when the route was checked
        bool ready = false;

        // The "routeCheck" object; none unless its state is known and its check
        // time is recorded no later than `asOf` (the record's observedAtMs).
        static std::optional<RouteCheck> read(const Json* value, double asOf);

        bool operator==(const RouteCheck&) const = default;
    };

    class OriginalRead final {
    public:
        enum class Kind : std::uint8_t { recorded, unobserved, noRecord };

        static OriginalRead recorded(std::int64_t atMs) { return OriginalRead(Kind::recorded, atMs); }
        static OriginalRead unobserved() { return OriginalRead(Kind::unobserved, 0); }
        static OriginalRead noRecord() { return OriginalRead(Kind::noRecord, 0); }

        // The time rule shared by every "...AtMs" member: absent is unobserved,
        // null is noRecord, an integral time in (0, asOf] is recorded.
        static OriginalRead read(const Json* value, double asOf);

        Kind kind() const { return kind_; }
        std::optional<std::int64_t> time() const
        {
            return kind_ == Kind::recorded ? std::optional<std::int64_t>(atMs_) : std::nullopt;
        }
        std::string label() const;

        bool operator==(const OriginalRead&) const = default;

    private:
        OriginalRead(Kind kind, std::int64_t atMs) : kind_(kind), atMs_(atMs) {}

        Kind kind_;
        std::int64_t atMs_;
    };

    struct Attention {
        enum class Reason : std::uint8_t { wakeFailed, deliveryHeld, hostHeld };
        enum class Detail : std::uint8_t {
            unreadAfterRetry,
            queueFull,
            deliveryUncertain,
            deliveryRetrying,
            staleUnread,
            backlogOverflow,
            backgroundLimit,
            backgroundFailed,
            threadCwdUnknown,
            wakeUnsupported,
            wakeUnconfirmed,
            journalRecovered,
            wakeHostVersion,
            wakeHostClosed,
        };
        static constexpr std::size_t detailCount = 14;
        static constexpr std::int64_t maxCount = 10000;
        static constexpr std::int64_t maxRetries = 10000000;

        std::int64_t count = 1;
        Reason reason = Reason::wakeFailed;
        std::optional<std::int64_t> since{};
        std::optional<Detail> detail{};
        std::optional<std::int64_t> retries{};

        static std::optional<Attention> read(const Json* value, double asOf);

        std::string label() const;
        std::string action() const;

        bool operator==(const Attention&) const = default;
    };

    struct Inbox {
        std::string id;
        std::string name;
        std::optional<std::string> label{};

        bool operator==(const Inbox&) const = default;
    };

    struct Connection {
        std::int64_t id = 0;
        Host host = Host::codex;
        std::optional<std::string> accountName{};
        std::optional<std::string> title{};
        bool receiving = false;
        std::optional<RouteCheck> routeCheck{};
        OriginalRead originalRead = OriginalRead::unobserved();
        std::vector<Responsibility> responsibilities{};
        std::optional<std::string> chatKey{};
        std::optional<std::int64_t> lastWoken{};
        std::optional<std::int64_t> lastReplied{};
        bool roundTripConfirmed = false;
        std::optional<Attention> attention{};
        std::optional<Inbox> inbox{};

        // The sentence that asks this chat about one of its roles; only for a
        // receiving chat with an account name and a role that takes requests.
        std::optional<std::string> invocation(const Responsibility& responsibility) const;
        std::vector<std::string> invocations() const;
        // The later of the original read and the last reply.
        std::optional<std::int64_t> lastReceipt() const;

        bool operator==(const Connection&) const = default;
    };

    bool available = false;
    double observedAtMs = 0;
    std::vector<Connection> connections{};
    std::int64_t offlineClaude = 0;

    static ChatConnections unavailable() { return {}; }

    bool operator==(const ChatConnections&) const = default;

    // Never fails: anything malformed in a required place reads as unavailable().
    static ChatConnections read(const Json* value);
    static ChatConnections read(const Json& value) { return read(&value); }

    // An available reading at most 5 s old and at most 1 s ahead of `nowMs`.
    bool fresh(std::int64_t nowMs) const;

    // A non-empty, trimmed JSON text of at most `max` user-perceived characters
    // with no control or format characters; never shortened.
    static std::optional<std::string> text(const Json* value, std::size_t max);
    // The same rule for a text already in hand: valid UTF-8 without NUL, too.
    // Inline, so the wizard's connect phrase checks with it without linking the reader.
    static bool validText(std::string_view text, std::size_t max)
    {
        if (text.empty() || !TextRules::validUtf8(text) || TextRules::hasNul(text) || !TextRules::isTrimmed(text) ||
            TextRules::hasControlOrFormat(text))
            return false;
        return TextRules::graphemeCountWithin(text, max);
    }
    static std::optional<Inbox> inbox(const Json* value);
};

std::string_view rawValue(ChatConnections::Attention::Reason reason);
std::optional<ChatConnections::Attention::Reason> attentionReasonFromRawValue(std::string_view raw);
std::string_view label(ChatConnections::Attention::Reason reason);
std::string_view action(ChatConnections::Attention::Reason reason);

std::string_view rawValue(ChatConnections::Attention::Detail detail);
std::optional<ChatConnections::Attention::Detail> attentionDetailFromRawValue(std::string_view raw);

} // namespace ReceiverConnectionWizard

#pragma once

// The automatic-reply policy as the web service holds it and as the receiver
// service keeps its own copy in "account-policies/<digest>.json" under the
// state root, and the rule that decides which value the receiver should have.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

struct ReceiverServerPolicy {
    std::int64_t version = 0;
    std::string account_id;
    bool automatic_replies = false;
    std::int64_t revision = 0;

    static constexpr std::size_t maximumBytes = 32768;

    // All four keys required with their types, other keys ignored.
    static std::optional<ReceiverServerPolicy> decode(std::string_view body);
    bool valid(std::string_view accountId) const;
    // The service's "off" always wins, its "on" once its revision is above 0;
    // at revision 0 the receiver keeps its own value.
    bool effectiveReplies(const struct ReceiverLocalPolicy* local) const;
    nlohmann::json acknowledgement() const;
};

struct ReceiverLocalPolicy {
    std::int64_t version = 0;
    std::string accountId;
    std::string endpoint;
    bool automaticReplies = false;
    bool paused = false;
    std::int64_t revision = 0;

    static constexpr std::string_view folder = "account-policies";
    static constexpr std::size_t maximumBytes = 16384;

    enum class Failure : std::uint8_t { missing, unsafe, decoding };

    // "<sha-256 of [account, endpoint]>.json".
    static std::string fileName(std::string_view account, std::string_view endpoint);
    // The root and its folder exactly 0700, the file exactly 0600, all the
    // user's, no link anywhere, at most 16384 bytes; then the keys and values.
    static std::expected<ReceiverLocalPolicy, Failure> read(const std::string& root, std::string_view account,
                                                            std::string_view endpoint);
    // The rules on the bytes alone.
    static std::expected<ReceiverLocalPolicy, Failure> decode(std::string_view bytes, std::string_view account,
                                                              std::string_view endpoint);
};

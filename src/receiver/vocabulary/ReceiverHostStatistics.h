#pragma once

// One AI host's inbox check as the connected-chats window shows it. The inbox
// host check fills it and decides the texts; the view shows them unchanged.

#include <cstdint>
#include <optional>
#include <string>

namespace ReceiverConnectionWizard {

struct HostStatistics {
    static constexpr const char* unknown = "미확인";

    std::optional<std::int64_t> checkedAt{}; // milliseconds since 1970
    // When set, one summary line for that many chats replaces the connection counters.
    std::optional<std::int64_t> confirmedTargets{};
    std::string subscriptions = unknown;
    std::string routes = unknown;
    std::string accepted = unknown;
    std::string pendingRead = unknown;
    std::string read = unknown;
    std::optional<std::string> journalScope{};
};

} // namespace ReceiverConnectionWizard

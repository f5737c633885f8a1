#pragma once

// The rows one connected-chats window shows, with its paging and expansion.

#include "receiver/vocabulary/ReceiverChatConnections.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ReceiverConnectionListSnapshot {
    using Host = ReceiverConnectionWizard::Host;
    using ChatConnections = ReceiverConnectionWizard::ChatConnections;

    std::optional<Host> host{}; // none for the list of all hosts
    std::optional<std::string> scope{};
    bool available = false;
    double observedAtMs = 0;
    std::vector<ChatConnections::Connection> connections{};
    std::int64_t offlineClaude = 0;
    std::int64_t page = 0;
    std::optional<std::int64_t> expandedID{};
    std::int64_t responsibilityPage = 0;

    static ReceiverConnectionListSnapshot empty(std::optional<Host> host)
    {
        ReceiverConnectionListSnapshot snapshot;
        snapshot.host = host;
        return snapshot;
    }

    // Takes a new record: only a fresh one read under an account scope fills the rows.
    void replace(const ChatConnections& value, const std::optional<std::string>& newScope, std::int64_t nowMs);
    void invalidate();
    void markClaudeUnconfirmed();
    void toggle(std::int64_t id);

    bool operator==(const ReceiverConnectionListSnapshot&) const = default;
};

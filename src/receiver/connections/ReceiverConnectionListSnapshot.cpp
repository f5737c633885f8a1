/*
 * Fills, empties and adjusts the rows of one connected-chats window. Each new record puts paging
 * and expansion back to the start, and a stale record or one without a scope leaves the list empty
 * and unavailable.
 */
#include "receiver/connections/ReceiverConnectionListSnapshot.h"

#include <algorithm>

void ReceiverConnectionListSnapshot::replace(const ChatConnections& value, const std::optional<std::string>& newScope,
                                             std::int64_t nowMs)
{
    scope = newScope;
    page = 0;
    expandedID.reset();
    responsibilityPage = 0;
    connections.clear();
    available = scope.has_value() && value.fresh(nowMs);
    if (!available) {
        observedAtMs = 0;
        offlineClaude = 0;
        return;
    }
    observedAtMs = value.observedAtMs;
    // A codex list has no waiting Claude chats to report, so the count stays 0 there.
    offlineClaude = host == Host::codex ? 0 : value.offlineClaude;
    for (const auto& connection : value.connections) {
        if (!host || connection.host == *host) connections.push_back(connection);
    }
}

void ReceiverConnectionListSnapshot::invalidate()
{
    *this = empty(host);
}

void ReceiverConnectionListSnapshot::markClaudeUnconfirmed()
{
    for (auto& connection : connections) {
        if (connection.host == Host::claude) connection.receiving = false;
    }
}

void ReceiverConnectionListSnapshot::toggle(std::int64_t id)
{
    const bool exists = std::any_of(connections.begin(), connections.end(),
                                    [id](const auto& connection) { return connection.id == id; });
    if (!exists) return;
    // Toggling the open row closes it: with 7 open, 7 gives none and 9 opens 9.
    expandedID = expandedID == id ? std::nullopt : std::optional<std::int64_t>(id);
    responsibilityPage = 0;
}

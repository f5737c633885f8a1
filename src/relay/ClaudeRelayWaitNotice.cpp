/*
 * Decides when a waiting request gets a status message and builds the two messages, which differ
 * only in the wait member.
 */
#include "relay/ClaudeRelayWaitNotice.h"

namespace ClaudeRelayWaitNotice {

bool due(std::chrono::duration<double> elapsed, bool taken, bool announced, bool waits)
{
    // Inclusive: elapsed equal to after is already due.
    return waits && !taken && !announced && elapsed >= after;
}

nlohmann::json notice(std::string_view id)
{
    return {{"type", "status"}, {"request_id", id}, {"receiving", false}, {"wait", {{"code", "RECEIVER_UNAVAILABLE"}}}};
}

nlohmann::json taken(std::string_view id)
{
    return {{"type", "status"}, {"request_id", id}, {"receiving", false}};
}

} // namespace ClaudeRelayWaitNotice

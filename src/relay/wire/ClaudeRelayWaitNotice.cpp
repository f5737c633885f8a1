/*
 * Decides when a waiting request is due its single delay notice, and builds the two status
 * messages, which differ only in the notice's extra "wait" object.
 */
#include "relay/wire/ClaudeRelayWaitNotice.h"

namespace ClaudeRelayWaitNotice {

bool due(std::chrono::duration<double> elapsed, bool taken, bool announced, bool waits,
         std::chrono::duration<double> delay)
{
    // An elapsed time exactly equal to the delay already counts.
    return waits && !taken && !announced && elapsed >= delay;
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

#pragma once

// The relay's own status frames to Claude Code: a wait notice when no primary
// has come for a while, and its clearing once one does.

#include <nlohmann/json.hpp>

#include <chrono>
#include <string_view>

namespace ClaudeRelayWaitNotice {

inline constexpr std::chrono::seconds after{15};

// True exactly when the session accepts wait notices, no primary has taken the
// slot, nothing was announced yet and `delay` has passed since serving began.
bool due(std::chrono::duration<double> elapsed, bool taken, bool announced, bool waits,
         std::chrono::duration<double> delay = after);

nlohmann::json notice(std::string_view id);
nlohmann::json taken(std::string_view id);

} // namespace ClaudeRelayWaitNotice

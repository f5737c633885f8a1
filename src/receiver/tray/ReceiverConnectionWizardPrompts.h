#pragma once

// The connection requests the person pastes into an AI chat, one per copy
// purpose. Only the build's own MCP endpoints make a prompt.

#include "receiver/wizard/ReceiverConnectionWizard.h"

#include <optional>
#include <string>
#include <string_view>

namespace ReceiverConnectionWizard {

// "개발용" for the development endpoint, "상용" for either production one;
// absent for any other text (compared exactly).
std::optional<std::string_view> environmentName(std::string_view endpoint);

// The request for `purpose` naming `endpoint`; absent for an unknown endpoint.
std::optional<std::string> copyRequest(CopyPurpose purpose, std::string_view endpoint);

} // namespace ReceiverConnectionWizard

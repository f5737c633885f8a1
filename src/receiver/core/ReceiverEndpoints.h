#pragma once

// The build's three MCP endpoints (ReceiverMcpEndpoints) as the receiver core
// asks about them: the state root and integration key off exact text matches.

#include <string_view>

namespace ReceiverEndpoints {

std::string_view development();
std::string_view productionWeb();
std::string_view productionConnect();

// Exact, case-sensitive comparison: a trailing "/" makes an endpoint unknown.
bool isProduction(std::string_view endpoint);
bool isDevelopment(std::string_view endpoint);

} // namespace ReceiverEndpoints

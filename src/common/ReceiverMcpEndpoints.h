#pragma once

// The three MCP endpoints this build knows. Their hosts are build settings
// (MOVRA_MCP_ENDPOINT_* in CMake); the path is always "/mcp".

#include <string_view>

namespace ReceiverMcpEndpoints {

extern const std::string_view development;
// The web app host's production endpoint.
extern const std::string_view productionWeb;
// The dedicated connection host's production endpoint, the one prompts name.
extern const std::string_view productionConnect;

} // namespace ReceiverMcpEndpoints

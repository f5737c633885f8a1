#include "receiver/core/ReceiverEndpoints.h"

namespace ReceiverEndpoints {

std::string_view development() { return MOVRA_MCP_ENDPOINT_DEVELOPMENT; }
std::string_view productionWeb() { return MOVRA_MCP_ENDPOINT_PRODUCTION_WEB; }
std::string_view productionConnect() { return MOVRA_MCP_ENDPOINT_PRODUCTION_CONNECT; }

bool isProduction(std::string_view endpoint)
{
    return endpoint == productionWeb() || endpoint == productionConnect();
}

bool isDevelopment(std::string_view endpoint) { return endpoint == development(); }

} // namespace ReceiverEndpoints

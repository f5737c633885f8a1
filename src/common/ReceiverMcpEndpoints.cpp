/*
 * Holds the one definition of each endpoint, so code using them needs no build macros.
 */
#include "common/ReceiverMcpEndpoints.h"

namespace ReceiverMcpEndpoints {

const std::string_view development = MOVRA_MCP_ENDPOINT_DEVELOPMENT;
const std::string_view productionWeb = MOVRA_MCP_ENDPOINT_PRODUCTION_WEB;
const std::string_view productionConnect = MOVRA_MCP_ENDPOINT_PRODUCTION_CONNECT;

} // namespace ReceiverMcpEndpoints

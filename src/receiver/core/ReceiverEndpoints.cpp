/*
 * Passes on the shared endpoint constants and sorts an endpoint text into production, development
 * or neither; production has two texts, and either one qualifies.
 */
#include "receiver/core/ReceiverEndpoints.h"

#include "common/ReceiverMcpEndpoints.h"

namespace ReceiverEndpoints {

std::string_view development() { return ReceiverMcpEndpoints::development; }
std::string_view productionWeb() { return ReceiverMcpEndpoints::productionWeb; }
std::string_view productionConnect() { return ReceiverMcpEndpoints::productionConnect; }

bool isProduction(std::string_view endpoint)
{
    return endpoint == productionWeb() || endpoint == productionConnect();
}

bool isDevelopment(std::string_view endpoint) { return endpoint == development(); }

} // namespace ReceiverEndpoints

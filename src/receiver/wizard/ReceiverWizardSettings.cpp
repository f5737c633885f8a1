/*
 * Puts the endpoint constants and documentation hosts behind functions, so users of the header
 * depend on neither ReceiverMcpEndpoints.h nor the MOVRA_ names.
 */
#include "receiver/wizard/ReceiverWizardSettings.h"

#include "common/ReceiverMcpEndpoints.h"

namespace ReceiverWizardSettings {

std::string_view developmentEndpoint() { return ReceiverMcpEndpoints::development; }
std::string_view productionWebEndpoint() { return ReceiverMcpEndpoints::productionWeb; }
std::string_view productionConnectEndpoint() { return ReceiverMcpEndpoints::productionConnect; }
std::string_view claudeDocsHost() { return MOVRA_CLAUDE_DOCS_HOST; }
std::string_view codexDocsHost() { return MOVRA_CODEX_DOCS_HOST; }

} // namespace ReceiverWizardSettings

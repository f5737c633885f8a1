#include "receiver/wizard/ReceiverWizardSettings.h"

namespace ReceiverWizardSettings {

std::string_view developmentEndpoint() { return MOVRA_MCP_ENDPOINT_DEVELOPMENT; }
std::string_view productionWebEndpoint() { return MOVRA_MCP_ENDPOINT_PRODUCTION_WEB; }
std::string_view productionConnectEndpoint() { return MOVRA_MCP_ENDPOINT_PRODUCTION_CONNECT; }
std::string_view claudeDocsHost() { return MOVRA_CLAUDE_DOCS_HOST; }
std::string_view codexDocsHost() { return MOVRA_CODEX_DOCS_HOST; }

} // namespace ReceiverWizardSettings

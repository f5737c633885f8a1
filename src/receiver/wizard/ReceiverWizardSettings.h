#pragma once

// Addresses fixed at build time: the service's three MCP endpoints and the AI
// vendors' documentation hosts. Nothing at run time may change them.

#include <array>
#include <string_view>

namespace ReceiverWizardSettings {

std::string_view developmentEndpoint();
std::string_view productionWebEndpoint();
// The production environment's own endpoint, on the connection host.
std::string_view productionConnectEndpoint();

// The hosts of the official Claude Code setup page and the Codex app page.
std::string_view claudeDocsHost();
std::string_view codexDocsHost();

} // namespace ReceiverWizardSettings

#pragma once

// The requests the person pastes into an AI chat. Each gives nothing unless the
// endpoint is one of the service's known MCP endpoints exactly, so a prompt never
// sends a chat to an address the build does not know.

#include "common/ShownTexts.h"
#include "receiver/vocabulary/ReceiverChatConnections.h"
#include "receiver/vocabulary/ReceiverConnectionWizard.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ReceiverConnectionWizard {

inline constexpr std::string_view receivingBasis = ShownTexts::text("wizard.receivingBasis");

std::optional<std::string> copyRequest(CopyPurpose purpose, std::string_view endpoint);
// The host does not change the text.
std::optional<std::string> sessionPrompt(std::optional<Host> host, std::string_view endpoint);
std::optional<std::string> mcpPrompt(std::string_view endpoint);
std::optional<std::string> reconnectPrompt(std::optional<Host> host, std::string_view endpoint);
// The host does not change the text.
std::optional<std::string> verificationPrompt(std::optional<Host> host, std::string_view endpoint);
// Takes over an existing inbox. Also nothing when a text of the inbox or of a
// responsibility breaks the record's text rules, since it is pasted verbatim.
std::optional<std::string> connectInboxPrompt(const ChatConnections::Inbox& inbox,
                                              const std::vector<ChatConnections::Responsibility>& responsibilities,
                                              std::string_view endpoint);

} // namespace ReceiverConnectionWizard

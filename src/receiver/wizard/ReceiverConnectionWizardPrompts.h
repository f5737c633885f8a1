#pragma once

// The requests the person pastes into an AI chat. Each gives nothing unless the
// endpoint is one of the service's known MCP endpoints exactly, so a prompt never
// sends a chat to an address the build does not know.

#include "receiver/vocabulary/ReceiverChatConnections.h"
#include "receiver/vocabulary/ReceiverConnectionWizard.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ReceiverConnectionWizard {

inline constexpr std::string_view receivingBasis =
    "채팅이 '연결됨'이라고 답해도 그것은 서버 구독 기준입니다. 이 화면은 이 Mac의 실시간 연결로 판정합니다.";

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

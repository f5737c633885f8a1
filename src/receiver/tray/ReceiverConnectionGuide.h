#pragma once

// Connecting a new chat from the tray: the notices of refused or moved inboxes,
// the copyable connection request, what blocks copying it, and the host the
// model preselects.

#include "receiver/tray/ReceiverHostPresentation.h"
#include "receiver/vocabulary/ReceiverConnectionWizard.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace ReceiverConnectionGuide {

using Json = nlohmann::json;

// The notice for an inbox error code; absent for any other code.
std::optional<std::string> inboxNotice(std::string_view code);

// The refused-ticket sentence; the refusal and fallback codes are named only
// when they have the CONTEXT_ form.
std::string ticketRefusedNotice(const std::optional<std::string>& refusal, const std::optional<std::string>& fallback);

// The tray's connection request for a purpose; absent when the environment has
// no known MCP endpoint.
std::optional<std::string> quickCopyRequest(ReceiverConnectionWizard::CopyPurpose purpose,
                                            ReceiverHostPresentation::Environment environment);

// Why a new chat cannot be connected now; absent when nothing blocks it.
std::optional<std::string> connectionBlocker(const Json* management);

// The host raw value of the first bound and receiving profile, else of the
// first bound one; absent while the person is choosing a host.
std::optional<std::string> initialHost(const Json* profiles, bool choosing);

} // namespace ReceiverConnectionGuide

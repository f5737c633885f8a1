#pragma once

// Readers of the receiver bundle that decide whether this receiver is the
// embedded receiver of a matching desktop app, which endpoint it serves and how
// it presents itself. Nothing is cached: each call reads the files again.

#include "receiver/tray/ReceiverHostPresentation.h"

#include <optional>
#include <string>
#include <string_view>

// For the running executable's bundle.
bool integratedReceiverMode();
std::optional<std::string> receiverServiceEndpoint();
ReceiverHostPresentation::Environment receiverDisplayEnvironment();

namespace ReceiverIntegration {

// The same decisions for a receiver bundle at `bundle`.
bool integrated(std::string_view bundle);
std::optional<std::string> serviceEndpoint(std::string_view bundle);
ReceiverHostPresentation::Environment displayEnvironment(std::string_view bundle);

} // namespace ReceiverIntegration

// The outer desktop app's build ("CFBundleVersion", one to nine digits without
// a leading zero) for a receiver bundle three components inside it.
std::optional<std::string> outerAppBuild(std::string_view bundle);

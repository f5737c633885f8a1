#pragma once

// The receiver's display environment. The tray's presentation layer owns the
// rest of ReceiverHostPresentation; only the environment resolution lives here
// until that layer is merged.

#include <optional>
#include <string_view>

namespace ReceiverHostPresentation {

enum class Environment { dev, production, unknown };

Environment resolve(std::optional<std::string_view> identifier, std::optional<std::string_view> endpoint);

} // namespace ReceiverHostPresentation

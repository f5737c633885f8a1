#pragma once

// The tray's fixed text metrics and the rule that keeps a chat command whole
// across line breaks. The measuring itself is in KitTextMeasure.h.

#include <string>
#include <string_view>

namespace KitTextMeasure {

// Width of the tray's text column in points; the default measuring width.
inline constexpr double width = 336;
// Lines a tray note shows before it is cut and offered in full.
inline constexpr int maxLines = 3;
inline constexpr std::string_view detailTitle = "자세히";

// Rewrites "/reload-plugins" so that no line breaks inside it or before its
// " · " separator; the visible text is unchanged. Applying it twice changes nothing further.
std::string keepCommands(std::string_view text);

} // namespace KitTextMeasure

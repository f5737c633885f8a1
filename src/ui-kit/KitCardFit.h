#pragma once

// The sizing rules of the content-fitted card window, apart from any window
// system: how a wanted size meets the screen and which measured heights count.

#include <optional>

namespace KitCardFit {

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

// Kept free of the main screen's visible frame in each direction.
inline constexpr double screenMargin = 32;
inline constexpr double contentWidth = 560;
// Smaller heights are never reported or applied.
inline constexpr double minimumHeight = 120;
// A measured height must move by more than this to count as a change.
inline constexpr double changeTolerance = 0.5;

// The wanted size within the visible frame less the margin; unclamped without a screen.
Size clamp(Size wanted, std::optional<Size> visibleFrame);

// The height a content-height request applies, rounded up to a whole point, or
// absent for a height that is not finite or is below the minimum.
std::optional<double> requestedHeight(double height);

// A measured root height, rounded up to a whole point, or absent below the minimum.
std::optional<double> measuredHeight(double boundsHeight);

bool changed(double measured, double reported);

} // namespace KitCardFit

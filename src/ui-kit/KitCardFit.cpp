/*
 * Bounds, rounds and compares card sizes in plain functions that keep no state, so they may be
 * called in any order.
 */
#include "ui-kit/KitCardFit.h"

#include <algorithm>
#include <cmath>

namespace KitCardFit {

Size clamp(Size wanted, std::optional<Size> visibleFrame)
{
    if (!visibleFrame) return wanted;
    return {std::min(wanted.width, visibleFrame->width - screenMargin),
            std::min(wanted.height, visibleFrame->height - screenMargin)};
}

std::optional<double> requestedHeight(double height)
{
    if (!std::isfinite(height) || height < minimumHeight) return std::nullopt;
    return std::ceil(height);
}

std::optional<double> measuredHeight(double boundsHeight)
{
    if (!std::isfinite(boundsHeight)) return std::nullopt;
    double rounded = std::ceil(boundsHeight);
    // Tested after rounding, unlike in requestedHeight: 119.5 becomes 120 and counts here, but is
    // refused there.
    if (rounded < minimumHeight) return std::nullopt;
    return rounded;
}

bool changed(double measured, double reported)
{
    return std::fabs(measured - reported) > changeTolerance;
}

} // namespace KitCardFit

#pragma once

// The kit's design tokens for Qt views: colours, lengths, text sizes and
// durations by token name, and the kit's font family.
//
// Lengths and text sizes are points; a point is one device-independent pixel
// (a 15-point text is 15 pixels at scale 1 whatever the screen's logical DPI).
// Qt draws text at whole pixel sizes: a fractional size rounds half up.

#include "ui-kit/ReceiverDesignTokens.h"

#include <QColor>
#include <QFont>
#include <QString>

#include <filesystem>
#include <optional>
#include <string_view>

class QWidget;

namespace ReceiverDesign {

enum class Weight { regular, medium, semibold };

// Names the running app's bundle directory (the ".app" folder), whose token file
// the table is read from. Call it once at start-up, before the first lookup;
// returns false, changing nothing, once the table has been read.
bool useBundle(std::filesystem::path bundle);

// The table, read at the first lookup once per process and never reloaded;
// empty when no bundle was named or it holds no usable file.
const ReceiverDesignTokens& values();

// The token colour, else the system's label colour ("secondary": its secondary
// label colour) as the palette of `drawer` gives it, or the application's.
QColor color(std::string_view name, const QWidget* drawer = nullptr);
double metric(std::string_view name, double fallback);
// Seconds.
double motion(std::string_view name, double fallback);

// The first installed of "Inter", "Pretendard Variable" and "Pretendard".
std::optional<QString> family();
// The kit's family (else the system font) at size metric(name, size) points.
QFont font(std::string_view name, double size, Weight weight = Weight::regular);
// A font of `points` points in the kit's family, whatever the screen's DPI.
QFont fontOfSize(double points, Weight weight = Weight::regular);

// WCAG contrast ratio of two opaque colours.
double contrast(const QColor& a, const QColor& b);
// `top` with its alpha laid over the opaque `bottom`.
QColor over(const QColor& top, const QColor& bottom);
// `colour` moved toward white (or black, whichever `background` needs) in small
// steps until it reads at `ratio` on `background`; itself when it already does.
QColor readableOn(const QColor& colour, const QColor& background, double ratio = 4.5);

// True when the desktop asks for no widget animations.
bool reduceMotion(const QWidget* widget);

} // namespace ReceiverDesign

#pragma once

// What a person must be able to do with a shown window on a given screen:
// reach every control, read every text whole, and read it against what is
// drawn behind it. Judged on the window's own widgets and its drawn pixels,
// whatever set their places and colours.

#include <QImage>
#include <QRect>

#include <string>
#include <vector>

class QWidget;

namespace ScreenCheck {

// WCAG relative luminance and contrast ratio of opaque colours.
double luminance(QColor colour);
double contrast(QColor a, QColor b);
// Of the pixels in `area`: the contrast between the most frequent colour (the
// background) and the pixel that differs most from it (the text's colour).
double textContrast(const QImage& image, QRect area);

// Every fault found, one line each (empty when none):
// - "outside": the window's frame, or a control, lies outside `screen`, or a
//   control is cut by a parent that does not scroll;
// - "clipped": a text needs more room than its widget has;
// - "contrast": an enabled text reads under 4.5:1 against what is behind it.
// Widgets inside a scroll area count as reachable anywhere in its content.
// Translucent windows are judged over `behind`.
std::vector<std::string> faults(QWidget& window, QRect screen, QColor behind);

// Keeps the window's picture as <folder>/<name>.png.
void keep(QWidget& window, const std::string& folder, const std::string& name, QColor behind);

} // namespace ScreenCheck

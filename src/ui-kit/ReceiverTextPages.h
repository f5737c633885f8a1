#pragma once

// Cutting a text into pages with the kit's real text layout: the body font
// (token "body", 15 points) in a box of the offered size.

#include "ui-kit/ReceiverTextPagesRules.h"

#include <QFont>
#include <QString>

#include <vector>

namespace ReceiverTextPages {

// The kit's family at the "body" size, regular.
QFont measuringFont();
// Height of `text` wrapped at `width` in `font`, every line counted.
double measure(const QString& text, const QFont& font, double width);
// The pages of `text` for an area of `width` × `height` points; at least one.
std::vector<QString> split(const QString& text, double width, double height);

} // namespace ReceiverTextPages

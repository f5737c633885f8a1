#pragma once

// The few symbol images the kit's panels and the tray draw, painted as vectors
// so they follow the text colour and any size: "chevron.left", "chevron.right",
// "doc.on.doc", "checkmark.circle.fill" and "circle"; the tray's
// "arrow.up.forward.app", "gearshape", "power", "network", "network.slash" and
// "arrow.down.circle".

#include <QColor>
#include <QRectF>

#include <string_view>

class QPainter;

namespace ReceiverSymbol {

// Draws `name` centred in `box` as a square of the box's smaller side; an unknown name draws nothing.
void paint(QPainter& painter, std::string_view name, const QRectF& box, const QColor& color);

} // namespace ReceiverSymbol

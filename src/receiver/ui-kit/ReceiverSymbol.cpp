/*
 * Draws a small set of named icons as vector shapes in a single call. The name picks a branch, and
 * its points are fractions of a square centred in the given box, so an icon keeps its proportions
 * at any size. The caller's painter gets its pen, brush and hints back afterwards.
 */
#include "receiver/ui-kit/ReceiverSymbol.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace ReceiverSymbol {

// A name that matches no branch draws nothing and reports nothing.
void paint(QPainter& painter, std::string_view name, const QRectF& box, const QColor& color)
{
    // The shorter side sets the scale: a 30 by 20 box gives a 20 by 20 square that starts 5 in
    // from the left.
    double side = std::min(box.width(), box.height());
    QRectF square(box.center().x() - side / 2, box.center().y() - side / 2, side, side);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The stroke grows with the icon but stays at least 1 wide: side 22 gives 2, while side 8
    // would give about 0.73 and is raised to 1.
    QPen pen(color, std::max(1.0, side / 11), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    auto at = [&](double x, double y) { return QPointF(square.left() + x * side, square.top() + y * side); };
    if (name == "chevron.left" || name == "chevron.right") {
        bool left = name == "chevron.left";
        painter.setPen(pen);
        QPointF points[] = {at(left ? 0.62 : 0.38, 0.2), at(left ? 0.34 : 0.66, 0.5), at(left ? 0.62 : 0.38, 0.8)};
        painter.drawPolyline(points, 3);
    } else if (name == "doc.on.doc") {
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        double radius = side * 0.12;
        painter.drawRoundedRect(QRectF(at(0.3, 0.08), at(0.88, 0.72)), radius, radius);
        // The sheet behind shows only where the front one does not cover it.
        QPainterPath back;
        // The open path starts on the front sheet's left edge (x 0.3) and ends on its bottom edge
        // (y 0.72), so the two outlines meet without crossing.
        back.moveTo(at(0.3, 0.3));
        back.lineTo(at(0.22, 0.3));
        back.quadTo(at(0.12, 0.3), at(0.12, 0.4));
        back.lineTo(at(0.12, 0.82));
        back.quadTo(at(0.12, 0.92), at(0.22, 0.92));
        back.lineTo(at(0.6, 0.92));
        back.quadTo(at(0.7, 0.92), at(0.7, 0.82));
        back.lineTo(at(0.7, 0.72));
        painter.drawPath(back);
    } else if (name == "checkmark.circle.fill") {
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawEllipse(square.adjusted(side * 0.04, side * 0.04, -side * 0.04, -side * 0.04));
        // A dark check on a light disc, as the filled symbol reads on the dark card.
        QColor check = color.lightnessF() > 0.5f ? QColor(20, 22, 28) : QColor(Qt::white);
        QPen cut(check, std::max(1.2, side / 9), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        painter.setPen(cut);
        QPointF points[] = {at(0.3, 0.52), at(0.44, 0.66), at(0.7, 0.36)};
        painter.drawPolyline(points, 3);
    } else if (name == "circle") {
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        // A stroke straddles its outline, so half its width is added to the inset. The ring's
        // outer edge then lies 4% inside the square, like the disc of the filled checkmark.
        double inset = pen.widthF() / 2 + side * 0.04;
        painter.drawEllipse(square.adjusted(inset, inset, -inset, -inset));
    }
    painter.restore();
}

} // namespace ReceiverSymbol

/*
 * Draws small named icons as strokes and fills sized from a box. paint centres a square in the box
 * and matches the name, drawing the chevron, document, check and circle shapes itself and handing
 * other names to paintTraySymbol. Both work in fractions of the square through the `at` mapping,
 * so shapes scale together. The painter's state is saved before the first change and restored
 * after the last one, whichever branch ran.
 */
#include "ui-kit/ReceiverSymbol.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace ReceiverSymbol {

namespace {

// Draws with the pen and brush the painter already holds, so paint must set both first. `At` is a
// template parameter because the mapping passed in is a lambda. A name that matches no branch
// leaves the painter untouched.
template <typename At>
void paintTraySymbol(QPainter& painter, std::string_view name, const QRectF& square, At at)
{
    const double side = square.width();
    if (name == "arrow.up.forward.app") {
        // The outline stays open at its top-right corner, from 0.45 along the top to 0.55 down the
        // right side, which leaves room for the arrow ending at (0.86, 0.14).
        QPainterPath frame;
        frame.moveTo(at(0.45, 0.14));
        frame.lineTo(at(0.24, 0.14));
        frame.quadTo(at(0.12, 0.14), at(0.12, 0.26));
        frame.lineTo(at(0.12, 0.76));
        frame.quadTo(at(0.12, 0.88), at(0.24, 0.88));
        frame.lineTo(at(0.74, 0.88));
        frame.quadTo(at(0.86, 0.88), at(0.86, 0.76));
        frame.lineTo(at(0.86, 0.55));
        painter.drawPath(frame);
        painter.drawLine(at(0.44, 0.56), at(0.86, 0.14));
        QPointF head[] = {at(0.6, 0.14), at(0.86, 0.14), at(0.86, 0.4)};
        painter.drawPolyline(head, 3);
    } else if (name == "gearshape") {
        const QPointF centre = square.center();
        for (int tooth = 0; tooth < 8; ++tooth) {
            const double angle = tooth * M_PI / 4;
            // Eight spokes 45 degrees apart run from 0.3 to 0.42 of the side. They start just
            // outside the ring's 0.28 radius, so the ring's stroke width joins them to it.
            painter.drawLine(QPointF(centre.x() + std::cos(angle) * side * 0.3, centre.y() + std::sin(angle) * side * 0.3),
                             QPointF(centre.x() + std::cos(angle) * side * 0.42, centre.y() + std::sin(angle) * side * 0.42));
        }
        painter.drawEllipse(centre, side * 0.28, side * 0.28);
        painter.drawEllipse(centre, side * 0.1, side * 0.1);
    } else if (name == "power") {
        // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock:
        // starting at 120 and sweeping 300 ends at 60, leaving a 60 degree gap at the top for the
        // vertical stroke.
        painter.drawArc(QRectF(at(0.16, 0.2), at(0.84, 0.88)), 120 * 16, 300 * 16);
        painter.drawLine(at(0.5, 0.1), at(0.5, 0.48));
    } else if (name == "network" || name == "network.slash") {
        const QRectF globe(at(0.12, 0.12), at(0.88, 0.88));
        painter.drawEllipse(globe);
        painter.drawEllipse(QRectF(at(0.34, 0.12), at(0.66, 0.88)));
        painter.drawLine(at(0.12, 0.5), at(0.88, 0.5));
        if (name == "network.slash") painter.drawLine(at(0.1, 0.1), at(0.9, 0.9));
    } else if (name == "arrow.down.circle") {
        painter.drawEllipse(QRectF(at(0.1, 0.1), at(0.9, 0.9)));
        painter.drawLine(at(0.5, 0.28), at(0.5, 0.7));
        QPointF head[] = {at(0.33, 0.54), at(0.5, 0.71), at(0.67, 0.54)};
        painter.drawPolyline(head, 3);
    }
}

} // namespace

void paint(QPainter& painter, std::string_view name, const QRectF& box, const QColor& color)
{
    double side = std::min(box.width(), box.height());
    QRectF square(box.center().x() - side / 2, box.center().y() - side / 2, side, side);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The stroke follows the size but never goes under 1: a side of 22 gives 2, a side of 8 still
    // gives 1.
    QPen pen(color, std::max(1.0, side / 11), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    auto at = [&](double x, double y) { return QPointF(square.left() + x * side, square.top() + y * side); };
    if (name == "chevron.left" || name == "chevron.right") {
        bool left = name == "chevron.left";
        painter.setPen(pen);
        QPointF points[] = {at(left ? 0.62 : 0.38, 0.2), at(left ? 0.34 : 0.66, 0.5), at(left ? 0.62 : 0.38, 0.8)};
        painter.drawPolyline(points, 3);
    } else if (name == "doc.on.doc") {
        painter.setPen(pen);
        // Without this, drawPath would fill the open back sheet with whatever brush the caller had
        // left set.
        painter.setBrush(Qt::NoBrush);
        double radius = side * 0.12;
        painter.drawRoundedRect(QRectF(at(0.3, 0.08), at(0.88, 0.72)), radius, radius);
        // The sheet behind shows only where the front one does not cover it.
        QPainterPath back;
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
        // Half the pen plus 0.04 of the side puts the stroke's outer edge where the filled disc's
        // edge lies. For a side of 22 the pen is 2 and the inset 1.88, so the stroke reaches out
        // to 0.88.
        double inset = pen.widthF() / 2 + side * 0.04;
        painter.drawEllipse(square.adjusted(inset, inset, -inset, -inset));
    } else {
        // The tray's symbols sit beside text at 13 to 15 pixels, where a
        // slightly heavier line reads as the same weight.
        painter.setPen(QPen(color, std::max(1.2, side / 10), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        paintTraySymbol(painter, name, square, at);
    }
    painter.restore();
}

} // namespace ReceiverSymbol

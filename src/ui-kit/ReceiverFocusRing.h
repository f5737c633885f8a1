#pragma once

// The keyboard focus of every kit control: a solid ring just inside the
// control's edge, white or the dark label colour "onLight", whichever stands
// out more from what lies under it. The two are far enough apart that one of
// them reads at least 4.5:1 against any colour, so a focused control always
// differs from its unfocused look by more than 3:1 along its whole edge,
// whatever its fill. Hover and the button highlight stay as they are; the
// ring is what the keyboard alone brings.

#include <QColor>
#include <QRectF>

class QPainter;
class QWidget;

namespace ReceiverFocusRing {

// Points; thick enough to read as an outline at any scale.
constexpr double width = 2;

// The colour the kit's panels lay under their controls ("raised").
QColor panel(const QWidget* drawer);
// The ring's colour over the opaque `under`.
QColor color(const QColor& under, const QWidget* drawer);
// Strokes the ring inside `edge`, its outer side on the edge.
void paint(QPainter& painter, const QRectF& edge, double radius, const QColor& under, const QWidget* drawer);

// Each time `window` is shown it holds the focus itself until Tab moves it.
// Qt would otherwise hand its first control the focus as it opens, where no
// ring shows (the kit draws none for focus the keyboard did not bring) and
// Enter or Space would still press it.
void startUnfocused(QWidget& window);

} // namespace ReceiverFocusRing

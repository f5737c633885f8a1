/*
 * Chooses and strokes the kit's focus ring, and lets a window hold the focus itself when shown.
 * paint() takes its pen from color(), which weighs two token colours against what lies beneath.
 * startUnfocused() leaves an event filter on the window that repeats the focus move at each show.
 */
#include "ui-kit/ReceiverFocusRing.h"

#include "ui-kit/ReceiverDesign.h"

#include <QEvent>
#include <QPainter>
#include <QPen>
#include <QWidget>

#include <algorithm>

namespace ReceiverFocusRing {

QColor panel(const QWidget* drawer) { return ReceiverDesign::color("raised", drawer); }

QColor color(const QColor& under, const QWidget* drawer)
{
    // Alpha is forced to 255 on all three colours so the contrast compares opaque ones; a tie goes
    // to light.
    QColor light = ReceiverDesign::color("hover", drawer);
    light.setAlpha(255);
    QColor dark = ReceiverDesign::color("onLight", drawer);
    dark.setAlpha(255);
    QColor base = under;
    base.setAlpha(255);
    return ReceiverDesign::contrast(light, base) >= ReceiverDesign::contrast(dark, base) ? light : dark;
}

void paint(QPainter& painter, const QRectF& edge, double radius, const QColor& under, const QWidget* drawer)
{
    painter.save();
    painter.setOpacity(1);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color(under, drawer), width));
    painter.setBrush(Qt::NoBrush);
    // The pen is centred on its path, so a width of 2 needs an inset of 1, and a radius of 8
    // becomes 7.
    const double half = width / 2;
    const QRectF line = edge.adjusted(half, half, -half, -half);
    const double inner = std::max(0.0, radius - half);
    painter.drawRoundedRect(line, inner, inner);
    painter.restore();
}

namespace {

class UnfocusedStart final : public QObject {
public:
    explicit UnfocusedStart(QWidget& window) : QObject(&window), window_(window) { window.installEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == &window_ && event->type() == QEvent::Show) window_.setFocus(Qt::OtherFocusReason);
        return QObject::eventFilter(watched, event);
    }

private:
    QWidget& window_;
};

} // namespace

void startUnfocused(QWidget& window)
{
    // The window is the filter's QObject parent and deletes it, so no caller has to keep the
    // pointer.
    new UnfocusedStart(window);
    window.setFocus(Qt::OtherFocusReason);
}

} // namespace ReceiverFocusRing

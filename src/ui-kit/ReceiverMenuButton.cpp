#include "ui-kit/ReceiverMenuButton.h"

#include "ui-kit/ReceiverDesign.h"
#include "ui-kit/ReceiverFocusRing.h"

#include <QFocusEvent>
#include <QPainter>

ReceiverMenuButton::ReceiverMenuButton(const QString& title, const QFont& font, QWidget* parent) : QToolButton(parent)
{
    setText(title);
    setFont(font);
    setAutoRaise(true);
    setPopupMode(QToolButton::InstantPopup);
    setToolButtonStyle(Qt::ToolButtonTextOnly);
    setFocusPolicy(Qt::TabFocus);
    // Room around the title for the focus ring, which must not cross it.
    setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 2px 6px; background: transparent; color: %1; }"
                                 "QToolButton::menu-indicator { image: none; width: 0; }")
                      .arg(ReceiverDesign::color("text").name(QColor::HexArgb)));
}

void ReceiverMenuButton::paintEvent(QPaintEvent* event)
{
    QToolButton::paintEvent(event);
    if (!keyboardFocused_ || !hasFocus()) return;
    QPainter painter(this);
    ReceiverFocusRing::paint(painter, QRectF(rect()), 6, ReceiverFocusRing::panel(this), this);
}

void ReceiverMenuButton::focusInEvent(QFocusEvent* event)
{
    QToolButton::focusInEvent(event);
    // As the kit's buttons: the focus a window hands back when it is activated
    // again keeps the kind it had.
    if (event->reason() != Qt::ActiveWindowFocusReason) keyboardFocused_ = true;
    update();
}

void ReceiverMenuButton::focusOutEvent(QFocusEvent* event)
{
    QToolButton::focusOutEvent(event);
    if (event->reason() != Qt::ActiveWindowFocusReason) keyboardFocused_ = false;
    update();
}

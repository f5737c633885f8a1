/*
 * Paints the widget's whole rectangle in one opaque dark colour, which fill() also offers to other
 * code.
 */
#include "ui-kit/ReceiverMaterial.h"

#include <QPainter>

ReceiverMaterial::ReceiverMaterial(QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TranslucentBackground);
}

QColor ReceiverMaterial::fill()
{
    return QColor(30, 30, 32);
}

void ReceiverMaterial::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), fill());
}

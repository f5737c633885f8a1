/*
 * Lays out and draws a title with an optional symbol before it, and runs one callback on each
 * click. The base class asks labelSize for the size hint and later hands paintLabel the padded
 * area, so both take the symbol's side and gap from the same values; if they differed, the hint
 * would not fit what is drawn. Only the full option stays out of the base look, as it changes
 * nothing but the size policy.
 */
#include "ui-kit/ReceiverAction.h"

#include "ui-kit/KitTextMeasure.h"

#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>
#include <climits>

namespace {

constexpr double symbolSpacing = 6;

ReceiverActionStyle lookOf(ReceiverAction::Options options)
{
    return ReceiverActionStyle{.primary = options.primary, .quiet = options.quiet, .focused = false,
                               .compact = options.compact};
}

} // namespace

ReceiverAction::ReceiverAction(const QString& title, const std::optional<QString>& symbol, Options options,
                               std::function<void()> action, QWidget* parent)
    : ReceiverStyledButton(lookOf(options), parent), options_(options), action_(std::move(action))
{
    setText(title);
    if (symbol) symbol_ = QIcon::fromTheme(*symbol);
    setSizePolicy(options.full ? QSizePolicy::Expanding : QSizePolicy::Maximum, QSizePolicy::Fixed);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (action_) action_();
    });
}

double ReceiverAction::symbolSide() const
{
    // A theme without the named icon also gives a null icon, and the title then takes the whole
    // label.
    if (symbol_.isNull()) return 0;
    return QFontMetricsF(actionStyle().font()).height();
}

QSizeF ReceiverAction::labelSize() const
{
    QFontMetricsF metrics(actionStyle().font());
    // The huge width keeps the title from wrapping, so the hint asks for its unwrapped width.
    KitTextMeasure::Layout title(text(), actionStyle().font(), 1e6);
    double side = symbolSide();
    double width = title.naturalWidth() + (side > 0 ? side + symbolSpacing : 0);
    return QSizeF(width, std::max(metrics.height(), side));
}

void ReceiverAction::paintLabel(QPainter& painter, const QRectF& area, const QColor& color) const
{
    double side = symbolSide();
    double symbolRoom = side > 0 ? side + symbolSpacing : 0;
    double textWidth = std::max(0.0, area.width() - symbolRoom);
    KitTextMeasure::Layout title(text(), actionStyle().font(), textWidth, Qt::AlignHCenter);
    // In an area 100 wide from 0, an 18 symbol and a 40 title give 64 of content starting at 18,
    // with the text at 42.
    double contentWidth = std::min(textWidth, title.naturalWidth()) + symbolRoom;
    double left = area.left() + (area.width() - contentWidth) / 2;
    // Whole lines only: a title that wraps beyond the control shows the lines that fit.
    double lineHeight = title.height(1);
    // 40 of height at 18 a line gives 2 lines; one is drawn even where none fits.
    int fitting = std::max(1, lineHeight > 0 ? static_cast<int>(area.height() / lineHeight) : 1);
    double textHeight = title.height(fitting);
    if (side > 0) {
        QRectF symbolRect(left, area.center().y() - side / 2, side, side);
        symbol_.paint(&painter, symbolRect.toAlignedRect(), Qt::AlignCenter, isEnabled() ? QIcon::Normal : QIcon::Disabled);
    }
    painter.setPen(color);
    // The layout centres each line within textWidth; shift it so the block centres in the label.
    double textLeft = left + symbolRoom - (textWidth - std::min(textWidth, title.naturalWidth())) / 2;
    title.draw(painter, QPointF(textLeft, area.center().y() - textHeight / 2), fitting);
}

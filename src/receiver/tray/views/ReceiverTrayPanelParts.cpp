/*
 * Supplies the small building blocks of the tray panel's screens: tone colours, header icon
 * buttons, row layouts, opacity, and the painted divider, card and detail button. The helper
 * functions keep no state; they configure the widget passed in or return a new one parented to the
 * caller's widget, so Qt's parent ownership frees it. The painted classes look up theme colours on
 * each paint, passing themselves as the drawing widget, while the white overlays are fixed.
 */
#include "receiver/tray/views/ReceiverTrayPanelParts.h"

#include "receiver/tray/views/ReceiverTrayControls.h"
#include "receiver/tray/views/ReceiverTrayPanel.h"
#include "ui-kit/ReceiverDesign.h"
#include "ui-kit/KitTextMeasure.h"
#include "ui-kit/KitCardStyle.h"

#include <QGraphicsOpacityEffect>
#include <QPainter>

#include <cmath>

namespace ReceiverTrayParts {

QColor toneColor(ReceiverHostPresentation::Tone tone, const QWidget* drawer)
{
    switch (tone) {
    case ReceiverHostPresentation::Tone::neutral: return ReceiverDesign::color("secondary", drawer);
    case ReceiverHostPresentation::Tone::waiting: return {255, 159, 10};
    case ReceiverHostPresentation::Tone::good: return {48, 209, 88};
    case ReceiverHostPresentation::Tone::bad: return {255, 69, 58};
    }
    // Reached only if tone holds a value outside the four cases; it then looks the same as
    // neutral.
    return ReceiverDesign::color("secondary", drawer);
}

ReceiverTrayHeaderButton* headerIcon(QWidget* parent, const QString& symbol, const QString& identifier,
                                     std::function<void()> press)
{
    auto* icon = new ReceiverTrayHeaderButton(ReceiverTrayHeaderButton::Kind::icon, std::move(press), parent);
    icon->setSymbol(symbol);
    icon->setObjectName(identifier);
    icon->setFixedSize(static_cast<int>(ReceiverTrayPanel::headerIconSize),
                       static_cast<int>(ReceiverTrayPanel::headerIconSize));
    KitBoundsMarker::attach(icon, identifier + QStringLiteral("-bounds"));
    return icon;
}

// Can be called on every refresh: name and tooltip are written only when the label differs, while
// the enabled state is applied each time.
void setIcon(ReceiverTrayHeaderButton* icon, const QString& label, bool enabled)
{
    if (icon->accessibleName() != label) {
        icon->setAccessibleName(label);
        icon->setToolTip(label);
    }
    icon->setEnabled(enabled);
}

// The row must not have a layout yet, because Qt refuses to install a second one on the same
// widget.
QHBoxLayout* rowLayout(QWidget* row, int spacing)
{
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(12, 0, 12, 0);
    layout->setSpacing(spacing);
    row->setMinimumHeight(32);
    return layout;
}

// At 1 or above the effect is removed altogether, so a fully opaque widget paints directly rather
// than through an offscreen effect. Below 1 an existing opacity effect is reused. The widget owns
// its effect, so clearing it with nullptr also deletes it.
void setOpacity(QWidget* widget, double opacity)
{
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect());
    if (opacity >= 1) {
        if (effect) widget->setGraphicsEffect(nullptr);
        return;
    }
    if (!effect) {
        effect = new QGraphicsOpacityEffect(widget);
        widget->setGraphicsEffect(effect);
    }
    effect->setOpacity(opacity);
}

Divider::Divider(QWidget* parent) : QWidget(parent)
{
    setFixedHeight(1);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void Divider::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    QColor line = ReceiverDesign::color("secondary", this);
    line.setAlphaF(0.3f);
    painter.fillRect(rect(), line);
    // A faint white layer over the grey line: 0.06 * 255 = 15.3, rounded to alpha 15.
    painter.fillRect(rect(), QColor(255, 255, 255, static_cast<int>(std::lround(0.06 * 255))));
}

Card::Card(QWidget* parent) : QWidget(parent) {}

void Card::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(255, 255, 255, static_cast<int>(std::lround(0.07 * 255))), 1));
    painter.setBrush(QColor(255, 255, 255, static_cast<int>(std::lround(0.035 * 255))));
    // The half-pixel inset centres the 1-wide outline on pixel centres, so it stays crisp and is
    // not clipped at the widget's edge.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
}

namespace {
QFont detailFont() { return ReceiverDesign::font("small", 12, ReceiverDesign::Weight::semibold); }
} // namespace

DetailButton::DetailButton(std::function<void(const std::string&)> press, QWidget* parent)
    : QAbstractButton(parent), press_(std::move(press))
{
    setText(QString::fromUtf8(KitTextMeasure::detailTitle.data(),
                              static_cast<qsizetype>(KitTextMeasure::detailTitle.size())));
    setObjectName(QStringLiteral("movra-tray-detail"));
    setToolTip(QStringLiteral("전체 글을 보고 복사합니다."));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFocusPolicy(Qt::TabFocus);
    // The text is read from fullText_ at the moment of the click, so the callback receives its
    // current value, not the one at construction.
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (press_) press_(fullText_);
    });
}

QSize DetailButton::sizeHint() const
{
    // The huge width keeps the label from wrapping, so naturalWidth is that of a single line;
    // rounding up avoids cutting off a fraction of a pixel.
    const KitTextMeasure::Layout label(text(), detailFont(), 1e6);
    return {static_cast<int>(std::ceil(label.naturalWidth())), static_cast<int>(std::ceil(label.height(1)))};
}

void DetailButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setPen(isEnabled() ? ReceiverDesign::readableOn(palette().color(QPalette::Highlight), panelBackground(this))
                               : ReceiverDesign::color("secondary", this));
    KitTextMeasure::Layout(text(), detailFont(), width()).draw(painter, QPointF(0, 0), 1);
    paintFocusRing(painter, *this, 3, panelBackground(this));
}

} // namespace ReceiverTrayParts

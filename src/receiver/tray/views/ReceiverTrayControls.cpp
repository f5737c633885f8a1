/*
 * Measures and paints the tray panel's small controls directly with QPainter. Text goes through
 * KitTextMeasure::Layout for both size hints and drawing, so the two agree. Setters return early
 * on an unchanged value, then ask for a repaint, a new layout or both. The buttons pass `clicked`
 * to the closure they were given, and the action and header buttons turn hover, press and enabled
 * state into a small style value that painting reads.
 */
#include "receiver/tray/views/ReceiverTrayControls.h"

#include "ui-kit/ReceiverFocusRing.h"
#include "ui-kit/ReceiverKitText.h"
#include "ui-kit/ReceiverSymbol.h"
#include "ui-kit/KitTextMeasure.h"

#include <QEnterEvent>
#include <QLayout>
#include <QPainter>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

// The order of the tests ranks the states: disabled beats pressed, and pressed beats hovered. An
// enabled button that is both hovered and pressed gets 0.28, a disabled one 0.08 whatever the
// pointer does.
double ReceiverTrayActionStyle::fillOpacity(bool pressed) const
{
    if (!enabled) return 0.08;
    if (pressed) return 0.28;
    return hovered ? 0.20 : 0.12;
}

double ReceiverTrayToggleStyle::animation() const
{
    return reduceMotion ? 0 : ReceiverDesign::motion("glow", 0.28);
}

ReceiverTrayLine::ReceiverTrayLine(const QFont& font, int maxLines, QWidget* parent)
    : QWidget(parent), font_(font), color_(ReceiverDesign::color("text", this)), maxLines_(maxLines)
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void ReceiverTrayLine::setText(const QString& text)
{
    if (text == text_) return;
    text_ = text;
    // New text can change both the wrapped height and the pixels, so the layout is told as well; a
    // colour change needs only the repaint.
    updateGeometry();
    update();
}

void ReceiverTrayLine::setColor(const QColor& color)
{
    if (color == color_) return;
    color_ = color;
    update();
}

void ReceiverTrayLine::setMaxLines(int maxLines)
{
    if (maxLines == maxLines_) return;
    maxLines_ = maxLines;
    updateGeometry();
}

void ReceiverTrayLine::setMinimumTextHeight(double height)
{
    if (height == minimumHeight_) return;
    minimumHeight_ = height;
    updateGeometry();
}

int ReceiverTrayLine::shownLines() const { return std::min(maxLines_, lines()); }

// Lays the text out again at the current width on each call, so an answer taken before the parent
// layout has sized the widget belongs to the old width.
int ReceiverTrayLine::lines() const { return KitTextMeasure::Layout(text_, font_, width()).lines(); }

int ReceiverTrayLine::heightForWidth(int width) const
{
    const KitTextMeasure::Layout layout(text_, font_, width);
    return static_cast<int>(std::ceil(std::max(minimumHeight_, layout.height(maxLines_))));
}

QSize ReceiverTrayLine::sizeHint() const
{
    // A width of 1e6 keeps the text from wrapping, so naturalWidth is that of the unbroken text.
    const KitTextMeasure::Layout layout(text_, font_, 1e6);
    return {static_cast<int>(std::ceil(layout.naturalWidth())),
            static_cast<int>(std::ceil(std::max(minimumHeight_, layout.height(1))))};
}

// A minimum width of 0 lets a row squeeze the line and wrap it. The height is for the present
// width, taken as at least 1 while the widget still has none.
QSize ReceiverTrayLine::minimumSizeHint() const { return {0, heightForWidth(std::max(1, width()))}; }

void ReceiverTrayLine::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setPen(color_);
    painter.setFont(font_);
    // Drawn from the top, so any height added by minimumHeight_ stays empty below the text.
    KitTextMeasure::Layout(text_, font_, width()).draw(painter, QPointF(0, 0), maxLines_);
}

namespace {

QFont actionFont() { return ReceiverDesign::font("small", 13, ReceiverDesign::Weight::semibold); }

QColor accent(const QWidget* widget) { return widget->palette().color(QPalette::Highlight); }

} // namespace

void paintFocusRing(QPainter& painter, const QWidget& widget, double radius, const QColor& under)
{
    if (widget.hasFocus()) ReceiverFocusRing::paint(painter, QRectF(widget.rect()), radius, under, &widget);
}

QColor panelBackground(const QWidget* widget) { return ReceiverDesign::color("raised", widget); }

ReceiverTrayActionButton::ReceiverTrayActionButton(const QString& title, std::function<void()> press, QWidget* parent)
    : QAbstractButton(parent), press_(std::move(press))
{
    setText(title);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Reached by Tab but not by a click, so a mouse press does not bring up the focus ring.
    setFocusPolicy(Qt::TabFocus);
    connect(this, &QAbstractButton::clicked, this, [this] {
        // An empty std::function would throw when called.
        if (press_) press_();
    });
}

QSize ReceiverTrayActionButton::sizeHint() const
{
    const KitTextMeasure::Layout label(text(), actionFont(), 1e6);
    // 10 pixels at each side and 4 above and below, but never under 24 high: a label 15 high gives
    // 24, one 18 high gives 26.
    return {static_cast<int>(std::ceil(label.naturalWidth() + 20)),
            static_cast<int>(std::ceil(std::max(24.0, label.height(1) + 8)))};
}

void ReceiverTrayActionButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = accent(this);
    // This `style()` is the class's own and hides QWidget::style().
    fill.setAlphaF(static_cast<float>(style().fillOpacity(isDown())));
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(rect()), 6, 6);
    // The accent on its own tint reads under 4.5:1; the label takes a lighter shade of it.
    painter.setPen(isEnabled() ? ReceiverDesign::readableOn(accent(this), ReceiverDesign::over(fill, panelBackground(this)))
                               : ReceiverDesign::color("secondary", this));
    painter.setFont(actionFont());
    const KitTextMeasure::Layout label(text(), actionFont(), 1e6);
    label.draw(painter, QPointF((width() - label.naturalWidth()) / 2, (height() - label.height(1)) / 2), 1);
    paintFocusRing(painter, *this, 6, ReceiverDesign::over(fill, panelBackground(this)));
}

void ReceiverTrayActionButton::enterEvent(QEnterEvent* event)
{
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void ReceiverTrayActionButton::leaveEvent(QEvent* event)
{
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

namespace {

constexpr double headerIconSize = 32;

QFont toggleTitleFont()
{
    QFont font = ReceiverDesign::fontOfSize(12, ReceiverDesign::Weight::semibold);
    return font;
}

} // namespace

ReceiverTrayHeaderButton::ReceiverTrayHeaderButton(Kind kind, std::function<void()> press, QWidget* parent)
    : QAbstractButton(parent), kind_(kind), animation_(new QVariantAnimation(this)), press_(std::move(press))
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFocusPolicy(Qt::TabFocus);
    animation_->setEasingCurve(QEasingCurve::InOutQuad);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        level_ = value.toDouble();
        update();
    });
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (press_) press_();
    });
    // isDown() already has its new value when these signals arrive, so follow() can read it
    // directly.
    connect(this, &QAbstractButton::pressed, this, [this] { follow(); });
    connect(this, &QAbstractButton::released, this, [this] { follow(); });
}

void ReceiverTrayHeaderButton::setSymbol(const QString& symbol)
{
    if (symbol == symbol_) return;
    symbol_ = symbol;
    update();
}

void ReceiverTrayHeaderButton::setLabelColor(const QColor& color)
{
    if (color == labelColor_) return;
    labelColor_ = color;
    update();
}

ReceiverTrayToggleStyle ReceiverTrayHeaderButton::style() const
{
    return {isEnabled(), ReceiverDesign::reduceMotion(this), hovered_};
}

QSize ReceiverTrayHeaderButton::sizeHint() const
{
    if (kind_ == Kind::icon) return {static_cast<int>(headerIconSize), static_cast<int>(headerIconSize)};
    const KitTextMeasure::Layout title(text(), toggleTitleFont(), 1e6);
    // Margin, symbol, gap, title, margin: a title 40 wide gives 73. paintEvent lays out the same
    // 13 and 4, so change them together.
    const double width = 8 + 13 + 4 + title.naturalWidth() + 8;
    return {static_cast<int>(std::ceil(std::max(headerIconSize, width))), static_cast<int>(headerIconSize)};
}

// Moves level_ towards 1 when the button is enabled and hovered or pressed, and towards 0
// otherwise. It must be called after each change of those states, because paintEvent only reads
// level_. With reduced motion, or while hidden, it jumps straight to the target.
void ReceiverTrayHeaderButton::follow()
{
    const double target = style().active(isDown()) ? 1 : 0;
    const double seconds = style().animation();
    animation_->stop();
    if (seconds <= 0 || !isVisible()) {
        level_ = target;
        update();
        return;
    }
    // Starts from the present level, so a pointer that leaves at 0.4 fades back from 0.4 without a
    // jump to 1.
    animation_->setStartValue(level_);
    animation_->setEndValue(target);
    animation_->setDuration(static_cast<int>(seconds * 1000));
    animation_->start();
}

void ReceiverTrayHeaderButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const ReceiverTrayToggleStyle look = style();
    painter.setOpacity(look.opacity());
    const double scale = look.scale(isDown());
    // Moves the origin to the centre for the scaling and back again, so a pressed button shrinks
    // evenly: 32 pixels at 0.94 become 30.08, about 1 less at each edge.
    painter.translate(width() / 2.0, height() / 2.0);
    painter.scale(scale, scale);
    painter.translate(-width() / 2.0, -height() / 2.0);
    // The enabled test removes the tint at once when the button is disabled, even if level_ is
    // still fading.
    if (look.enabled && level_ > 0) {
        QColor signal = ReceiverDesign::color("signal", this);
        signal.setAlphaF(static_cast<float>(0.13 * level_));
        painter.setPen(Qt::NoPen);
        painter.setBrush(signal);
        painter.drawRoundedRect(QRectF(rect()), 8, 8);
    }
    if (kind_ == Kind::icon) {
        // The tint fades, but the icon's colour switches in one step, halfway through.
        const QColor color = level_ > 0.5 ? ReceiverDesign::color("hover", this) : ReceiverDesign::color("text", this);
        const double side = 15;
        ReceiverSymbol::paint(painter, symbol_.toStdString(),
                                  QRectF((width() - side) / 2, (height() - side) / 2, side, side), color);
        paintFocusRing(painter, *this, 8, panelBackground(this));
        return;
    }
    const KitTextMeasure::Layout title(text(), toggleTitleFont(), 1e6);
    const double content = 13 + 4 + title.naturalWidth();
    const double left = (width() - content) / 2;
    ReceiverSymbol::paint(painter, symbol_.toStdString(), QRectF(left, (height() - 13) / 2.0, 13, 13), labelColor_);
    painter.setPen(labelColor_);
    title.draw(painter, QPointF(left + 17, (height() - title.height(1)) / 2), 1);
    paintFocusRing(painter, *this, 8, panelBackground(this));
}

void ReceiverTrayHeaderButton::enterEvent(QEnterEvent* event)
{
    hovered_ = true;
    follow();
    QAbstractButton::enterEvent(event);
}

void ReceiverTrayHeaderButton::leaveEvent(QEvent* event)
{
    hovered_ = false;
    follow();
    QAbstractButton::leaveEvent(event);
}

void ReceiverTrayHeaderButton::changeEvent(QEvent* event)
{
    // Enabling or disabling does not need the pointer to move, so no enter or leave event would
    // bring level_ up to date.
    if (event->type() == QEvent::EnabledChange) follow();
    QAbstractButton::changeEvent(event);
}

ReceiverTrayRowButton::ReceiverTrayRowButton(std::function<void()> press, QWidget* parent)
    : QAbstractButton(parent), press_(std::move(press))
{
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (press_) press_();
    });
}

void ReceiverTrayRowButton::setCard(bool card)
{
    if (card == card_) return;
    card_ = card;
    update();
}

QSize ReceiverTrayRowButton::sizeHint() const
{
    // The children's layout sets the size, or 32 high without one; expandedTo keeps a minimum size
    // set from outside.
    return (layout() ? layout()->sizeHint() : QSize(0, 32)).expandedTo(minimumSize());
}

QSize ReceiverTrayRowButton::minimumSizeHint() const
{
    return layout() ? layout()->minimumSize() : QSize(0, 32);
}

void ReceiverTrayRowButton::paintEvent(QPaintEvent*)
{
    // A plain row without focus has nothing of its own to paint, as its child widgets draw
    // themselves.
    if (!card_ && !hasFocus()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (card_) {
        // The opacities become whole alpha steps: 0.07 × 255 = 17.85 gives 18, and 0.035 × 255 =
        // 8.925 gives 9.
        painter.setPen(QPen(QColor(255, 255, 255, static_cast<int>(std::lround(0.07 * 255))), 1));
        painter.setBrush(QColor(255, 255, 255, static_cast<int>(std::lround(0.035 * 255))));
        // Half a pixel in, so the 1-pixel border lies wholly inside the widget instead of being
        // cut at its edge.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    }
    paintFocusRing(painter, *this, 12, panelBackground(this));
}

ReceiverTrayDot::ReceiverTrayDot(QWidget* parent) : QWidget(parent)
{
    setFixedSize(7, 7);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    ReceiverKitText::hideFromAccessibility(this);
}

void ReceiverTrayDot::setColor(const QColor& color)
{
    if (color == color_) return;
    color_ = color;
    update();
}

void ReceiverTrayDot::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color_);
    painter.drawEllipse(QRectF(rect()));
}

ReceiverTraySymbolView::ReceiverTraySymbolView(const QString& symbol, double side, QWidget* parent)
    : QWidget(parent), symbol_(symbol), color_(ReceiverDesign::color("secondary", this))
{
    const int whole = static_cast<int>(std::ceil(side));
    setFixedSize(whole, whole);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    ReceiverKitText::hideFromAccessibility(this);
}

void ReceiverTraySymbolView::setColor(const QColor& color)
{
    if (color == color_) return;
    color_ = color;
    update();
}

void ReceiverTraySymbolView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    ReceiverSymbol::paint(painter, symbol_.toStdString(), QRectF(rect()), color_);
}

/*
 * Paints the button's body and drives its label colour, overlay and glow from a single highlight
 * level. Hover, focus and enabled events update the state and call refreshHighlight, which
 * animates the level toward 0 or 1 when the target changes. Each new level passes through
 * setLevel, which stores it, adjusts the glow and asks for a repaint; paintEvent then draws the
 * body and leaves the label to the subclass.
 */
#include "ui-kit/ReceiverActionStyle.h"

#include "ui-kit/ReceiverDesign.h"
#include "ui-kit/ReceiverFocusRing.h"

#include <QEnterEvent>
#include <QEvent>
#include <QFocusEvent>
#include <QGraphicsDropShadowEffect>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

#include <cmath>

namespace {

constexpr double pressedScale = 0.985;
constexpr double disabledOpacity = 0.5;
constexpr double highlightFillOpacity = 0.13;
constexpr double controlFillOpacity = 0.72;
constexpr double glowRadius = 12;

// Multiplies the alpha the colour already has: 0.5 at an opacity of 0.72 becomes 0.36.
QColor withOpacity(QColor color, double opacity)
{
    color.setAlphaF(static_cast<float>(static_cast<double>(color.alphaF()) * opacity));
    return color;
}

// Mixes alpha as well as the three colour channels. `t` is not clamped; labelColor calls this only
// for levels strictly between 0 and 1.
QColor blend(const QColor& from, const QColor& to, double t)
{
    auto mix = [t](float a, float b) { return static_cast<float>(static_cast<double>(a) + static_cast<double>(b - a) * t); };
    QColor result;
    result.setRgbF(mix(from.redF(), to.redF()), mix(from.greenF(), to.greenF()), mix(from.blueF(), to.blueF()),
                   mix(from.alphaF(), to.alphaF()));
    return result;
}

} // namespace

double ReceiverActionStyle::cornerRadius() const
{
    return ReceiverDesign::metric("controlRadius", 10);
}

double ReceiverActionStyle::controlHeight() const
{
    return compact ? 32 : ReceiverDesign::metric("control", 40);
}

double ReceiverActionStyle::horizontalPadding() const
{
    return compact ? 10 : 16;
}

double ReceiverActionStyle::verticalPadding() const
{
    // With the fallback height both variants are 44 tall outside: 32 + 2 * 6 compact, 40 + 2 * 2
    // regular.
    return compact ? 6 : 2;
}

QFont ReceiverActionStyle::font() const
{
    return compact ? ReceiverDesign::font("small", 13.5, ReceiverDesign::Weight::medium)
                   : ReceiverDesign::font("label", 14.5, ReceiverDesign::Weight::medium);
}

QColor ReceiverActionStyle::labelColor(double highlight, const QWidget* drawer) const
{
    // Tested before quiet, here and in fillColor, so primary wins when both are set. A primary
    // label keeps its colour at every highlight level.
    if (primary) return ReceiverDesign::color("onLight", drawer);
    QColor plain = ReceiverDesign::color(quiet ? "secondary" : "text", drawer);
    if (highlight <= 0) return plain;
    QColor hover = ReceiverDesign::color("hover", drawer);
    return highlight >= 1 ? hover : blend(plain, hover, highlight);
}

QColor ReceiverActionStyle::fillColor(const QWidget* drawer) const
{
    if (primary) return ReceiverDesign::color("light", drawer);
    if (quiet) return Qt::transparent;
    return withOpacity(ReceiverDesign::color("control", drawer), controlFillOpacity);
}

double ReceiverActionStyle::glowOpacity(bool pressed)
{
    return pressed ? 0.6 : 0.42;
}

double ReceiverActionStyle::highlightDuration(bool pressed)
{
    return pressed ? ReceiverDesign::motion("press", 0.28) : ReceiverDesign::motion("glow", 0.28);
}

bool receiverHighlighted(bool enabled, bool hovered, bool focused)
{
    return enabled && (hovered || focused);
}

void receiverFocusEffect(QWidget& widget)
{
    widget.setFocusPolicy(Qt::TabFocus);
    widget.setAttribute(Qt::WA_MacShowFocusRect, false);
}

ReceiverStyledButton::ReceiverStyledButton(ReceiverActionStyle look, QWidget* parent)
    : QAbstractButton(parent), look_(look), animation_(new QVariantAnimation(this)),
      glow_(new QGraphicsDropShadowEffect(this))
{
    // Focus is tracked in keyboardFocused_ and merged in by actionStyle(), so a value passed by
    // the caller must not linger here.
    look_.focused = false;
    setAttribute(Qt::WA_Hover);
    receiverFocusEffect(*this);
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);

    animation_->setEasingCurve(QEasingCurve::InOutQuad);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        setLevel(value.toDouble());
    });

    glow_->setOffset(0, 0);
    // Qt's blur radius spans about twice the shadow radius of the original look.
    glow_->setBlurRadius(2 * glowRadius);
    glow_->setEnabled(false);
    setGraphicsEffect(glow_);

    // Pressing leaves the level alone but changes the glow's opacity, so the same level is applied
    // again to make setLevel read isDown() anew.
    connect(this, &QAbstractButton::pressed, this, [this] { setLevel(level_); update(); });
    connect(this, &QAbstractButton::released, this, [this] { setLevel(level_); update(); });
}

ReceiverStyledButton::~ReceiverStyledButton() = default;

ReceiverActionStyle ReceiverStyledButton::actionStyle() const
{
    ReceiverActionStyle look = look_;
    look.focused = keyboardFocused_;
    return look;
}

bool ReceiverStyledButton::highlighted() const
{
    return receiverHighlighted(isEnabled(), hovered_, keyboardFocused_);
}

QRectF ReceiverStyledButton::controlRect() const
{
    double padding = look_.verticalPadding();
    // The vertical padding lies outside the fill, while the horizontal padding lies inside it and
    // is taken off only for the label.
    return QRectF(0, padding, width(), height() - 2 * padding);
}

QSize ReceiverStyledButton::sizeHint() const
{
    QSizeF label = labelSize();
    // Rounded up so that a fractional label is not cut short: 61.3 + 2 * 16 gives 94.
    double width = std::ceil(label.width() + 2 * look_.horizontalPadding());
    double height = std::ceil(look_.controlHeight() + 2 * look_.verticalPadding());
    return QSize(static_cast<int>(width), static_cast<int>(height));
}

QSize ReceiverStyledButton::minimumSizeHint() const
{
    QSize hint = sizeHint();
    // Leaves no room for the label itself, so a layout may squeeze it to nothing and paintLabel
    // must cope with an empty area.
    return QSize(static_cast<int>(std::ceil(2 * look_.horizontalPadding())), hint.height());
}

void ReceiverStyledButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    if (!isEnabled()) painter.setOpacity(disabledOpacity);

    QRectF control = controlRect();
    if (isDown() && isEnabled()) {
        QPointF centre = rect().toRectF().center();
        // Scaling about the centre keeps the button in place: 200 wide shrinks to 197, 1.5 from
        // each side. Scaling about the origin would pull it to the top left.
        painter.translate(centre);
        painter.scale(pressedScale, pressedScale);
        painter.translate(-centre);
    }

    double radius = look_.cornerRadius();
    QPainterPath shape;
    shape.addRoundedRect(control, radius, radius);
    painter.fillPath(shape, look_.fillColor(this));
    if (level_ > 0) {
        painter.fillPath(shape, withOpacity(ReceiverDesign::color("signal", this), highlightFillOpacity * level_));
    }

    // Keeps a label larger than its area within the rounded control.
    painter.setClipPath(shape);
    double padding = look_.horizontalPadding();
    QRectF labelArea = control.adjusted(padding, 0, -padding, 0);
    painter.setFont(look_.font());
    paintLabel(painter, labelArea, look_.labelColor(level_, this));
    // keyboardFocused_ outlives the window's deactivation, so hasFocus() is needed to keep the
    // ring out of an inactive window.
    if (keyboardFocused_ && hasFocus() && isEnabled()) {
        // The ring is given the colour seen beneath it. A quiet button's fill has alpha 0, which
        // leaves the plain panel colour.
        const QColor under = ReceiverDesign::over(look_.fillColor(this), ReceiverFocusRing::panel(this));
        ReceiverFocusRing::paint(painter, control, radius, under, this);
    }
}

void ReceiverStyledButton::enterEvent(QEnterEvent* event)
{
    hovered_ = true;
    refreshHighlight();
    QAbstractButton::enterEvent(event);
}

void ReceiverStyledButton::leaveEvent(QEvent* event)
{
    hovered_ = false;
    refreshHighlight();
    QAbstractButton::leaveEvent(event);
}

void ReceiverStyledButton::focusInEvent(QFocusEvent* event)
{
    QAbstractButton::focusInEvent(event);
    // Coming back with its window, a button keeps the kind of focus it had.
    if (event->reason() != Qt::ActiveWindowFocusReason) keyboardFocused_ = true;
    refreshHighlight();
}

void ReceiverStyledButton::focusOutEvent(QFocusEvent* event)
{
    QAbstractButton::focusOutEvent(event);
    // When the window is deactivated the flag stays, which is what lets focusInEvent leave it
    // untouched on return.
    if (event->reason() != Qt::ActiveWindowFocusReason) keyboardFocused_ = false;
    refreshHighlight();
}

void ReceiverStyledButton::changeEvent(QEvent* event)
{
    QAbstractButton::changeEvent(event);
    // hovered_ is kept while disabled, so enabling the button under the pointer lights it again.
    if (event->type() == QEvent::EnabledChange) refreshHighlight();
}

void ReceiverStyledButton::refreshHighlight()
{
    bool target = highlighted();
    // Focus arriving on a button already hovered changes no target and must not restart a running
    // animation.
    if (target == target_) return;
    target_ = target;
    double end = target ? 1.0 : 0.0;
    // Stopped before either branch, or a running animation would overwrite the level set directly
    // below.
    animation_->stop();
    double duration = ReceiverActionStyle::highlightDuration(isDown());
    // Written as a negation so that a NaN duration also takes the direct path, as zero and
    // negative ones do.
    if (ReceiverDesign::reduceMotion(this) || !(duration > 0)) {
        setLevel(end);
        return;
    }
    // Starting from the drawn level avoids a jump on reversal: leaving at 0.4 fades from 0.4 to 0,
    // over the full duration.
    animation_->setStartValue(level_);
    animation_->setEndValue(end);
    animation_->setDuration(static_cast<int>(std::lround(duration * 1000)));
    animation_->start();
}

void ReceiverStyledButton::setLevel(double level)
{
    level_ = level;
    // Half the level on an unpressed button gives 0.5 * 0.42 = 0.21. At zero the effect is
    // switched off, so the button is drawn without passing through it.
    double glow = level_ * ReceiverActionStyle::glowOpacity(isDown());
    glow_->setColor(withOpacity(ReceiverDesign::color("signal", this), glow));
    glow_->setEnabled(glow > 0);
    update();
}

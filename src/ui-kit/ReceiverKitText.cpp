/*
 * Builds the kit's labels, gives widgets an accessible value or hides them from assistive tools,
 * and draws fitted text and plain buttons. The accessibility setters store dynamic properties on
 * the widget and register it with one process-wide factory, which reads those properties to choose
 * the interface. The fitted text routes its height, line count and painting through fittedFont(),
 * so layout and drawing agree for a given width. The plain button tracks how focus arrived and
 * lays the ring over whatever its subclass paints.
 */
#include "ui-kit/ReceiverKitText.h"

#include "ui-kit/ReceiverDesign.h"
#include "ui-kit/ReceiverFocusRing.h"
#include "ui-kit/KitTextMeasure.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFocusEvent>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <mutex>
#include <unordered_map>

namespace ReceiverKitText {

QFont pixelFont(int pixels, QFont::Weight weight)
{
    QFont font;
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

// Plain text format keeps markup in the text from being interpreted. A label that does not wrap
// gets a fixed vertical policy, since its height does not depend on its width.
QLabel* label(const QString& text, const QFont& font, LabelOptions options, QWidget* parent)
{
    auto* result = new QLabel(parent);
    result->setTextFormat(Qt::PlainText);
    result->setText(text);
    result->setFont(font);
    result->setWordWrap(options.wrap);
    result->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    if (options.selectable) result->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // A wrapping text takes its height for the width it gets and grows downwards.
    QSizePolicy policy(QSizePolicy::Preferred, options.wrap ? QSizePolicy::Preferred : QSizePolicy::Fixed);
    policy.setHeightForWidth(options.wrap);
    result->setSizePolicy(policy);
    setColor(result, options.color);
    return result;
}

void setText(QLabel* label, const QString& text)
{
    if (label->text() != text) label->setText(text);
}

// The token is resolved once, here, and written into the widget's own palette under both text
// roles, so the widget keeps that colour until the next call.
void setColor(QWidget* widget, std::string_view token)
{
    QPalette palette = widget->palette();
    QColor color = ReceiverDesign::color(token, widget);
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

namespace {

constexpr const char* valueProperty = "movraAccessibleValue";

// Reports the Button role whatever the widget's class. The value is read from the property at each
// query, so a later setAccessibleValue() needs no new interface.
class ValuedAccessible final : public QAccessibleWidget {
public:
    explicit ValuedAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::Button) {}

    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Value) return widget()->property(valueProperty).toString();
        return QAccessibleWidget::text(kind);
    }
};

constexpr const char* hiddenProperty = "movraAccessibleHidden";

// The widget still has an interface, but one without a role and with the invisible state set on
// top of its usual states.
class HiddenAccessible final : public QAccessibleWidget {
public:
    explicit HiddenAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::NoRole) {}

    QAccessible::State state() const override
    {
        QAccessible::State hidden = QAccessibleWidget::state();
        hidden.invisible = true;
        return hidden;
    }
};

// The widgets this file was handed, by the address of their object. Qt asks
// the factory about every object that gets an accessible face, the web
// engine's own among them, whose type information the engine does not export:
// casting such an object, even qobject_cast to QWidget*, is a downcast the
// sanitizer's type check cannot verify and reports. So a foreign object is
// never cast: only an address found here is answered, with the widget pointer
// kept when it was still typed. Accessibility runs on the GUI thread alone.
std::unordered_map<const QObject*, QWidget*>& kitWidgets()
{
    static std::unordered_map<const QObject*, QWidget*> widgets;
    return widgets;
}

void remember(QWidget* widget)
{
    // emplace() refuses an address already listed, so repeated calls for one widget make a single
    // `destroyed` connection.
    if (!kitWidgets().emplace(widget, widget).second) return;
    // ~QObject sends `destroyed` before the address can be taken by another object.
    QObject::connect(widget, &QObject::destroyed, [](QObject* gone) { kitWidgets().erase(gone); });
}

// The lookup compares addresses and never dereferences the object. Hidden is tested first, so a
// widget with both properties is hidden; a null result leaves the object to Qt's other factories
// and its default interface.
QAccessibleInterface* kitAccessible(const QString&, QObject* object)
{
    const auto found = kitWidgets().find(object);
    if (found == kitWidgets().end()) return nullptr;
    QWidget* widget = found->second;
    if (widget->property(hiddenProperty).toBool()) return new HiddenAccessible(widget);
    if (widget->property(valueProperty).isValid()) return new ValuedAccessible(widget);
    return nullptr;
}

// The factory goes in once per process, on first use, while each widget passed here is remembered.
void installFactory(QWidget* widget)
{
    static std::once_flag factory;
    std::call_once(factory, [] { QAccessible::installFactory(kitAccessible); });
    remember(widget);
}

} // namespace

// Qt caches the interface it creates for an object, so call this before assistive tools first ask
// about the widget.
void hideFromAccessibility(QWidget* widget)
{
    installFactory(widget);
    widget->setProperty(hiddenProperty, true);
}

bool hiddenFromAccessibility(const QWidget* widget)
{
    return widget->property(hiddenProperty).toBool();
}

void setAccessibleValue(QWidget* widget, const QString& value)
{
    installFactory(widget);
    // An unset property reads as an empty string, so an empty first value returns here and leaves
    // the property unset; kitAccessible() then makes no valued interface for it.
    if (widget->property(valueProperty).toString() == value) return;
    widget->setProperty(valueProperty, value);
    // The property is written before the event goes out, because a listener that asks back reads
    // the value from it.
    if (QAccessible::isActive()) {
        QAccessibleValueChangeEvent event(widget, value);
        QAccessible::updateAccessibility(&event);
    }
}

QString accessibleValue(const QWidget* widget)
{
    return widget->property(valueProperty).toString();
}

} // namespace ReceiverKitText

// maxLines is raised to at least 1. The height-for-width policy makes layouts ask heightForWidth()
// instead of relying on the size hint's height.
ReceiverFittedText::ReceiverFittedText(const QString& text, const QFont& font, int maxLines, double minimumScale,
                                       QWidget* parent)
    : QWidget(parent), text_(text), font_(font), maxLines_(std::max(1, maxLines)), minimumScale_(minimumScale)
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void ReceiverFittedText::setText(const QString& text)
{
    if (text == text_) return;
    text_ = text;
    // A new text can change the width hint and the number of lines, so the layout is asked again
    // as well as the painting.
    updateGeometry();
    update();
}

void ReceiverFittedText::setAlignment(Qt::Alignment alignment)
{
    alignment_ = alignment;
    update();
}

// Tries the given font first, then each whole pixel size below it. With 15 pixels and a scale of
// 0.75 the limit is 11.25, rounded up to 12, so 14, 13 and 12 are tried. If none fits, the
// smallest is returned and the caller must cut the text at maxLines_. A scale of 1 or more never
// shrinks.
QFont ReceiverFittedText::fittedFont(double width) const
{
    if (KitTextMeasure::Layout(text_, font_, width).lines() <= maxLines_ || minimumScale_ >= 1) return font_;
    // Whole pixel sizes from the given one down to the smallest allowed; the first that fits wins.
    int size = font_.pixelSize() > 0 ? font_.pixelSize() : static_cast<int>(std::lround(font_.pointSizeF()));
    int smallest = static_cast<int>(std::ceil(size * minimumScale_));
    QFont font = font_;
    for (int candidate = size - 1; candidate >= smallest; --candidate) {
        font.setPixelSize(candidate);
        if (KitTextMeasure::Layout(text_, font, width).lines() <= maxLines_) return font;
    }
    // Reached when no size fitted or there was none to try; a scale of 0 would give size 0, hence
    // the floor of 1.
    font.setPixelSize(std::max(1, smallest));
    return font;
}

int ReceiverFittedText::shownLines(double width) const
{
    // Even the smallest font may need more lines than allowed, and those beyond maxLines_ are not
    // drawn.
    return std::min(KitTextMeasure::Layout(text_, fittedFont(width), width).lines(), maxLines_);
}

int ReceiverFittedText::heightForWidth(int width) const
{
    QFont font = fittedFont(width);
    KitTextMeasure::Layout layout(text_, font, width);
    return static_cast<int>(std::ceil(layout.height(maxLines_)));
}

QSize ReceiverFittedText::sizeHint() const
{
    // A width this large keeps lines from wrapping, so the hint asks for the text's natural width
    // in the unshrunk font.
    KitTextMeasure::Layout layout(text_, font_, 1e6);
    int width = static_cast<int>(std::ceil(layout.naturalWidth()));
    return QSize(width, heightForWidth(std::max(width, 1)));
}

QSize ReceiverFittedText::minimumSizeHint() const
{
    // A minimum width of 0 lets a layout squeeze the text, which then wraps or shrinks; the height
    // is the one needed at the current width.
    return QSize(0, heightForWidth(std::max(width(), 1)));
}

void ReceiverFittedText::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // Fades with a disabled control it labels, as the control's own drawing does.
    if (!isEnabled()) painter.setOpacity(0.5);
    // The Active group is used even when disabled, since the opacity above already does the
    // fading.
    painter.setPen(palette().color(QPalette::Active, QPalette::WindowText));
    QFont font = fittedFont(width());
    // The layout handles the horizontal alignment alone; the vertical part is the offset below, so
    // a 20 high text in a 40 high widget starts at 10.
    KitTextMeasure::Layout layout(text_, font, width(), alignment_ & Qt::AlignHorizontal_Mask);
    double height = layout.height(maxLines_);
    double top = (alignment_ & Qt::AlignVCenter) ? (this->height() - height) / 2 : 0;
    layout.draw(painter, QPointF(0, top), maxLines_);
}

ReceiverPlainButton::ReceiverPlainButton(QWidget* parent) : QAbstractButton(parent)
{
    // Tab focus alone means a mouse click does not move the focus here; WA_Hover makes Qt repaint
    // as the pointer enters and leaves.
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_Hover);
}

// Both tests matter: the flag outlives a window's deactivation, while hasFocus() is false during
// it.
bool ReceiverPlainButton::showsFocusRing() const
{
    return keyboardFocused_ && hasFocus();
}

void ReceiverPlainButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    if (!isEnabled()) painter.setOpacity(0.5);
    // The content comes first so the ring lies on top; the ring's painting resets the opacity, so
    // it is not faded with a disabled button.
    paintContent(painter);
    if (showsFocusRing()) ReceiverFocusRing::paint(painter, QRectF(rect()), focusRadius_, ReceiverFocusRing::panel(this), this);
}

void ReceiverPlainButton::focusInEvent(QFocusEvent* event)
{
    QAbstractButton::focusInEvent(event);
    // Activation returns focus the widget already had, so the flag stays as it was. Any other
    // reason sets it, including a setFocus() from code.
    if (event->reason() != Qt::ActiveWindowFocusReason) keyboardFocused_ = true;
    update();
}

void ReceiverPlainButton::focusOutEvent(QFocusEvent* event)
{
    QAbstractButton::focusOutEvent(event);
    // Losing focus to another window keeps the flag, so the ring comes back when this window is
    // active again.
    if (event->reason() != Qt::ActiveWindowFocusReason) keyboardFocused_ = false;
    update();
}

#pragma once

// The look of the kit's push buttons: a rounded, token-coloured rectangle that
// brightens with a soft glow when hovered or keyboard-focused, shrinks slightly
// while pressed and fades when disabled; keyboard focus also draws the kit's
// focus ring (ReceiverFocusRing), since the glow alone hardly changes a filled
// button. ReceiverStyledButton carries it; the tray's rows derive from it to
// draw labels of their own.

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QRectF>

class QGraphicsDropShadowEffect;
class QPainter;
class QVariantAnimation;

struct ReceiverActionStyle {
    bool primary = false;
    bool quiet = false;
    bool focused = false;
    bool compact = false;

    double cornerRadius() const;
    // Height of the filled control, without the vertical padding.
    double controlHeight() const;
    double horizontalPadding() const;
    double verticalPadding() const;
    QFont font() const;
    // The label colour at a highlight level from 0 (none) to 1 (full).
    QColor labelColor(double highlight, const QWidget* drawer) const;
    // Transparent for a quiet button.
    QColor fillColor(const QWidget* drawer) const;
    // Opacity of the "signal" glow at full highlight.
    static double glowOpacity(bool pressed);
    // Seconds; 0 when the highlight changes without animation.
    static double highlightDuration(bool pressed);
};

// A disabled view never highlights.
bool receiverHighlighted(bool enabled, bool hovered, bool focused);

// Takes buttons out of the focus chain for clicks (tabbing still reaches them)
// and leaves the focus ring to the button's own highlight.
void receiverFocusEffect(QWidget& widget);

class ReceiverStyledButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit ReceiverStyledButton(ReceiverActionStyle look, QWidget* parent = nullptr);
    ~ReceiverStyledButton() override;

    // The look with `focused` taken from the button's keyboard focus.
    ReceiverActionStyle actionStyle() const;
    // Focus reached from the keyboard; the focus a window hands its first
    // control when it opens does not count, so no button glows unasked.
    bool keyboardFocused() const { return keyboardFocused_; }
    bool isHovered() const { return hovered_; }
    bool highlighted() const;
    // The drawn highlight, 0 to 1; it follows highlighted() over the token duration.
    double highlightLevel() const { return level_; }
    // The filled control inside the padding.
    QRectF controlRect() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    // The label's natural size and its drawing inside the control (padding removed).
    virtual QSizeF labelSize() const = 0;
    virtual void paintLabel(QPainter& painter, const QRectF& area, const QColor& color) const = 0;

    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refreshHighlight();
    void setLevel(double level);

    ReceiverActionStyle look_;
    bool hovered_ = false;
    bool keyboardFocused_ = false;
    bool target_ = false;
    double level_ = 0;
    QVariantAnimation* animation_;
    QGraphicsDropShadowEffect* glow_;
};

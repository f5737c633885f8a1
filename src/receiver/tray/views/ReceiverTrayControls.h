#pragma once

// The tray panel's small controls: the button in a detail row, the receiving
// toggle and the header's icon buttons (each with its look as a value), a text
// line measured and drawn with one layout, a symbol in a square (drawn by the
// kit's ReceiverSymbol), and the plain row button whose children make its label.

#include "ui-kit/ReceiverDesign.h"

#include <QAbstractButton>
#include <QColor>
#include <QString>
#include <QWidget>

#include <functional>

class QPainter;

// The row buttons of the detail screen.
struct ReceiverTrayActionStyle {
    bool enabled = true;
    bool hovered = false;

    // Opacity of the accent fill behind the label.
    double fillOpacity(bool pressed) const;
};

// The shared rule of the receiving toggle and the header icons.
struct ReceiverTrayToggleStyle {
    bool enabled = true;
    bool reduceMotion = false;
    bool hovered = false;

    bool active(bool pressed) const { return enabled && (hovered || pressed); }
    double opacity() const { return enabled ? 1 : 0.45; }
    double scale(bool pressed) const { return pressed && enabled ? 0.94 : 1; }
    // Seconds the active background takes to change; 0 with reduced motion.
    double animation() const;
};

struct ReceiverTrayIconStyle : ReceiverTrayToggleStyle {};

// The keyboard focus of the tray's own controls: the kit's focus ring inside
// the widget's edge over `under`, drawn only while it has the focus.
void paintFocusRing(QPainter& painter, const QWidget& widget, double radius, const QColor& under);
// What the tray's controls are drawn over.
QColor panelBackground(const QWidget* widget);

// A text in at most `maxLines` lines at its width, never shorter than `minimumHeight`.
// It measures and draws with the kit's KitTextMeasure::Layout, as the kit's
// ReceiverFittedText does, but as a label inside a tray row: it never shrinks its
// font, draws the colour its row sets (no fade of its own when disabled), keeps
// a floor height, passes presses to its row and asks for one line's height.
class ReceiverTrayLine final : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QString text READ text)
public:
    ReceiverTrayLine(const QFont& font, int maxLines, QWidget* parent = nullptr);

    void setText(const QString& text);
    QString text() const { return text_; }
    void setColor(const QColor& color);
    void setMaxLines(int maxLines);
    void setMinimumTextHeight(double height);
    // Lines the text takes at the widget's width, at most maxLines.
    int shownLines() const;
    // Lines the text takes at the widget's width.
    int lines() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    QFont font_;
    QColor color_;
    int maxLines_;
    double minimumHeight_ = 0;
};

// A button with a text label in the detail rows' look.
class ReceiverTrayActionButton final : public QAbstractButton {
    Q_OBJECT
public:
    ReceiverTrayActionButton(const QString& title, std::function<void()> press, QWidget* parent = nullptr);

    ReceiverTrayActionStyle style() const { return {isEnabled(), hovered_}; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    bool hovered_ = false;
    std::function<void()> press_;
};

// The receiving toggle (a symbol and a title) or a header icon (a symbol alone).
class ReceiverTrayHeaderButton final : public QAbstractButton {
    Q_OBJECT
public:
    enum class Kind { toggle, icon };

    ReceiverTrayHeaderButton(Kind kind, std::function<void()> press, QWidget* parent = nullptr);

    void setSymbol(const QString& symbol);
    // The toggle's colour for its symbol and title; icons take theirs from the state.
    void setLabelColor(const QColor& color);
    ReceiverTrayToggleStyle style() const;
    double activeLevel() const { return level_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void follow();

    Kind kind_;
    QString symbol_;
    QColor labelColor_;
    bool hovered_ = false;
    double level_ = 0;
    class QVariantAnimation* animation_;
    std::function<void()> press_;
};

// A plain button whose child widgets draw its label; the whole rectangle takes the press.
class ReceiverTrayRowButton final : public QAbstractButton {
    Q_OBJECT
public:
    ReceiverTrayRowButton(std::function<void()> press, QWidget* parent = nullptr);

    // Drawn as a card (fill and border) rather than a plain row.
    void setCard(bool card);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool card_ = false;
    std::function<void()> press_;
};

// A filled circle in a tone colour.
class ReceiverTrayDot final : public QWidget {
    Q_OBJECT
public:
    explicit ReceiverTrayDot(QWidget* parent = nullptr);
    void setColor(const QColor& color);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor color_;
};

// A symbol drawn in a square.
class ReceiverTraySymbolView final : public QWidget {
    Q_OBJECT
public:
    ReceiverTraySymbolView(const QString& symbol, double side, QWidget* parent = nullptr);
    void setColor(const QColor& color);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString symbol_;
    QColor color_;
};

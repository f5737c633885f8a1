#pragma once

// Texts of the kit's panels: token-coloured labels that keep their selection
// when a rebuild gives them the same text again, and a text that fits a
// number of lines, first shrinking and then cutting with an ellipsis.

#include <QAbstractButton>
#include <QFont>
#include <QLabel>
#include <QString>
#include <QWidget>

#include <string_view>

namespace ReceiverKitText {

inline QString utf8(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
// The application font at a size in pixels.
QFont pixelFont(int pixels, QFont::Weight weight = QFont::Normal);

struct LabelOptions {
    std::string_view color = "text";
    bool wrap = true;
    bool selectable = false;
};

QLabel* label(const QString& text, const QFont& font, LabelOptions options, QWidget* parent = nullptr);
// Replaces the text only when it changed, so a selection in it survives a rebuild.
void setText(QLabel* label, const QString& text);
// Colours the widget's text with a token colour.
void setColor(QWidget* widget, std::string_view token);
// The value assistive tools read for the widget ("선택됨", ...), beside its accessible name.
void setAccessibleValue(QWidget* widget, const QString& value);
QString accessibleValue(const QWidget* widget);
// Keeps a purely decorative widget away from assistive tools.
void hideFromAccessibility(QWidget* widget);
bool hiddenFromAccessibility(const QWidget* widget);

} // namespace ReceiverKitText

// A text drawn in at most `maxLines` lines: when it needs more, its font shrinks
// down to `minimumScale` of its size, and what still does not fit ends in an ellipsis.
class ReceiverFittedText final : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QString text READ text)
public:
    ReceiverFittedText(const QString& text, const QFont& font, int maxLines, double minimumScale,
                       QWidget* parent = nullptr);

    void setText(const QString& text);
    QString text() const { return text_; }
    void setAlignment(Qt::Alignment alignment);
    // The font the text is drawn with at `width`: the given one, or a smaller one when it must shrink.
    QFont fittedFont(double width) const;
    int shownLines(double width) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    QFont font_;
    int maxLines_;
    double minimumScale_;
    Qt::Alignment alignment_ = Qt::AlignLeft;
};

// A flat button that draws its own content and the kit's focus ring while it has keyboard focus.
class ReceiverPlainButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit ReceiverPlainButton(QWidget* parent = nullptr);

    // The outline's corner radius.
    void setFocusRadius(double radius) { focusRadius_ = radius; }
    bool showsFocusRing() const;

protected:
    virtual void paintContent(QPainter& painter) = 0;
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    double focusRadius_ = 8;
    bool keyboardFocused_ = false;
};

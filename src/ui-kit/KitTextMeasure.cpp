/*
 * Wraps a text once, in the constructor of Layout, then measures, extracts and paints from the
 * stored lines without wrapping again. The text passes through withLineSeparators first, which is
 * why the code that reads it back strips U+2028. The free functions build a temporary Layout from
 * a named font and size and compare its line count with maxLines. keepCommands only converts
 * strings around the rule in KitTextMeasureRules.
 */
#include "ui-kit/KitTextMeasure.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>

namespace KitTextMeasure {

namespace {

// QTextLayout breaks lines only at U+2028; every paragraph or line break of the
// text becomes one, a CR LF pair counting once.
QString withLineSeparators(QString text)
{
    const QChar separator(QChar::LineSeparator);
    // The pair must go first: the loop below would turn its two halves into two separators and add
    // a blank line.
    text.replace(QStringLiteral("\r\n"), QString(separator));
    for (QChar breakChar : {QChar(u'\n'), QChar(u'\r'), QChar(QChar::ParagraphSeparator), QChar(0x0085)}) {
        text.replace(breakChar, separator);
    }
    return text;
}

} // namespace

Layout::Layout(const QString& text, const QFont& font, double columnWidth, Qt::Alignment alignment)
    : layout_(std::make_unique<QTextLayout>(withLineSeparators(text), font)), font_(font), width_(columnWidth)
{
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setAlignment(alignment);
    layout_->setTextOption(option);
    layout_->setCacheEnabled(true);
    layout_->beginLayout();
    double y = 0;
    int counted = 0;
    for (;;) {
        QTextLine line = layout_->createLine();
        if (!line.isValid()) break;
        // The width decides how much text this line takes, so it is set before the height is read
        // and the next line created.
        line.setLineWidth(columnWidth);
        line.setPosition(QPointF(0, y));
        y += line.height();
        // The empty line after a trailing line break holds no text and is not counted.
        if (line.textLength() > 0) ++counted;
    }
    layout_->endLayout();
    // An empty text counts no line above and is reported as 1.
    lines_ = std::max(counted, 1);
}

// Defaulted here because the header only forward-declares QTextLayout, and unique_ptr needs the
// complete type to delete it. A moved-from Layout has a null layout_, so it must not be measured
// or drawn.
Layout::~Layout() = default;
Layout::Layout(Layout&&) noexcept = default;
Layout& Layout::operator=(Layout&&) noexcept = default;

double Layout::height(int shown) const
{
    // For "a\n" the layout has two lines but lines_ is 1, so the empty last one adds no height.
    int count = std::min(shown, lines_);
    double total = 0;
    for (int i = 0; i < count && i < layout_->lineCount(); ++i) total += layout_->lineAt(i).height();
    return total;
}

double Layout::naturalWidth() const
{
    double widest = 0;
    for (int i = 0; i < layout_->lineCount(); ++i) widest = std::max(widest, layout_->lineAt(i).naturalTextWidth());
    return widest;
}

std::vector<QString> Layout::lineTexts() const
{
    std::vector<QString> result;
    for (int i = 0; i < layout_->lineCount(); ++i) {
        QTextLine line = layout_->lineAt(i);
        // A blank line in the middle still holds its separator, so it is kept and comes out as an
        // empty string.
        if (line.textLength() == 0) continue;
        QString text = layout_->text().mid(line.textStart(), line.textLength());
        text.remove(QChar(QChar::LineSeparator));
        result.push_back(text);
    }
    return result;
}

void Layout::draw(QPainter& painter, const QPointF& topLeft, int shown) const
{
    int count = std::min({shown, lines_, layout_->lineCount()});
    for (int i = 0; i < count; ++i) {
        QTextLine line = layout_->lineAt(i);
        // With 5 lines and `shown` 3, only i == 2 is cut; with `shown` 5 none is.
        bool cut = i == count - 1 && count < lines_;
        if (!cut) {
            // The line adds the position set in the constructor, so each gets the same topLeft.
            line.draw(&painter, topLeft);
            continue;
        }
        QString rest = layout_->text().mid(line.textStart(), line.textLength());
        rest.remove(QChar(QChar::LineSeparator));
        QFontMetricsF metrics(font_);
        const QString ellipsis(QChar(0x2026));
        // Room for one ellipsis is held back. If the column is 100 wide and the ellipsis 10, a
        // line of 85 comes back unchanged and gets its ellipsis below, while one of 97 is
        // shortened and already ends in one.
        QString elided = metrics.elidedText(rest, Qt::ElideRight, width_ - metrics.horizontalAdvance(ellipsis));
        if (elided == rest) elided += ellipsis;
        QFont previous = painter.font();
        painter.setFont(font_);
        // drawText with a point expects the baseline, hence the ascent.
        painter.drawText(QPointF(topLeft.x() + line.x(), topLeft.y() + line.y() + line.ascent()), elided);
        painter.setFont(previous);
    }
}

QFont font(std::string_view name, double size, ReceiverDesign::Weight weight)
{
    return ReceiverDesign::font(name, size, weight);
}

int lines(const QString& text, double columnWidth, std::string_view name, double size, ReceiverDesign::Weight weight)
{
    if (text.isEmpty()) return 1;
    return Layout(text, KitTextMeasure::font(name, size, weight), columnWidth).lines();
}

int shownLines(const QString& text, double columnWidth, std::string_view name, double size,
               ReceiverDesign::Weight weight)
{
    return std::min(lines(text, columnWidth, name, size, weight), maxLines);
}

bool needsDetail(const QString& text, double columnWidth, std::string_view name, double size,
                 ReceiverDesign::Weight weight)
{
    // Exactly maxLines lines still fit, so 3 gives false and 4 gives true.
    return lines(text, columnWidth, name, size, weight) > maxLines;
}

QString keepCommands(const QString& text)
{
    // The std::string argument selects the string_view overload, so this does not call itself.
    return QString::fromStdString(keepCommands(text.toStdString()));
}

} // namespace KitTextMeasure

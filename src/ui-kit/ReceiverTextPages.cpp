/*
 * Joins the page cutting rules, which work on UTF-8 strings and a measuring callback, to Qt's text
 * layout. split shrinks the offered area to a box, then has the rules measure candidate runs
 * through measure, with one font throughout, and converts the resulting pages back to QString.
 */
#include "ui-kit/ReceiverTextPages.h"

#include "ui-kit/ReceiverDesign.h"

#include <QTextLayout>

namespace ReceiverTextPages {

QFont measuringFont()
{
    return ReceiverDesign::font("body", 15);
}

double measure(const QString& text, const QFont& font, double width)
{
    // QTextLayout breaks lines only at U+2028.
    QString lines = text;
    // The pair goes first: replaced singly, its two characters would make two breaks and count an
    // extra line.
    lines.replace(QStringLiteral("\r\n"), QString(QChar(QChar::LineSeparator)));
    lines.replace(QChar(u'\n'), QChar(QChar::LineSeparator));
    lines.replace(QChar(u'\r'), QChar(QChar::LineSeparator));
    QTextLayout layout(lines, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    double height = 0;
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        // The width comes before the height is read, since setting it is what lays the line out.
        line.setLineWidth(width);
        line.setPosition(QPointF(0, height));
        height += line.height();
    }
    layout.endLayout();
    return height;
}

std::vector<QString> split(const QString& text, double width, double height)
{
    QFont font = measuringFont();
    Box area = box(width, height, ReceiverDesign::metric("body", 15));
    auto pages = split(text.toStdString(), area.height, [&](std::string_view candidate) {
        return measure(QString::fromUtf8(candidate.data(), static_cast<qsizetype>(candidate.size())), font, area.width);
    });
    std::vector<QString> result;
    result.reserve(pages.size());
    for (const auto& page : pages) result.push_back(QString::fromStdString(page));
    return result;
}

} // namespace ReceiverTextPages

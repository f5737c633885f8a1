/*
 * Checks the line breaking behind the tray text: how many lines a text takes, how many are shown,
 * and when a detail view is needed. The counting functions take a text, a column width, a font
 * name and a size, while Layout breaks the text once and then gives its lines, their heights and
 * the drawing. Expected counts rest on words built from the font's own metrics, so they hold for
 * whatever font the test machine has. Drawing is checked by looking for ink in an image.
 */
#include "ui-kit/KitTextMeasure.h"

#include "UiKitTestSupport.h"

#include <QFontMetricsF>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

namespace {

using KitTextMeasure::Layout;

class TrayText : public ::testing::Test {
protected:
    // The font name "small" is looked up through the design tokens, so they must be set before any
    // test measures.
    static void SetUpTestSuite() { UiKitTest::useTokens(UiKitTest::shippedTokens()); }

    static QFont small() { return KitTextMeasure::font("small", 12); }

    // A word between 55 % and 90 % of the tray width: every one takes a line of its own.
    static QString lineWord()
    {
        QFontMetricsF metrics(small());
        // Grows by one letter until it reaches 0.7 of the width. Two such words need at least 1.4
        // widths, so they can never share a line.
        QString word;
        while (metrics.horizontalAdvance(word) < 0.7 * KitTextMeasure::width) word += QLatin1Char('m');
        return word;
    }

    static QString words(int count)
    {
        QStringList list;
        for (int i = 0; i < count; ++i) list << lineWord();
        return list.join(QLatin1Char(' '));
    }

    static int lines(const QString& text) { return KitTextMeasure::lines(text, KitTextMeasure::width, "small", 12); }
};

TEST_F(TrayText, CountsEveryDrawnLineAndNeedsDetailAboveThree)
{
    struct Case {
        QString text;
        int lines;
    };
    // An empty text still takes one line, "\r\n" is a single break, and a break at the very end
    // adds no line, while an empty line in the middle counts.
    const Case cases[] = {
        {QString(), 1},
        {QStringLiteral("연결됨"), 1},
        {QStringLiteral("a\nb"), 2},
        {QStringLiteral("a\r\nb"), 2},
        {QStringLiteral("a\n"), 1},
        {QStringLiteral("a\n\nb"), 3},
        {QStringLiteral("a\nb\nc"), 3},
        {QStringLiteral("a\nb\nc\nd"), 4},
        {words(1), 1},
        {words(3), 3},
        {words(4), 4},
        {words(5), 5},
        {words(2) + QStringLiteral("\nb"), 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(lines(c.text), c.lines);
        // At most three lines are shown: five measured lines give 3 here and ask for detail, three
        // give 3 and do not.
        EXPECT_EQ(KitTextMeasure::shownLines(c.text, KitTextMeasure::width, "small", 12), std::min(c.lines, 3));
        EXPECT_EQ(KitTextMeasure::needsDetail(c.text, KitTextMeasure::width, "small", 12), c.lines > 3);
    }
}

TEST_F(TrayText, AWordWiderThanTheColumnBreaksInside)
{
    // Without spaces there is nowhere to break but inside. Three parts of at least 0.7 make 2.1
    // widths or more, too much for two lines.
    QString word = lineWord() + lineWord() + lineWord();
    EXPECT_EQ(lines(word), 3);
}

TEST_F(TrayText, NarrowerColumnsAndLargerSizesTakeMoreLines)
{
    QString text = QStringLiteral("수신함 연결이 끊겼습니다. 채팅에서 다시 연결을 요청하거나 연결 안내를 열어 주세요.");
    int wide = KitTextMeasure::lines(text, 336, "small", 12);
    int narrow = KitTextMeasure::lines(text, 120, "small", 12);
    int larger = KitTextMeasure::lines(text, 120, "body", 15);
    // Strictly less, so a width or a size that was ignored would fail here.
    EXPECT_LT(wide, narrow);
    EXPECT_LT(narrow, larger);
}

TEST_F(TrayText, TheReloadCommandNeverBreaksInsideOrBeforeItsSeparator)
{
    const QString command = QStringLiteral("/reload-plugins");
    const QString text = QStringLiteral("플러그인을 다시 불러오세요 · ") + command;
    QFont font = small();
    QFontMetricsF metrics(font);
    auto holdsCommand = [&](const std::vector<QString>& lines) {
        // Copied by value, because the joiners are taken out of the line before the search; with
        // them inside, the plain command would not be found.
        for (QString line : lines) {
            line.remove(QChar(0x2060));
            if (line.contains(command)) return true;
        }
        return false;
    };
    auto separatorStartsALine = [](const std::vector<QString>& lines) {
        for (const QString& line : lines) {
            if (line.startsWith(QChar(0x00B7))) return true;
        }
        return false;
    };
    // Columns from just wide enough for the command to the whole text: somewhere in
    // this range the plain text breaks inside the command or before "·"; the kept one never does.
    bool plainBroke = false;
    for (double column = metrics.horizontalAdvance(QStringLiteral("세요 · ") + command) + 1;
         column < metrics.horizontalAdvance(text) + 2; column += 1) {
        SCOPED_TRACE(column);
        auto plain = Layout(text, font, column).lineTexts();
        plainBroke = plainBroke || !holdsCommand(plain) || separatorStartsALine(plain);
        auto kept = Layout(KitTextMeasure::keepCommands(text), font, column).lineTexts();
        EXPECT_TRUE(holdsCommand(kept));
        EXPECT_FALSE(separatorStartsALine(kept));
    }
    // Proves that the range of columns is a real trial: if the plain text had not broken badly
    // anywhere, the checks on the kept text would show nothing.
    EXPECT_TRUE(plainBroke);
}

TEST_F(TrayText, DrawingShowsTheMeasuredLinesAndNoMore)
{
    QFont font = small();
    Layout layout(words(5), font, KitTextMeasure::width);
    ASSERT_EQ(layout.lines(), 5);
    double shownHeight = layout.height(3);
    // High enough for all five lines and 20 pixels more, so a fourth line drawn by mistake lands
    // in the image and is seen.
    QImage image(static_cast<int>(KitTextMeasure::width) + 20, static_cast<int>(layout.height() + 20),
                 QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        // The inner block ends the painter before the image is read.
        QPainter painter(&image);
        painter.setPen(Qt::black);
        layout.draw(painter, QPointF(0, 0), 3);
    }
    // Rows run from `from` up to but not including `to`. The image starts transparent, so any
    // alpha above 0 is ink.
    auto inkInRows = [&](int from, int to) {
        for (int y = from; y < to && y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                if (qAlpha(image.pixel(x, y)) > 0) return true;
            }
        }
        return false;
    };
    double lineHeight = layout.height(1);
    for (int line = 0; line < 3; ++line) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(inkInRows(static_cast<int>(line * lineHeight), static_cast<int>((line + 1) * lineHeight)));
    }
    // Starts one row below the rounded-up height, so the soft edge of the third line is not taken
    // for a fourth.
    EXPECT_FALSE(inkInRows(static_cast<int>(std::ceil(shownHeight)) + 1, image.height()));
    EXPECT_NEAR(shownHeight, 3 * lineHeight, 0.01);
}

TEST_F(TrayText, TheCutLineEndsInAnEllipsis)
{
    QFont font = small();
    Layout layout(words(5), font, KitTextMeasure::width);
    QImage withEllipsis(400, 200, QImage::Format_ARGB32_Premultiplied);
    QImage uncut(400, 200, QImage::Format_ARGB32_Premultiplied);
    for (auto* image : {&withEllipsis, &uncut}) image->fill(Qt::transparent);
    {
        QPainter painter(&withEllipsis);
        layout.draw(painter, QPointF(0, 0), 3);
    }
    {
        QPainter painter(&uncut);
        // The same three words without a cut, so the first lines agree and the ending of the third
        // is what makes the images differ.
        Layout(words(3), font, KitTextMeasure::width).draw(painter, QPointF(0, 0));
    }
    EXPECT_NE(withEllipsis, uncut);
}

} // namespace

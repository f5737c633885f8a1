#pragma once

// Measuring texts before they are drawn: the tray sizes itself and decides on a
// details button from line counts. Measuring and drawing share one text layout
// (KitTextMeasure::Layout), so a measured line count is the drawn one.

#include "ui-kit/ReceiverDesign.h"
#include "ui-kit/KitTextMeasureRules.h"

#include <QFont>
#include <QString>

#include <climits>
#include <memory>
#include <string_view>
#include <vector>

class QPainter;
class QPointF;
class QTextLayout;

namespace KitTextMeasure {

// A text laid out in a column of a given width: wrapped at word boundaries (inside
// a word only when it is wider than the column), every hard line break kept.
class Layout final {
public:
    Layout(const QString& text, const QFont& font, double columnWidth, Qt::Alignment alignment = Qt::AlignLeft);
    ~Layout();
    Layout(Layout&&) noexcept;
    Layout& operator=(Layout&&) noexcept;

    // Lines that hold text, at least 1.
    int lines() const { return lines_; }
    // Height of the first `shown` lines (all when fewer).
    double height(int shown = INT_MAX) const;
    // Width of the widest line.
    double naturalWidth() const;
    // The text of each line that holds text, line breaks left out.
    std::vector<QString> lineTexts() const;
    // Draws the first `shown` lines from `topLeft`; when text remains, the last
    // drawn line ends in an ellipsis.
    void draw(QPainter& painter, const QPointF& topLeft, int shown = INT_MAX) const;

private:
    std::unique_ptr<QTextLayout> layout_;
    QFont font_;
    double width_ = 0;
    int lines_ = 1;
};

// The kit's family at metric(name, size) points with `weight`.
QFont font(std::string_view name, double size, ReceiverDesign::Weight weight = ReceiverDesign::Weight::regular);

int lines(const QString& text, double columnWidth, std::string_view name, double size,
          ReceiverDesign::Weight weight = ReceiverDesign::Weight::regular);
int shownLines(const QString& text, double columnWidth, std::string_view name, double size,
               ReceiverDesign::Weight weight = ReceiverDesign::Weight::regular);
bool needsDetail(const QString& text, double columnWidth, std::string_view name, double size,
                 ReceiverDesign::Weight weight = ReceiverDesign::Weight::regular);

QString keepCommands(const QString& text);

} // namespace KitTextMeasure

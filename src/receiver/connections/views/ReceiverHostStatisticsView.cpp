/*
 * Draws a host's figures as a rounded card of titled rows. build() clears the card's layout and
 * fills it again from statistics_: a summary sentence or two connection figures, a divider, three
 * message figures and an optional caption. Each group of figures sits in an AdaptiveGrid, which
 * places its cells by hand, without a Qt layout, and reports its height for a given width.
 * setStatistics() skips the rebuild while the value stays the same, so the widgets live until a
 * real change.
 */
#include "receiver/connections/views/ReceiverHostStatisticsView.h"

#include "ui-kit/ReceiverDesign.h"
#include "ui-kit/ReceiverKitText.h"
#include "ui-kit/KitCardStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

using ReceiverKitText::utf8;

namespace {

// One fixed title width lines up what follows in every group: 12 of card margin, 44 of title and
// 12 of spacing put it at x = 68.
constexpr int titleWidth = 44;
constexpr int columnSpacing = 10;
constexpr int rowSpacing = 8;

bool same(const ReceiverConnectionWizard::HostStatistics& a, const ReceiverConnectionWizard::HostStatistics& b)
{
    // A field missing from this comparison would keep its changes off the card. checkedAt counts
    // too, so a new check time with equal figures still rebuilds.
    return a.checkedAt == b.checkedAt && a.confirmedTargets == b.confirmedTargets && a.subscriptions == b.subscriptions
           && a.routes == b.routes && a.accepted == b.accepted && a.pendingRead == b.pendingRead && a.read == b.read
           && a.journalScope == b.journalScope;
}

QLabel* title(const QString& text, QWidget* parent)
{
    auto* label = ReceiverKitText::label(text, ReceiverDesign::font("small", 13, ReceiverDesign::Weight::semibold),
                                         {.color = "text", .wrap = false}, parent);
    label->setFixedWidth(titleWidth);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}

// Columns of at least `minimum` points, as many as fit, sharing the width;
// cells fill them in order and wrap to further rows.
class AdaptiveGrid final : public QWidget {
public:
    AdaptiveGrid(int minimum, QWidget* parent) : QWidget(parent), minimum_(minimum)
    {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    }

    // The cell must be a child of this grid, since place() positions it in the grid's coordinates
    // and nothing here deletes it.
    void add(QWidget* cell) { cells_.push_back(cell); }

    int columns(int width) const
    {
        // n columns need n * minimum + (n - 1) * spacing; adding one spacing to both sides leaves
        // a plain division. With a minimum of 94, a width of 301 gives 311 / 104 = 2 columns and
        // 302 gives 3.
        const int fit = (width + columnSpacing) / (minimum_ + columnSpacing);
        // One column remains even below the minimum width, and there are no more columns than
        // cells. The inner max keeps the upper bound valid for std::clamp when there are no cells.
        return std::clamp(fit, 1, std::max(1, static_cast<int>(cells_.size())));
    }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return place(width, false); }
    QSize sizeHint() const override
    {
        const int count = static_cast<int>(cells_.size());
        // The preferred width holds all cells in one row: three of 94 take 3 * 94 + 2 * 10 = 302.
        const int width = count * minimum_ + (count - 1) * columnSpacing;
        return {width, heightForWidth(width)};
    }
    // The height follows the width (heightForWidth); a minimum height taken at the
    // narrowest width would hold every row open at any wider one.
    QSize minimumSizeHint() const override { return {minimum_, 0}; }

protected:
    // No layout manages the cells, so each resize must place them again, with the same arithmetic
    // that heightForWidth() measured with.
    void resizeEvent(QResizeEvent*) override { place(width(), true); }

private:
    // Lays the cells out (or only measures); returns the height taken.
    int place(int width, bool apply) const
    {
        const int count = columns(width);
        const double columnWidth = (width - (count - 1) * columnSpacing) / static_cast<double>(count);
        // Cells take the floored width, while their left edges are rounded from the exact one, so
        // the error does not add up along a row. At width 310 with three columns the exact width
        // is 96.67: cells are 96 wide at 0, 107 and 213, ending at 309.
        const int cellWidth = std::max(1, static_cast<int>(std::floor(columnWidth)));
        int top = 0;
        for (std::size_t first = 0; first < cells_.size(); first += static_cast<std::size_t>(count)) {
            int rowHeight = 0;
            const std::size_t end = std::min(cells_.size(), first + static_cast<std::size_t>(count));
            // The tallest cell sets the row's height. A cell needs a layout with height for width,
            // as cell() gives it through its wrapping value; a plain QWidget would answer -1.
            for (std::size_t i = first; i < end; ++i) rowHeight = std::max(rowHeight, cells_[i]->heightForWidth(cellWidth));
            if (apply) {
                for (std::size_t i = first; i < end; ++i) {
                    const auto left = static_cast<int>(std::round(static_cast<double>(i - first) * (columnWidth + columnSpacing)));
                    cells_[i]->setGeometry(left, top, cellWidth, cells_[i]->heightForWidth(cellWidth));
                }
            }
            top += rowHeight + rowSpacing;
        }
        // The loop adds a spacing after each row, the last included, so one is taken off: two rows
        // of 38 give 92 - 8 = 84.
        return cells_.empty() ? 0 : top - rowSpacing;
    }

    int minimum_;
    std::vector<QWidget*> cells_;
};

QWidget* cell(const QString& group, const QString& label, const QString& value, const QString& marker, QWidget* parent)
{
    auto* box = new QWidget(parent);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    column->addWidget(
        ReceiverKitText::label(label, ReceiverDesign::font("caption", 12), {.color = "secondary", .wrap = false}, box));
    // Qt 6.4 has no font feature switch for equal-width digits; the kit's fonts
    // draw their default digits of equal width already.
    auto* shown = ReceiverKitText::label(value, ReceiverDesign::font("label", 14, ReceiverDesign::Weight::semibold),
                                         {.color = "text", .wrap = true}, box);
    column->addWidget(shown);
    box->setAccessibleName(group + QStringLiteral(", ") + label + QStringLiteral(", ") + value);
    // The cell carries the identifier; its marker adds "-bounds", as every marker does.
    box->setObjectName(marker);
    KitBoundsMarker::attach(box, marker + QStringLiteral("-bounds"));
    return box;
}

void group(QVBoxLayout* stack, const QString& name, const char* key,
           const std::vector<std::pair<QString, std::string>>& cells, QWidget* parent)
{
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    auto* heading = title(name, parent);
    heading->setAccessibleDescription(QStringLiteral("header"));
    row->addWidget(heading, 0, Qt::AlignTop);
    // Both minimums lead to the same preferred width: 2 * 146 + 10 = 302 and 3 * 94 + 2 * 10 =
    // 302.
    auto* grid = new AdaptiveGrid(cells.size() == 2 ? 146 : 94, parent);
    for (std::size_t i = 0; i < cells.size(); ++i) {
        // The marker counts by position, as in "movra-stat-messages-0", so reordering the cells
        // renames them.
        const QString marker = QStringLiteral("movra-stat-%1-%2").arg(QString::fromLatin1(key)).arg(i);
        grid->add(cell(name, cells[i].first, utf8(cells[i].second), marker, grid));
    }
    row->addWidget(grid, 1);
    stack->addLayout(row);
}

class Divider final : public QWidget {
public:
    explicit Divider(QWidget* parent) : QWidget(parent) { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        QColor line = ReceiverDesign::color("secondary", this);
        line.setAlphaF(0.25f);
        painter.fillRect(rect(), line);
    }
};

} // namespace

ReceiverHostStatisticsView::ReceiverHostStatisticsView(ReceiverConnectionWizard::HostStatistics statistics,
                                                       QWidget* parent)
    : QWidget(parent), statistics_(std::move(statistics))
{
    setObjectName(QString::fromLatin1(identifier));
    setAccessibleName(QString::fromLatin1(identifier));
    // build() fetches this layout through layout() and casts it, so it must be installed before
    // the first build and stay a QVBoxLayout.
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(12, 10, 12, 10);
    stack->setSpacing(8);
    build();
}

QString ReceiverHostStatisticsView::summary(std::int64_t confirmedTargets)
{
    return QStringLiteral("채팅 %1개 모두 구독·원 채팅 경로 정상").arg(confirmedTargets);
}

void ReceiverHostStatisticsView::setStatistics(const ReceiverConnectionWizard::HostStatistics& statistics)
{
    if (same(statistics, statistics_)) return;
    statistics_ = statistics;
    build();
}

void ReceiverHostStatisticsView::build()
{
    auto* stack = static_cast<QVBoxLayout*>(layout());
    // takeAt() hands over the item but not its widget, which is a child of the card and must be
    // deleted separately. Rows are nested layouts and are emptied first; a deleted grid takes its
    // cells along. This reaches one level deep, so a layout nested inside a row would leave its
    // widgets behind.
    while (QLayoutItem* item = stack->takeAt(0)) {
        if (QLayout* inner = item->layout()) {
            while (QLayoutItem* child = inner->takeAt(0)) {
                delete child->widget();
                delete child;
            }
        }
        delete item->widget();
        delete item;
    }
    const auto& s = statistics_;
    const QString connections = QStringLiteral("연결");
    // Tests presence, not value: a count of 0 still draws the summary sentence.
    if (s.confirmedTargets) {
        auto* row = new QHBoxLayout;
        row->setSpacing(12);
        row->addWidget(title(connections, this));
        auto* text = ReceiverKitText::label(summary(*s.confirmedTargets), ReceiverDesign::font("small", 13),
                                            {.color = "text", .wrap = true}, this);
        text->setObjectName(QStringLiteral("movra-stat-summary"));
        text->setAccessibleName(connections + QStringLiteral(", ") + summary(*s.confirmedTargets));
        row->addWidget(text, 1);
        stack->addLayout(row);
    } else {
        group(stack, connections, "connections", {{QStringLiteral("구독"), s.subscriptions},
                                                   {QStringLiteral("원 채팅 경로"), s.routes}}, this);
    }
    stack->addWidget(new Divider(this));
    group(stack, QStringLiteral("메시지"), "messages",
          {{QStringLiteral("전달 접수"), s.accepted}, {QStringLiteral("읽기 대기"), s.pendingRead},
           {QStringLiteral("원문 읽음"), s.read}},
          this);
    if (s.journalScope) {
        auto* caption = ReceiverKitText::label(utf8(*s.journalScope), ReceiverDesign::font("caption", 12),
                                               {.color = "secondary", .wrap = true}, this);
        caption->setObjectName(QStringLiteral("movra-stat-journal"));
        stack->addWidget(caption);
    }
    // The new content may need another height, so the parent's layout is told to ask again.
    updateGeometry();
}

void ReceiverHostStatisticsView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 12, 12);
    // White at 3.5 percent: 0.035 * 255 = 8.925, rounded to an alpha of 9.
    painter.fillPath(shape, QColor(255, 255, 255, static_cast<int>(std::lround(0.035 * 255))));
}

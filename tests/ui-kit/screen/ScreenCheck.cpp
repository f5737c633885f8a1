/*
 * Two passes over a window's descendants build one list of findings. The first works on geometry:
 * visible widgets are measured against their scroll content or the window, texts against the room
 * they ask for, and enabled texts are collected. The second works on pixels: the window is
 * rendered into an image, texts in scroll areas are scrolled into view, and the colours inside
 * each text's rectangle are compared. Events are processed along the way, so a running
 * QApplication is needed.
 */
#include "ScreenCheck.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>

namespace ScreenCheck {

namespace {

std::string name(const QWidget* widget)
{
    std::string text = widget->metaObject()->className();
    if (!widget->objectName().isEmpty()) text += " " + widget->objectName().toStdString();
    return text;
}

// Labels, buttons and the kit's own text widgets all publish a "text" property.
std::optional<QString> textOf(const QWidget* widget)
{
    // property() gives an invalid variant when there is no such property, and a "text" of another
    // type is refused too. An empty string still counts as a text here; callers filter it.
    const QVariant text = widget->property("text");
    if (!text.isValid() || text.typeId() != QMetaType::QString) return std::nullopt;
    return text.toString();
}

bool isControl(const QWidget* widget)
{
    // Buttons count whatever their focus policy; other widgets count once the Tab key can reach
    // them. Focus by click alone does not carry the TabFocus bit.
    return qobject_cast<const QAbstractButton*>(widget) != nullptr || (widget->focusPolicy() & Qt::TabFocus) != 0;
}

// The nearest scroll area whose content holds `widget`.
QScrollArea* scrollerOf(const QWidget* widget)
{
    for (QWidget* parent = widget->parentWidget(); parent != nullptr; parent = parent->parentWidget()) {
        // Scroll bars and the viewport also descend from the area, so the widget must lie below
        // the content itself. The content widget belongs to an outer scroll area or to none.
        if (auto* area = qobject_cast<QScrollArea*>(parent); area != nullptr && area->widget() != nullptr
            && area->widget() != widget && area->widget()->isAncestorOf(widget))
            return area;
    }
    return nullptr;
}

// The widget's rectangle cut by every ancestor up to `top` (a scroll content or the window).
QRect visiblePart(const QWidget* widget, const QWidget* top)
{
    QRect part(widget->mapTo(top, QPoint(0, 0)), widget->size());
    // Stops before `top`, whose own bounds are applied last. A 40 wide button at x 80 in a 100
    // wide parent at the origin comes out 20 wide.
    for (const QWidget* parent = widget->parentWidget(); parent != nullptr && parent != top;
         parent = parent->parentWidget())
        part &= QRect(parent->mapTo(top, QPoint(0, 0)), parent->size());
    return part & top->rect();
}

QImage picture(QWidget& window, QColor behind)
{
    // One image pixel per widget unit, so rectangles from mapTo() index the image directly. The
    // fill shows through wherever the window paints nothing opaque.
    QImage image(window.size(), QImage::Format_RGB32);
    image.fill(behind);
    QPainter painter(&image);
    window.render(&painter, QPoint(), QRegion(), QWidget::DrawWindowBackground | QWidget::DrawChildren);
    return image;
}

// A line box a pixel or two taller than its widget loses leading, not ink; a
// cut line loses far more.
constexpr int lineBoxSlack = 2;

bool needsMoreRoom(const QWidget* widget, const QString& text)
{
    if (text.trimmed().isEmpty()) return false;
    if (const auto* label = qobject_cast<const QLabel*>(widget)) {
        // A wrapped label trades width for height, so only the height at its present width counts:
        // 42 needed in 40 passes, 43 does not. An unwrapped one must have its full hinted width.
        if (label->wordWrap()) return label->heightForWidth(label->width()) > label->height() + lineBoxSlack;
        return label->sizeHint().width() > label->width() || label->sizeHint().height() > label->height() + 1;
    }
    if (widget->hasHeightForWidth()) return widget->heightForWidth(widget->width()) > widget->height() + lineBoxSlack;
    return false;
}

} // namespace

double luminance(QColor c)
{
    auto channel = [](float f) {
        const double v = static_cast<double>(f);
        // Undoes the sRGB curve, which is linear near black. The weights below add up to 1, so
        // black gives 0 and white 1.
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double contrast(QColor a, QColor b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    // Putting the lighter colour on top makes the argument order irrelevant. Black and white give
    // 1.05 / 0.05 = 21, equal colours 1.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

double textContrast(const QImage& image, QRect area)
{
    area &= image.rect();
    // An area without pixels scores the lowest ratio, so faults() reports such a text instead of
    // passing it.
    if (area.isEmpty()) return 1;
    // Sorted and counted in runs rather than a map per pixel: the check runs on
    // every text of every window, and under the sanitizers a node per pixel costs.
    const QImage opaque = image.format() == QImage::Format_RGB32 || image.format() == QImage::Format_ARGB32
        ? image
        : image.convertToFormat(QImage::Format_RGB32);
    std::vector<QRgb> pixels;
    pixels.reserve(static_cast<std::size_t>(area.width()) * static_cast<std::size_t>(area.height()));
    for (int y = area.top(); y <= area.bottom(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(opaque.constScanLine(y));
        // Setting the alpha bits makes equal colours compare equal whatever the fourth byte holds.
        for (int x = area.left(); x <= area.right(); ++x) pixels.push_back(line[x] | 0xff000000u);
    }
    std::sort(pixels.begin(), pixels.end());
    // The most frequent colour; among equals, the lowest.
    QRgb background = pixels.front();
    std::size_t most = 0;
    std::vector<QRgb> colours;
    for (std::size_t start = 0; start < pixels.size();) {
        std::size_t end = start;
        while (end < pixels.size() && pixels[end] == pixels[start]) ++end;
        // Strictly greater keeps the earlier run on a tie: runs of 2, 5 and 5 pixels pick the
        // second.
        if (end - start > most) most = end - start, background = pixels[start];
        colours.push_back(pixels[start]);
        start = end;
    }
    double best = 1;
    for (const QRgb colour : colours) best = std::max(best, contrast(QColor(colour), QColor(background)));
    return best;
}

std::vector<std::string> faults(QWidget& window, QRect screen, QColor behind)
{
    std::vector<std::string> found;
    QApplication::processEvents();
    if (!screen.contains(window.frameGeometry()))
        found.push_back("outside: the window " + name(&window) + " at " + std::to_string(window.frameGeometry().top()) +
                        ".." + std::to_string(window.frameGeometry().bottom()));
    const QRect windowOnScreen = window.geometry() & screen;

    std::vector<QWidget*> texts;
    for (QWidget* widget : window.findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(&window) || widget->size().isEmpty()) continue;
        QScrollArea* scroller = scrollerOf(widget);
        // Rectangles are taken relative to `top`, so a widget far down a long page is whole as
        // long as it fits in the content.
        const QWidget* top = scroller != nullptr ? scroller->widget() : &window;
        const QRect whole(widget->mapTo(top, QPoint(0, 0)), widget->size());
        const QRect part = visiblePart(widget, top);
        if (isControl(widget)) {
            // A control in a scroll area can be scrolled to, so its viewport must be wholly on
            // screen; any other control must be there itself. Adding the window's position turns
            // window coordinates into screen ones.
            const bool onScreen = scroller != nullptr
                ? windowOnScreen.contains(QRect(scroller->viewport()->mapTo(&window, QPoint(0, 0)) + window.geometry().topLeft(),
                                                scroller->viewport()->size()))
                : windowOnScreen.contains(QRect(whole.topLeft() + window.geometry().topLeft(), whole.size()));
            if (!onScreen || part != whole)
                found.push_back("outside: " + name(widget) + " at " + std::to_string(whole.x()) + "," +
                                std::to_string(whole.y()) + " " + std::to_string(whole.width()) + "x" +
                                std::to_string(whole.height()) + ", shown " + std::to_string(part.width()) + "x" +
                                std::to_string(part.height()));
        }
        const auto text = textOf(widget);
        if (!text || text->trimmed().isEmpty()) continue;
        // A cut control is already listed as "outside", so cutting counts here only for other
        // texts; lack of room counts for both.
        if (needsMoreRoom(widget, *text) || (part != whole && !isControl(widget)))
            found.push_back("clipped: " + name(widget) + " \"" + text->toStdString() + "\" needs " +
                            std::to_string(widget->hasHeightForWidth() ? widget->heightForWidth(widget->width())
                                                                       : widget->sizeHint().height()) +
                            " of " + std::to_string(widget->width()) + "x" + std::to_string(widget->height()) +
                            " in " + std::to_string(widget->parentWidget()->height()));
        if (widget->isEnabled()) texts.push_back(widget);
    }

    const QImage image = picture(window, behind);
    // The picture after the last scroll, drawn again only when a scroll moved
    // a content: most texts of a scrolled window share a scroll position.
    QImage scrolled;
    std::vector<QPoint> scrolledAt;
    const auto scrollers = window.findChildren<QScrollArea*>();
    // One place per scroll area, a null point where there is no content, so two lists compare
    // entry by entry. Scrolling changes the content's pos().
    const auto contentPlaces = [&scrollers] {
        std::vector<QPoint> places;
        for (const QScrollArea* scroller : scrollers)
            places.push_back(scroller->widget() != nullptr ? scroller->widget()->pos() : QPoint());
        return places;
    };
    for (QWidget* widget : texts) {
        QImage shot = image;
        QRect area(widget->mapTo(&window, QPoint(0, 0)), widget->size());
        if (QScrollArea* scroller = scrollerOf(widget)) {
            // Scrolled into view, then judged where it is drawn.
            scroller->ensureWidgetVisible(widget, 0, 0);
            QApplication::processEvents();
            // The null test covers the first scrolled text, when nothing has been drawn yet.
            if (auto places = contentPlaces(); scrolled.isNull() || places != scrolledAt) {
                scrolled = picture(window, behind);
                scrolledAt = std::move(places);
            }
            shot = scrolled;
            // Cutting to the viewport keeps pixels drawn around the scroll area out of the count;
            // a text larger than the viewport is judged on its shown part.
            area = QRect(widget->mapTo(&window, QPoint(0, 0)), widget->size()) &
                   QRect(scroller->viewport()->mapTo(&window, QPoint(0, 0)), scroller->viewport()->size());
        }
        const double ratio = textContrast(shot, area);
        if (ratio < 4.5)
            found.push_back("contrast: " + name(widget) + " \"" + textOf(widget)->toStdString() + "\" " +
                            std::to_string(ratio));
    }
    // Scroll areas end at the top left of their content, not at the position they had on entry.
    for (QScrollArea* scroller : scrollers) scroller->ensureVisible(0, 0);
    return found;
}

void keep(QWidget& window, const std::string& folder, const std::string& file, QColor behind)
{
    std::filesystem::create_directories(folder);
    picture(window, behind).save(QString::fromStdString(folder + "/" + file + ".png"));
}

} // namespace ScreenCheck

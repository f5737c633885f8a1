/*
 * Stretches unpainted child widgets behind parts of a card so that their geometry tells others
 * where those parts are. A backdrop follows its parent through an event filter. The size view
 * builds on this: a resize, show or change of parent queues a measurement, which first asks the
 * card window for a fitting height and then calls the owner back if a value moved. Markers are
 * found again by the end of their object name.
 */
#include "ui-kit/KitCardStyle.h"
#include "ui-kit/KitCardWindow.h"

#include "ui-kit/ReceiverKitText.h"

#include <QGuiApplication>
#include <QLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <QWindowStateChangeEvent>

#include <cmath>

namespace {

// The first widget in `root`'s tree (root first, then its children in order, depth first) that `match` accepts.
template <typename Match>
QWidget* findInTree(QWidget* root, const Match& match)
{
    if (!root) return nullptr;
    // Testing a widget before its children lets the outermost match on a branch win.
    if (match(root)) return root;
    for (QObject* child : root->children()) {
        if (auto* widget = qobject_cast<QWidget*>(child)) {
            if (QWidget* found = findInTree(widget, match)) return found;
        }
    }
    return nullptr;
}

} // namespace

QPalette KitCardAppearance::darkPalette()
{
    QPalette palette;
    const QColor label(255, 255, 255, 217);
    const QColor background(30, 30, 32);
    // Active and inactive windows get the same colours, so the card does not change its look when
    // it loses the focus.
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::WindowText, label);
        palette.setColor(group, QPalette::Text, label);
        palette.setColor(group, QPalette::ButtonText, label);
        palette.setColor(group, QPalette::Window, background);
        palette.setColor(group, QPalette::Base, background);
        palette.setColor(group, QPalette::Button, QColor(58, 58, 60));
        palette.setColor(group, QPalette::PlaceholderText, QColor(255, 255, 255, 64));
    }
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(255, 255, 255, 64));
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(255, 255, 255, 64));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(255, 255, 255, 64));
    return palette;
}

KitCardBackdrop::KitCardBackdrop(QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // A child gets no event when its parent is resized, so the backdrop has to watch the parent's
    // events.
    if (parent) parent->installEventFilter(this);
    fill();
    lower();
    // Qt keeps a child added to an already visible parent hidden until it is shown explicitly.
    show();
}

void KitCardBackdrop::fill()
{
    if (QWidget* parent = parentWidget()) {
        if (geometry() != parent->rect()) setGeometry(parent->rect());
    }
}

bool KitCardBackdrop::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize) fill();
    // The base class returns false, so the parent still handles its own resize.
    return QWidget::eventFilter(watched, event);
}

// Size views and bounds markers only name frames; assistive tools skip them.
KitCardSizeView::KitCardSizeView(QWidget* root) : KitCardBackdrop(root)
{
    setObjectName(QString::fromLatin1(identifier));
    ReceiverKitText::hideFromAccessibility(this);
}

void KitCardSizeView::setOnMeasured(Measured onMeasured)
{
    onMeasured_ = std::move(onMeasured);
    scheduleMeasurement();
}

void KitCardSizeView::scheduleMeasurement()
{
    // Several changes in one turn of the event loop share one measurement, which reads the height
    // only when it runs and so sees the latest one.
    if (scheduled_) return;
    scheduled_ = true;
    // The timer's context is this view: a view gone meanwhile measures nothing.
    QTimer::singleShot(0, this, [this] { measure(); });
}

void KitCardSizeView::resizeEvent(QResizeEvent* event)
{
    KitCardBackdrop::resizeEvent(event);
    scheduleMeasurement();
}

bool KitCardSizeView::event(QEvent* event)
{
    // A new parent can mean a different window, and with it another body marker and another window
    // to ask for a height.
    if (event->type() == QEvent::Show || event->type() == QEvent::ParentChange) scheduleMeasurement();
    return KitCardBackdrop::event(event);
}

void KitCardSizeView::measure()
{
    // Cleared before anything else, so that a resize caused by the height request below can queue
    // the next measurement, and an early return does not block later ones.
    scheduled_ = false;
    auto root = KitCardFit::measuredHeight(height());
    if (!root) return;
    QWidget* top = window();
    // Without a parent the view is its own window, and there is no card to measure.
    if (top == this) return;
    QWidget* bodyView = findInTree(top, [](QWidget* w) { return w->objectName() == QLatin1String(bodyIdentifier); });
    // Without a body marker the owner is told a body height of 0.
    double body = bodyView ? bodyView->height() : 0;
    // Asked for on every measurement, even when the height is unchanged; only the callback below
    // is filtered.
    if (auto* fitted = qobject_cast<KitCardWindow*>(top)) fitted->requestContentHeight(*root);
    if (KitCardFit::changed(*root, reportedHeight_) || KitCardFit::changed(body, reportedBody_)) {
        // Stored before the callback runs, so an owner that reads reportedHeight() inside it gets
        // the new value.
        reportedHeight_ = *root;
        reportedBody_ = body;
        if (onMeasured_) onMeasured_(*root, body);
    }
}

namespace KitCardSizeReporter {

KitCardSizeView* attach(QWidget* root, KitCardSizeView::Measured onMeasured)
{
    // The root owns the view as its Qt parent and deletes it; callers must not keep the pointer
    // beyond the root's life.
    auto* view = new KitCardSizeView(root);
    view->setOnMeasured(std::move(onMeasured));
    return view;
}

KitCardSizeView* find(QWidget* root)
{
    // The cast holds because the search accepts nothing but this type; a null result stays null.
    return static_cast<KitCardSizeView*>(
        findInTree(root, [](QWidget* w) { return qobject_cast<KitCardSizeView*>(w) != nullptr; }));
}

} // namespace KitCardSizeReporter

KitBoundsMarkerView::KitBoundsMarkerView(QWidget* part, const QString& identifier)
    : KitCardBackdrop(part)
{
    setIdentifier(identifier);
    ReceiverKitText::hideFromAccessibility(this);
}

void KitBoundsMarkerView::setIdentifier(const QString& identifier)
{
    setObjectName(identifier);
}

namespace KitBoundsMarker {

KitBoundsMarkerView* attach(QWidget* part, const QString& identifier)
{
    return new KitBoundsMarkerView(part, identifier);
}

std::map<QString, QRect> frames(const QWidget* window)
{
    std::map<QString, QRect> result;
    if (!window) return result;
    for (const QWidget* widget : window->findChildren<QWidget*>()) {
        // A marker of a hidden part names nothing the person can see.
        if (!widget->objectName().endsWith(QLatin1String("-bounds")) || !widget->isVisibleTo(window)) continue;
        // If two markers share a name, emplace keeps the frame of the first one found.
        result.emplace(widget->objectName(), QRect(widget->mapTo(window, QPoint(0, 0)), widget->size()));
    }
    return result;
}

} // namespace KitBoundsMarker

KitCardDragSurface::KitCardDragSurface(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("movra-wizard-drag-surface"));
}

void KitCardDragSurface::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        // There is no window handle until the native window exists; a press before that moves
        // nothing.
        if (QWindow* handle = window()->windowHandle()) handle->startSystemMove();
    }
    // Accepted for every button, so the press does not travel on to the parent widget.
    event->accept();
}

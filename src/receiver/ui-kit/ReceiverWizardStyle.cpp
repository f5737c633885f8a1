/*
 * Supplies the wizard card's dark palette, the widgets that lie behind the card and its parts, and
 * the strip that drags the window. A backdrop follows its parent's size through an event filter.
 * The size view builds on that: a resize, a show, a new parent or a new callback queues one
 * measurement, which asks the window for the card's height and tells the owner when a height
 * changed. Bounds markers carry their identifier as the object name, which is how their frames are
 * collected later.
 */
#include "receiver/ui-kit/ReceiverWizardStyle.h"
#include "receiver/ui-kit/ReceiverWizardWindow.h"

#include "receiver/ui-kit/ReceiverKitText.h"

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
    // A null root finds nothing, so callers need no check of their own.
    if (!root) return nullptr;
    if (match(root)) return root;
    for (QObject* child : root->children()) {
        if (auto* widget = qobject_cast<QWidget*>(child)) {
            if (QWidget* found = findInTree(widget, match)) return found;
        }
    }
    return nullptr;
}

} // namespace

// Roles that are not set here keep the values of the default palette.
QPalette ReceiverWizardAppearance::darkPalette()
{
    QPalette palette;
    const QColor label(255, 255, 255, 217);
    const QColor background(30, 30, 32);
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::WindowText, label);
        palette.setColor(group, QPalette::Text, label);
        palette.setColor(group, QPalette::ButtonText, label);
        palette.setColor(group, QPalette::Window, background);
        palette.setColor(group, QPalette::Base, background);
        palette.setColor(group, QPalette::Button, QColor(58, 58, 60));
        palette.setColor(group, QPalette::PlaceholderText, QColor(255, 255, 255, 64));
    }
    // Disabled text gets the placeholder's alpha, 64 of 255 or about a quarter, against 217 or
    // about 85% for active text.
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(255, 255, 255, 64));
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(255, 255, 255, 64));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(255, 255, 255, 64));
    return palette;
}

ReceiverWizardBackdrop::ReceiverWizardBackdrop(QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // Qt does not resize a child along with its parent unless a layout does it, so the backdrop
    // watches the parent's events itself.
    if (parent) parent->installEventFilter(this);
    fill();
    lower();
    // A child added to a parent that is already visible stays hidden until it is shown explicitly.
    show();
}

void ReceiverWizardBackdrop::fill()
{
    if (QWidget* parent = parentWidget()) {
        // The parent's rect starts at 0,0, which is also the origin of this child's coordinates,
        // so it serves directly as the geometry.
        if (geometry() != parent->rect()) setGeometry(parent->rect());
    }
}

bool ReceiverWizardBackdrop::eventFilter(QObject* watched, QEvent* event)
{
    // The event is only observed and not consumed, so the parent still handles its own resize.
    if (watched == parentWidget() && event->type() == QEvent::Resize) fill();
    return QWidget::eventFilter(watched, event);
}

// Size views and bounds markers only name frames; assistive tools skip them.
ReceiverWizardSizeView::ReceiverWizardSizeView(QWidget* root) : ReceiverWizardBackdrop(root)
{
    setObjectName(QString::fromLatin1(identifier));
    ReceiverKitText::hideFromAccessibility(this);
}

void ReceiverWizardSizeView::setOnMeasured(Measured onMeasured)
{
    onMeasured_ = std::move(onMeasured);
    scheduleMeasurement();
}

void ReceiverWizardSizeView::scheduleMeasurement()
{
    // Several changes in one pass of the event loop share a single measurement, which reads the
    // sizes as they are when it runs.
    if (scheduled_) return;
    scheduled_ = true;
    // The timer's context is this view: a view gone meanwhile measures nothing.
    QTimer::singleShot(0, this, [this] { measure(); });
}

void ReceiverWizardSizeView::resizeEvent(QResizeEvent* event)
{
    ReceiverWizardBackdrop::resizeEvent(event);
    scheduleMeasurement();
}

bool ReceiverWizardSizeView::event(QEvent* event)
{
    // Showing or reparenting can leave the size as it was, so no resize event would trigger the
    // measurement, yet the window to report to may be a different one.
    if (event->type() == QEvent::Show || event->type() == QEvent::ParentChange) scheduleMeasurement();
    return ReceiverWizardBackdrop::event(event);
}

void ReceiverWizardSizeView::measure()
{
    // Cleared before anything else, so a resize caused by the window request or the callback below
    // can queue a fresh measurement.
    scheduled_ = false;
    auto root = ReceiverWizardFit::measuredHeight(height());
    if (!root) return;
    QWidget* top = window();
    // A view without a parent is its own window, so there is no card to measure.
    if (top == this) return;
    // The search covers the whole window and takes the first marker with the body's name. Without
    // one the body height is reported as 0.
    QWidget* bodyView = findInTree(top, [](QWidget* w) { return w->objectName() == QLatin1String(bodyIdentifier); });
    double body = bodyView ? bodyView->height() : 0;
    // The window is asked on every measurement that gets this far, even with an unchanged height;
    // only the owner's callback below is limited to changes.
    if (auto* fitted = qobject_cast<ReceiverWizardWindow*>(top)) fitted->requestContentHeight(*root);
    // A change in either height reports both. The new values are stored before the callback runs,
    // so an owner that reads them from inside it sees the current ones.
    if (ReceiverWizardFit::changed(*root, reportedHeight_) || ReceiverWizardFit::changed(body, reportedBody_)) {
        reportedHeight_ = *root;
        reportedBody_ = body;
        if (onMeasured_) onMeasured_(*root, body);
    }
}

namespace ReceiverWizardSizeReporter {

// The view becomes a child of `root`, which deletes it; the returned pointer is valid only as long
// as the view lives.
ReceiverWizardSizeView* attach(QWidget* root, ReceiverWizardSizeView::Measured onMeasured)
{
    auto* view = new ReceiverWizardSizeView(root);
    view->setOnMeasured(std::move(onMeasured));
    return view;
}

ReceiverWizardSizeView* find(QWidget* root)
{
    // The cast holds because the match accepts only this type, and a null result stays null.
    return static_cast<ReceiverWizardSizeView*>(
        findInTree(root, [](QWidget* w) { return qobject_cast<ReceiverWizardSizeView*>(w) != nullptr; }));
}

} // namespace ReceiverWizardSizeReporter

ReceiverWizardHeaderBoundsView::ReceiverWizardHeaderBoundsView(QWidget* part, const QString& identifier)
    : ReceiverWizardBackdrop(part)
{
    setIdentifier(identifier);
    ReceiverKitText::hideFromAccessibility(this);
}

void ReceiverWizardHeaderBoundsView::setIdentifier(const QString& identifier)
{
    setObjectName(identifier);
}

namespace ReceiverWizardHeaderBounds {

ReceiverWizardHeaderBoundsView* attach(QWidget* part, const QString& identifier)
{
    return new ReceiverWizardHeaderBoundsView(part, identifier);
}

// Coordinates are relative to `window`: a marker at 0,0 of a part placed at 20,30 yields a frame
// at 20,30. If several visible markers share a name, the first one found is kept. A null window
// yields an empty map.
std::map<QString, QRect> frames(const QWidget* window)
{
    std::map<QString, QRect> result;
    if (!window) return result;
    for (const QWidget* widget : window->findChildren<QWidget*>()) {
        // A marker of a hidden part names nothing the person can see.
        if (!widget->objectName().endsWith(QLatin1String("-bounds")) || !widget->isVisibleTo(window)) continue;
        result.emplace(widget->objectName(), QRect(widget->mapTo(window, QPoint(0, 0)), widget->size()));
    }
    return result;
}

} // namespace ReceiverWizardHeaderBounds

ReceiverWizardDragSurface::ReceiverWizardDragSurface(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("movra-wizard-drag-surface"));
}

void ReceiverWizardDragSurface::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        // The window system carries out the move from here on. The handle is null until the native
        // window exists, and then the press moves nothing.
        if (QWindow* handle = window()->windowHandle()) handle->startSystemMove();
    }
    // Presses of other buttons are accepted too, so none of them travels on to the parent widget.
    event->accept();
}

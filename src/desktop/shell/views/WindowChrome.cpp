/*
 * Gives a frameless window the behaviour a title bar would supply: moving, zooming, border
 * resizing and its own buttons, laid over a web view. An application-wide event filter sees mouse
 * events before their widgets do, tests the window border first and then the header, and either
 * consumes the press or lets it go on to the page. The header test depends on the geometry and
 * full-screen state last pushed in from outside, combined with the window's state at that moment.
 * Widget pointers are guarded, so each path checks that the window and view still exist before
 * using them.
 */
#include "desktop/shell/views/WindowChrome.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QToolButton>
#include <QWebEngineView>
#include <QWindow>

namespace {

// NoFocus keeps the keyboard focus where it was, normally in the page, when a button is clicked.
// The fixed 20 by 20 size is what the strip's width is computed from.
QToolButton* control(QWidget* parent, const char* name, const QString& text, const QString& label)
{
    auto* button = new QToolButton(parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setText(text);
    button->setAccessibleName(label);
    button->setAutoRaise(true);
    button->setFixedSize(20, 20);
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

// A corner combines two flags, so topLeft becomes TopEdge | LeftEdge and the resize follows both
// axes.
Qt::Edges qtEdges(WindowEdges::Edge edge)
{
    using WindowEdges::Edge;
    switch (edge) {
    case Edge::none: return {};
    case Edge::left: return Qt::LeftEdge;
    case Edge::right: return Qt::RightEdge;
    case Edge::top: return Qt::TopEdge;
    case Edge::bottom: return Qt::BottomEdge;
    case Edge::topLeft: return Qt::TopEdge | Qt::LeftEdge;
    case Edge::topRight: return Qt::TopEdge | Qt::RightEdge;
    case Edge::bottomLeft: return Qt::BottomEdge | Qt::LeftEdge;
    case Edge::bottomRight: return Qt::BottomEdge | Qt::RightEdge;
    }
    return {};
}

// Opposite edges and opposite corners share a shape, because the cursor shows an axis and not a
// direction.
Qt::CursorShape cursor(WindowEdges::Edge edge)
{
    using WindowEdges::Edge;
    switch (edge) {
    case Edge::left:
    case Edge::right: return Qt::SizeHorCursor;
    case Edge::top:
    case Edge::bottom: return Qt::SizeVerCursor;
    case Edge::topLeft:
    case Edge::bottomRight: return Qt::SizeFDiagCursor;
    case Edge::topRight:
    case Edge::bottomLeft: return Qt::SizeBDiagCursor;
    case Edge::none: break;
    }
    return Qt::ArrowCursor;
}

} // namespace

WindowChrome::WindowChrome(QWidget* window, QWebEngineView* view) : window_(window), view_(view)
{
    // The window's own buttons, inside the 92 pixels the page's header leaves free.
    strip_ = new QWidget(window);
    strip_->setObjectName(QStringLiteral("movra-window-controls"));
    auto* row = new QHBoxLayout(strip_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(2);
    auto* close = control(strip_, "movra-window-close", QStringLiteral("✕"), QStringLiteral("닫기"));
    auto* minimize = control(strip_, "movra-window-minimize", QStringLiteral("–"), QStringLiteral("최소화"));
    auto* zoom = control(strip_, "movra-window-zoom", QStringLiteral("□"), QStringLiteral("확대/축소"));
    menuButton_ = control(strip_, "movra-window-menu", QStringLiteral("☰"), QStringLiteral("메뉴"));
    menuButton_->setPopupMode(QToolButton::InstantPopup);
    for (auto* button : {close, minimize, zoom, menuButton_}) row->addWidget(button);
    strip_->setStyleSheet(QStringLiteral("QToolButton { color: #d8d8d8; background: transparent; border: none; }"));
    // No layout sizes the strip itself, so the width is worked out by hand: four buttons of 20
    // plus three gaps of 2 make 86. Another button or a different spacing needs a new width here.
    strip_->setGeometry(8, 8, 86, 20);
    strip_->raise();
    connect(close, &QToolButton::clicked, window, &QWidget::close);
    connect(minimize, &QToolButton::clicked, window, &QWidget::showMinimized);
    connect(zoom, &QToolButton::clicked, window, [window] { window->isMaximized() ? window->showNormal() : window->showMaximized(); });
    // Mouse events over the page go to widgets inside the view, so a filter on the window alone
    // would miss them. On the application it sees the events of every object, which is why ours()
    // narrows them down.
    qApp->installEventFilter(this);
}

// The override cursor belongs to the application, not to this object, and would stay in force
// after it if not popped here.
WindowChrome::~WindowChrome() { hover(WindowEdges::Edge::none); }

void WindowChrome::setMenu(QMenu* menu) { menuButton_->setMenu(menu); }

void WindowChrome::geometry(const ShellPageMessages::ChromeGeometry& geometry)
{
    strip_->raise();
    geometry_ = geometry;
}

void WindowChrome::fullscreen(bool active)
{
    fullscreen_ = active;
    strip_->setVisible(!active);
    strip_->raise();
}

// Subtracting the view's origin from the button's, both in window coordinates, gives view
// coordinates. With the view at the window's origin the first button is at (8, 8) and the second
// at (30, 8). A hidden strip, as in full screen, yields no rectangles.
std::vector<ShellPageMessages::Rect> WindowChrome::controls() const
{
    std::vector<ShellPageMessages::Rect> rects;
    if (!strip_->isVisible() || !view_) return rects;
    for (auto* child : strip_->findChildren<QToolButton*>()) {
        const QRect r(child->mapTo(window_, QPoint(0, 0)) - view_->mapTo(window_, QPoint(0, 0)), child->size());
        rects.push_back({double(r.x()), double(r.y()), double(r.width()), double(r.height())});
    }
    return rects;
}

bool WindowChrome::drags(QPointF point) const
{
    QWebEngineView* const view = view_.data();
    QWidget* const window = window_.data();
    if (!view || !window) return false;
    HeaderHitTest::Input input;
    input.point = {point.x(), point.y()};
    input.viewWidth = view->width();
    input.viewHeight = view->height();
    // Null until the page has reported a geometry. The pointer refers to the member, so it is good
    // for this call only.
    input.geometry = geometry_ ? &*geometry_ : nullptr;
    input.fullscreen = fullscreen_ || window->isFullScreen();
    input.pageHasUrl = !view->url().isEmpty();
    input.controls = controls();
    return HeaderHitTest::drags(input);
}

bool WindowChrome::press(QPointF point, bool doubleClick)
{
    if (!drags(point)) return false;
    if (doubleClick) {
        // Linux has no system-wide double-click setting for title bars; zoom.
        window_->isMaximized() ? window_->showNormal() : window_->showMaximized();
        return true;
    }
    // Counted before the native handle is looked up, so it tells how many presses were taken as
    // moves, not how many the window system carried out.
    ++moves_;
    if (QWindow* handle = window_->windowHandle()) handle->startSystemMove();
    return true;
}

WindowEdges::Edge WindowChrome::edge(QPointF point) const
{
    QWidget* const window = window_.data();
    if (!window) return WindowEdges::Edge::none;
    // Equal minimum and maximum sizes mean the window cannot change size, so its borders must not
    // offer to.
    const bool fixed = window->minimumSize() == window->maximumSize();
    const bool resizable = !fixed && !window->isMaximized() && !window->isFullScreen() && !fullscreen_;
    return WindowEdges::at({point.x(), point.y(), double(window->width()), double(window->height()), resizable});
}

void WindowChrome::hover(WindowEdges::Edge edge)
{
    // The page sets the cursor of the view as it likes; over a border the
    // resize cursor must win, so it overrides the application's for as long.
    if (edge == hovered_) return;
    // At most one cursor is on the override stack, exactly while hovered_ is not none. Going none,
    // left, topLeft, none pushes, replaces and then pops. The early return above is what keeps
    // pushes and pops paired.
    if (hovered_ == WindowEdges::Edge::none) QGuiApplication::setOverrideCursor(cursor(edge));
    else if (edge == WindowEdges::Edge::none) QGuiApplication::restoreOverrideCursor();
    else QGuiApplication::changeOverrideCursor(cursor(edge));
    hovered_ = edge;
}

// The strip's buttons are left out, so their clicks reach them untouched. The null checks here
// also cover the uses of window_ and view_ in eventFilter.
bool WindowChrome::ours(QObject* watched) const
{
    auto* widget = qobject_cast<QWidget*>(watched);
    return widget && view_ && window_ && (widget == window_ || widget == view_ || view_->isAncestorOf(widget));
}

bool WindowChrome::eventFilter(QObject* watched, QEvent* event)
{
    const auto type = event->type();
    if (type == QEvent::Leave && ours(watched)) {
        hover(WindowEdges::Edge::none);
        return false;
    }
    if (type != QEvent::MouseMove && type != QEvent::MouseButtonPress && type != QEvent::MouseButtonDblClick) return false;
    if (!ours(watched)) return false;
    auto* mouse = static_cast<QMouseEvent*>(event);
    // The event's local position is relative to whichever widget received it, so the global one is
    // mapped instead.
    const WindowEdges::Edge border = edge(window_->mapFromGlobal(mouse->globalPosition()));
    if (type == QEvent::MouseMove) {
        // While a button is held the press decided already (a drag in the page, say).
        if (mouse->buttons() == Qt::NoButton) hover(border);
        return false;
    }
    if (mouse->button() != Qt::LeftButton) return false;
    // The border wins over the header where they overlap. A double click skips this branch and
    // goes to the header test.
    if (type == QEvent::MouseButtonPress && border != WindowEdges::Edge::none) {
        lastResize_ = border;
        if (QWindow* handle = window_->windowHandle()) handle->startSystemResize(qtEdges(border));
        return true;
    }
    const QPointF point = view_->mapFromGlobal(mouse->globalPosition());
    return press(point, type == QEvent::MouseButtonDblClick);
}

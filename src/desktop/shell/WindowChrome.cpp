/*
 * Gives a window without a system title bar its buttons and lets the page's header drag it. The
 * page's reported geometry is stored and, on each left press in the web view, combined with the
 * current view size, button positions and full-screen state, and HeaderHitTest decides. A press
 * that counts as a drag is taken away from the page; every other event goes on untouched.
 */
#include "desktop/shell/WindowChrome.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QToolButton>
#include <QWebEngineView>
#include <QWindow>

namespace {

QToolButton* control(QWidget* parent, const char* name, const QString& text, const QString& label)
{
    auto* button = new QToolButton(parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setText(text);
    button->setAccessibleName(label);
    button->setAutoRaise(true);
    button->setFixedSize(20, 20);
    // Clicking a window button leaves the keyboard focus where it was, in the page for instance.
    button->setFocusPolicy(Qt::NoFocus);
    return button;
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
    // The width is four buttons of 20 pixels and three gaps of 2, 86 in all; another button or
    // size needs a new width here.
    strip_->setGeometry(8, 8, 86, 20);
    strip_->raise();
    connect(close, &QToolButton::clicked, window, &QWidget::close);
    connect(minimize, &QToolButton::clicked, window, &QWidget::showMinimized);
    connect(zoom, &QToolButton::clicked, window, [window] { window->isMaximized() ? window->showNormal() : window->showMaximized(); });
    // The filter sits on the application because the web view's mouse events arrive at child
    // widgets it creates itself, not at the view. eventFilter therefore sees every widget's events
    // and has to narrow them down.
    qApp->installEventFilter(this);
}

void WindowChrome::setMenu(QMenu* menu) { menuButton_->setMenu(menu); }

void WindowChrome::geometry(const ShellPageMessages::ChromeGeometry& geometry)
{
    // The strip and the view overlap inside one window, so the strip is brought to the front again
    // in case the view was stacked above it.
    strip_->raise();
    geometry_ = geometry;
}

void WindowChrome::fullscreen(bool active)
{
    fullscreen_ = active;
    strip_->setVisible(!active);
    strip_->raise();
}

std::vector<ShellPageMessages::Rect> WindowChrome::controls() const
{
    std::vector<ShellPageMessages::Rect> rects;
    // Hidden buttons, as in full screen, must not block a drag, so the list is empty then.
    if (!strip_->isVisible() || !view_) return rects;
    for (auto* child : strip_->findChildren<QToolButton*>()) {
        // Both positions are taken in the window and subtracted, which gives view coordinates. The
        // second button lies at 30, 8 in the window; with the view starting at 0, 5 it becomes 30,
        // 3.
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
    // Points into this object's own copy and is valid only for the call below. It is null until
    // the page has reported a geometry.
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
    ++moves_;
    // The window system takes over the drag from here. The handle is null before the native window
    // exists; the press is consumed all the same.
    if (QWindow* handle = window_->windowHandle()) handle->startSystemMove();
    return true;
}

bool WindowChrome::eventFilter(QObject* watched, QEvent* event)
{
    const auto type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonDblClick) return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    // Only the view and its descendants count. The button strip is a child of the window, so its
    // clicks pass through.
    if (!widget || !view_ || (widget != view_ && !view_->isAncestorOf(widget))) return false;
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton) return false;
    // The event's local position belongs to whichever child received it, so the global one is
    // mapped to the view.
    const QPointF point = view_->mapFromGlobal(mouse->globalPosition());
    return press(point, type == QEvent::MouseButtonDblClick);
}

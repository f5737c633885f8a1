#pragma once

// The root window's title-bar-less chrome on Linux: a frameless window whose
// empty header space moves it (startSystemMove) and zooms it on a double
// click, whose borders resize it (startSystemResize), the window's own buttons
// in the corner the page leaves free, and the page's full-screen marker.

#include "desktop/shell/HeaderHitTest.h"
#include "desktop/shell/ShellPageMessages.h"
#include "desktop/shell/WindowEdges.h"

#include <QObject>
#include <QPointer>

class QMenu;
class QToolButton;
class QWebEngineView;
class QWidget;

class WindowChrome final : public QObject {
    Q_OBJECT

public:
    WindowChrome(QWidget* window, QWebEngineView* view);
    ~WindowChrome() override;

    void geometry(const ShellPageMessages::ChromeGeometry& geometry);
    void fullscreen(bool active);
    bool fullscreenActive() const { return fullscreen_; }
    void setMenu(QMenu* menu);
    // Whether a press at `point` (the web view's coordinates) moves the window.
    bool drags(QPointF point) const;
    // What a press does there; false when it belongs to the page.
    bool press(QPointF point, bool doubleClick);
    int moves() const { return moves_; }
    // The border at `point` (the window's coordinates) that resizes the window.
    WindowEdges::Edge edge(QPointF point) const;
    // The border of the last resize a press started.
    WindowEdges::Edge lastResize() const { return lastResize_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::vector<ShellPageMessages::Rect> controls() const;
    bool ours(QObject* watched) const;
    void hover(WindowEdges::Edge edge);

    QPointer<QWidget> window_;
    QPointer<QWebEngineView> view_;
    std::optional<ShellPageMessages::ChromeGeometry> geometry_;
    bool fullscreen_ = false;
    int moves_ = 0;
    WindowEdges::Edge lastResize_ = WindowEdges::Edge::none;
    WindowEdges::Edge hovered_ = WindowEdges::Edge::none;
    QWidget* strip_ = nullptr;
    QToolButton* menuButton_ = nullptr;
};

// Where windows go on a screen: placed at a tray icon, centred, kept inside
// the available area as they grow; and a scrolling window's size against
// the screen's height.

#include "UiKitTestSupport.h"

#include "ui-kit/ReceiverScreenFit.h"

#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>

#include <gtest/gtest.h>

#include <memory>

namespace Fit = ReceiverScreenFit;

namespace {

// A screen 1280 wide whose available area leaves a 30-point panel at the top or bottom.
QRect area(int height, bool panelAtTop) { return QRect(0, panelAtTop ? 30 : 0, 1280, height - 30); }

TEST(ScreenFit, APopupOpensUnderItsIconOrAboveItAndStaysInside)
{
    struct Case {
        const char* name;
        QRect icon;
        QSize size;
        QRect available;
        QRect expected;
    };
    const std::vector<Case> cases{
        {"under an icon in a top panel", QRect(1000, 4, 22, 22), QSize(360, 472), area(800, true),
         QRect(830, 30, 360, 472)},
        {"above an icon in a bottom panel", QRect(1000, 774, 22, 22), QSize(360, 472), area(800, false),
         QRect(830, 298, 360, 472)},
        {"pushed left from the right edge", QRect(1260, 774, 22, 22), QSize(360, 472), area(800, false),
         QRect(920, 298, 360, 472)},
        // Taller than the room above a bottom icon: kept inside, from the top.
        {"grown taller than the room", QRect(1000, 574, 22, 22), QSize(360, 620), area(600, false),
         QRect(830, 0, 360, 620)},
        {"exactly fitting below", QRect(1000, 400, 22, 22), QSize(360, 348), area(800, false),
         QRect(830, 422, 360, 348)},
        {"one point too tall for below", QRect(1000, 400, 22, 22), QSize(360, 349), area(800, false),
         QRect(830, 51, 360, 349)},
        {"no icon: at the cursor, kept inside", QRect(), QSize(360, 472), area(800, false), QRect(400, 298, 360, 472)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Fit::atIcon(c.icon, QPoint(580, 300), c.size, c.available), c.expected);
    }
}

TEST(ScreenFit, AWindowIsKeptInsideWithItsFrame)
{
    const QMargins frame(4, 32, 4, 4);
    const QRect available = area(768, false);
    struct Case {
        const char* name;
        QPoint at;
        QSize client;
        QPoint expected;
    };
    const std::vector<Case> cases{
        {"inside stays", QPoint(100, 100), QSize(460, 400), QPoint(100, 100)},
        {"grown under the bottom edge", QPoint(100, 500), QSize(460, 400), QPoint(100, 334)},
        {"title bar above the top", QPoint(100, 10), QSize(460, 400), QPoint(100, 32)},
        {"past the right edge", QPoint(1000, 100), QSize(460, 400), QPoint(816, 100)},
        // Taller than the screen: the title bar stays reachable.
        {"taller than the screen", QPoint(100, 100), QSize(460, 900), QPoint(100, 32)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Fit::kept(c.at, c.client, frame, available).topLeft(), c.expected);
    }
    EXPECT_EQ(Fit::limit(available, frame), QSize(1272, 702));
    EXPECT_EQ(Fit::centred(QSize(460, 400), frame, available), QRect(410, 183, 460, 400));
}

// A Wayland desktop tells its clients nothing of its panels: there the area a
// window may take leaves them room, unless the screen reports an area of its
// own (XWayland under a desktop that says where its panels are).
TEST(ScreenFit, InAWaylandSessionThePanelsGetRoomWhereTheScreenReportsNone)
{
    const QRect screen(0, 0, 1280, 800);
    const QRect reported(0, 27, 1280, 773);
    const struct {
        const char* name;
        QRect available;
        bool wayland;
        QRect usable;
    } cases[] = {
        {"an X11 desktop without panels", screen, false, screen},
        {"an X11 desktop with a panel", reported, false, reported},
        {"a Wayland desktop", screen, true, QRect(0, 32, 1280, 800 - 32 - 48)},
        {"XWayland told of the panels", reported, true, reported},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Fit::usable(screen, c.available, c.wayland), c.usable);
    }
}

TEST(ScreenFit, AScrollingWindowTakesItsContentOrTheScreensHeight)
{
    UiKitTest::app();
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    for (const int tall : {200, available.height(), available.height() + 1, 2 * available.height()}) {
        SCOPED_TRACE(tall);
        std::unique_ptr<QWidget> window(Fit::scrollingWindow(Qt::Tool | Qt::FramelessWindowHint));
        auto* content = new QWidget;
        content->setFixedSize(360, tall);
        Fit::setScrolledContent(*window, content);
        Fit::fitScrollingWindow(*window);
        const bool scrolls = tall > available.height();
        EXPECT_EQ(window->height(), std::min(tall, available.height()));
        EXPECT_EQ(window->width() > 360, scrolls);
        window->show();
        QApplication::processEvents();
        auto* scroller = window->findChild<QScrollArea*>();
        ASSERT_NE(scroller, nullptr);
        EXPECT_EQ(scroller->verticalScrollBar()->isVisible(), scrolls);
        EXPECT_EQ(scroller->viewport()->width(), 360);
    }
}

} // namespace

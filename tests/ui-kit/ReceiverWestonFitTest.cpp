// On a Wayland desktop: a headless weston (tests/support/weston-screen.sh),
// whose desktop shell keeps a 32-pixel panel along the top that it tells no
// client of, and places new windows itself. A scrolling window with a frame
// (the tray panel's window, the settings window) and a content-fitted card
// (the wizard and connected-chats windows), each with content taller than the
// screen, fit under that panel, their frames included. A screenshot of the
// desktop stays in the build tree: receiver-windows-on-weston/<height>.png.

#include "UiKitTestSupport.h"

#include "ui-kit/ReceiverScreenFit.h"
#include "ui-kit/KitCardWindow.h"
#include "support/QtWaitUntil.h"
#include "support/SkipStatus.h"
#include "support/WestonScreenshot.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QWindow>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>

namespace {

constexpr int westonPanel = 32;

// Which of the widgets it watches were painted: a window whose content was
// painted once has handed weston its first picture.
class Paints final : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) painted.insert(watched);
        return false;
    }
    std::set<QObject*> painted;
};

bool shown(QWidget& window, QWidget& content, const Paints& paints)
{
    return window.windowHandle() != nullptr && window.windowHandle()->isExposed() && paints.painted.contains(&content);
}

TEST(WindowsOnWeston, ATallWindowFitsUnderTheDesktopsPanel)
{
    if (const char* why = std::getenv("MOVRA_NO_WAYLAND")) MOVRA_SKIP_LACKING(wayland) << why;
    UiKitTest::app();
    ASSERT_TRUE(QGuiApplication::platformName().startsWith("wayland")) << "runs on weston (weston-screen.sh)";
    const int height = QGuiApplication::primaryScreen()->geometry().height();

    std::unique_ptr<QWidget> scrolling(ReceiverScreenFit::scrollingWindow(Qt::Window));
    scrolling->setWindowTitle(QStringLiteral("scrolling"));
    auto* tall = new QWidget;
    tall->setFixedSize(360, 2 * height);
    tall->setAutoFillBackground(true);
    tall->setPalette(QPalette(QColor("#3060a0")));
    ReceiverScreenFit::setScrolledContent(*scrolling, tall);
    ReceiverScreenFit::fitScrollingWindow(*scrolling);

    auto* card = new QWidget;
    card->setFixedHeight(2 * height);
    card->setAutoFillBackground(true);
    card->setPalette(QPalette(QColor("#a06030")));
    KitCardWindow fitted(card, QSize(560, 2 * height));

    Paints paints;
    tall->installEventFilter(&paints);
    card->installEventFilter(&paints);
    scrolling->show();
    fitted.show();
    ASSERT_TRUE(TestSupport::waitUntilPumping([&] { return shown(*scrolling, *tall, paints) && shown(fitted, *card, paints); },
                                              std::chrono::seconds(60)))
        << "weston never showed the windows";
    // On Wayland Qt draws the frame itself: known once the window is shown.
    for (QWidget* window : {scrolling.get(), static_cast<QWidget*>(&fitted)}) {
        SCOPED_TRACE(window->windowTitle().toStdString());
        EXPECT_LE(window->frameGeometry().height(), height - westonPanel)
            << "frame " << window->frameGeometry().width() << "x" << window->frameGeometry().height() << " on a screen "
            << height << " high";
    }
    TestSupport::keepWestonScreenshot(std::filesystem::path(MOVRA_BINARY_DIR) / "receiver-windows-on-weston" /
                   (std::to_string(height) + ".png"));
}

} // namespace

// Bringing a window back to the front on real desktops: a weston with a seat
// (weston-seat-screen.sh), natively through Qt's wayland platform and as an X
// app through XWayland, and an X screen framed by icewm (under-icewm.sh). A
// window with a frame (the tray panel's window, the settings window) and a
// frameless one (the desktop app's main window), covered by another app's
// window, minimised or hidden, comes back shown, not minimised and active,
// and the keys typed on the desktop's keyboard reach it. The screen after the
// last case stays in the build tree: kit-window-front/<platform>.png (weston).

#include "UiKitTestSupport.h"

#include "support/QtWaitUntil.h"
#include "support/SeatKeyboard.h"
#include "support/SkipStatus.h"
#include "support/WestonScreenshot.h"
#include "ui-kit/KitWindowFront.h"

#include <QGuiApplication>
#include <QPainter>
#include <QProcess>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

using namespace std::chrono_literals;
using TestSupport::waitUntilPumping;

namespace {

class Painted final : public QWidget {
public:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), QColor("#3060a0")); }
};

// Another app's window, mapped over ours: a Wayland client wherever there is
// a Wayland compositor, so that the keyboard leaves XWayland too.
class Cover final {
public:
    Cover()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (environment.contains(QStringLiteral("WAYLAND_DISPLAY"))) {
            environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
        }
        process_.setProcessEnvironment(environment);
        process_.start(QStringLiteral(MOVRA_COVER_WINDOW), {QStringLiteral("cover")});
    }
    ~Cover()
    {
        process_.kill();
        process_.waitForFinished(10000);
    }
    bool shown() { return process_.canReadLine() && process_.readLine().trimmed() == "shown"; }

private:
    QProcess process_;
};

bool onDesktop()
{
    return QGuiApplication::platformName() == QStringLiteral("xcb") || QGuiApplication::platformName().startsWith("wayland");
}

TEST(KitWindowFront, AWindowCoveredMinimisedOrHiddenComesBackInFrontWithTheKeyboard)
{
    if (const char* why = std::getenv("MOVRA_NO_WAYLAND")) MOVRA_SKIP_LACKING(wayland) << why;
    UiKitTest::app();
    ASSERT_TRUE(onDesktop()) << "runs on a desktop (weston-seat-screen.sh, under-icewm.sh), not "
                             << QGuiApplication::platformName().toStdString();
    const struct {
        const char* name;
        Qt::WindowFlags flags;
    } kinds[] = {
        {"a framed window", Qt::Window},
        {"a frameless window", Qt::Window | Qt::FramelessWindowHint},
    };
    const struct {
        const char* name;
        std::function<bool(QWidget&, std::unique_ptr<Cover>&)> leave;
    } situations[] = {
        {"covered by another app's window",
         [](QWidget& window, std::unique_ptr<Cover>& cover) {
             cover = std::make_unique<Cover>();
             return waitUntilPumping([&] { return cover->shown(); }, 60s)
                    && waitUntilPumping([&] { return !window.isActiveWindow(); }, 60s);
         }},
        {"minimised",
         [](QWidget& window, std::unique_ptr<Cover>&) {
             window.showMinimized();
             return waitUntilPumping([&] { return !KitWindowFront::inFront(window); }, 60s);
         }},
        {"hidden",
         [](QWidget& window, std::unique_ptr<Cover>&) {
             window.hide();
             return true;
         }},
    };
    for (const auto& kind : kinds) {
        for (const auto& situation : situations) {
            SCOPED_TRACE(std::string(kind.name) + ", " + situation.name);
            Painted window;
            window.setWindowFlags(kind.flags);
            window.setWindowTitle(QStringLiteral("front"));
            window.resize(420, 360);
            KitWindowFront::bringToFront(window);
            ASSERT_TRUE(waitUntilPumping([&] { return KitWindowFront::inFront(window); }, 60s)) << "never shown in front";
            ASSERT_TRUE(TestSupport::keyboardReaches(window)) << "the keyboard never reached the new window";

            std::unique_ptr<Cover> cover;
            ASSERT_TRUE(situation.leave(window, cover)) << "the window stayed in front";
            KitWindowFront::bringToFront(window);
            EXPECT_TRUE(waitUntilPumping([&] { return KitWindowFront::inFront(window); }, 30s))
                << "visible " << window.isVisible() << ", minimised " << window.isMinimized() << ", active "
                << window.isActiveWindow();
            EXPECT_TRUE(TestSupport::keyboardReaches(window)) << "the keyboard stayed elsewhere";
            if (qEnvironmentVariableIsSet("WAYLAND_DISPLAY") && cover) {
                TestSupport::keepWestonScreenshot(std::filesystem::path(MOVRA_BINARY_DIR) / "kit-window-front"
                                                  / (QGuiApplication::platformName().toStdString() + ".png"));
            }
        }
    }
}

} // namespace

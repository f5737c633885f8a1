// The tray panel opened as a window, on real desktops: a weston with a seat
// (weston-seat-screen.sh), natively and through XWayland, where the panel
// always takes the window road, and an X screen framed by icewm, whose tray
// takes the icon's click (there the window is the one the "open" page shows).
// The app delegate runs in this process with the stand-in service. Covered by
// another app's window, minimised, or closed with Escape typed on the
// desktop's keyboard, the panel's window comes back in front, holding the
// keyboard, by the icon's click, by the tray menu's open item and by the
// "open" page; a click on the icon while it is in front closes it.

#include "receiver/core/ReceiverAppDelegate.h"
#include "receiver/core/ReceiverTestBundle.h"
#include "support/QtWaitUntil.h"
#include "support/RecordingWorkspace.h"
#include "support/SeatKeyboard.h"
#include "support/SkipStatus.h"
#include "ui-kit/KitWindowFront.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QWidget>

#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>

using namespace ReceiverTest;
using namespace std::chrono_literals;
using TestSupport::waitUntilPumping;

namespace {

using Json = nlohmann::json;

QApplication& application()
{
    static int argc = 1;
    static char name[] = "ReceiverPanelWindowTest";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

Json signedInSnapshot()
{
    return {{"signedIn", true},
            {"appAccountMatch", true},
            {"appAccountState", "connected"},
            {"management",
             {{"accountGeneration", "g1"},
              {"policy", {{"accountGeneration", "g1"}, {"revision", 1}, {"automaticReplies", true}, {"paused", false}}}}}};
}

// Another app's window over ours: a Wayland client wherever there is a
// Wayland compositor, so that the keyboard leaves XWayland too.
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

class ReceiverPanelWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const char* why = std::getenv("MOVRA_NO_WAYLAND")) MOVRA_SKIP_LACKING(wayland) << why;
        application();
        ASSERT_TRUE(QGuiApplication::platformName() == "xcb" || QGuiApplication::platformName().startsWith("wayland"))
            << "runs on a desktop (weston-seat-screen.sh, under-icewm.sh)";
        bundle.scenario({{"methods",
                          {{"profiles/autoStart", {{"result", signedInSnapshot()}}},
                           {"profiles/get", {{"result", signedInSnapshot()}}}}}});
        ReceiverModel::System system;
        system.arguments = {"receiver"};
        system.resources = bundle.resources().string();
        system.bundle = bundle.bundle().string();
        system.home = home.path();
        system.lookup = [](std::string_view) { return std::nullopt; };
        system.executable = "/apps/MovraDesktopReceiver";
        system.pid = 777;
        system.workspace = std::make_shared<TestSupport::RecordingWorkspace>();
        delegate = std::make_unique<ReceiverAppDelegate>(ReceiverAppDelegate::Options{{"receiver"}, std::nullopt, -1},
                                                         std::move(system));
        delegate->launch();
        ASSERT_TRUE(waitUntilPumping([&] { return delegate->model().displayObservedAt().has_value(); }, 60s));
        icon = delegate->findChild<QSystemTrayIcon*>();
        ASSERT_NE(icon, nullptr);
    }

    void TearDown() override
    {
        if (!delegate) return;
        if (const auto pid = delegate->model().servicePid()) {
            ::kill(*pid, SIGKILL);
            ::waitpid(*pid, nullptr, 0);
        }
        delegate.reset();
    }

    QWidget* panelWindow() const
    {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->objectName() == "movra-tray-window") return widget;
        }
        return nullptr;
    }

    // Whether the panel's window is shown in front and the desktop's keyboard reaches it.
    bool inFrontWithTheKeyboard()
    {
        QWidget* window = panelWindow();
        return window != nullptr
               && waitUntilPumping([&] { return KitWindowFront::inFront(*window); }, 60s)
               && TestSupport::keyboardReaches(*window);
    }

    // The icon's click, as the tray reports it (a StatusNotifierItem's Activate).
    void click() { emit icon->activated(QSystemTrayIcon::Trigger); }

    ReceiverTest::Bundle bundle;
    TemporaryDirectory home;
    std::unique_ptr<ReceiverAppDelegate> delegate;
    QSystemTrayIcon* icon = nullptr;
};

} // namespace

TEST_F(ReceiverPanelWindow, ComesBackInFrontWithTheKeyboardAndAClickInFrontClosesIt)
{
    // Without a tray the launch opened the window; with one, the "open" page does.
    const bool windowRoad = panelWindow() != nullptr && panelWindow()->isVisible();
    if (!windowRoad) delegate->openURLs({"movra-desktop-receiver://open"});
    ASSERT_TRUE(inFrontWithTheKeyboard()) << "the panel's window never came to the front";
    QWidget& window = *panelWindow();

    if (windowRoad) {
        // In front, the icon's click closes it, as it closes the popup; the next one brings it back.
        click();
        EXPECT_TRUE(waitUntilPumping([&] { return !window.isVisible(); }, 30s)) << "a click left it open";
        click();
        EXPECT_TRUE(inFrontWithTheKeyboard()) << "a click did not bring it back";
    }

    std::unique_ptr<Cover> cover;
    const struct {
        const char* name;
        std::function<bool()> leave;
    } situations[] = {
        {"covered by another app's window",
         [&] {
             cover = std::make_unique<Cover>();
             return waitUntilPumping([&] { return cover->shown(); }, 60s)
                    && waitUntilPumping([&] { return !window.isActiveWindow(); }, 60s);
         }},
        {"minimised",
         [&] {
             window.showMinimized();
             return waitUntilPumping([&] { return !KitWindowFront::inFront(window); }, 60s);
         }},
        {"closed with Escape",
         [&] {
             return TestSupport::typeOnSeat(QStringLiteral("Escape"))
                    && waitUntilPumping([&] { return !window.isVisible(); }, 30s);
         }},
    };
    struct Way {
        const char* name;
        std::function<void()> take;
    };
    std::vector<Way> ways{{"the open page", [&] { delegate->openURLs({"movra-desktop-receiver://open"}); }}};
    if (windowRoad) {
        ways.push_back({"the icon's click", [&] { click(); }});
        ways.push_back({"the tray menu's open item", [&] { icon->contextMenu()->actions().constFirst()->trigger(); }});
    }
    for (const auto& situation : situations) {
        for (const auto& way : ways) {
            SCOPED_TRACE(std::string(situation.name) + ", then " + way.name);
            ASSERT_TRUE(situation.leave()) << "the panel's window stayed in front";
            way.take();
            EXPECT_TRUE(inFrontWithTheKeyboard())
                << "visible " << window.isVisible() << ", minimised " << window.isMinimized() << ", active "
                << window.isActiveWindow();
            cover.reset();
        }
    }
}

// fontconfig keeps caches for the life of the process that it never frees;
// the leak checker of the sanitizer build must not count them. Nor the buffers
// libdbus keeps for the connections Qt's X platform opens (the accessibility bus).
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}

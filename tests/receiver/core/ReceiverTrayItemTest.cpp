// The receiver app's tray item as a desktop's panel sees it: the app from the
// assembled bundle on an X screen (Qt's xcb platform), on the private session
// bus this test runs in, where a StatusNotifierWatcher stand-in plays the
// panel. The panel reads the item's properties and clicks it; which window the
// click opens is read from the X server.

#include "fixtures/status-notifier/StatusNotifierWatcher.h"
#include "receiver/core/ReceiverChildProcess.h"
#include "receiver/core/ReceiverProcessRunner.h"
#include "receiver/core/ReceiverTestBundle.h"
#include "ui-kit/ReceiverDesign.h"
#include "support/QtWaitUntil.h"
#include "support/SanitizerEnvironment.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QImage>
#include <QPainter>

#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <sstream>

using namespace ReceiverTest;
using namespace std::chrono_literals;

namespace {

using Json = nlohmann::json;

QCoreApplication& application()
{
    static int argc = 1;
    static char name[] = "ReceiverTrayItemTest";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    return *app;
}

std::string variable(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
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

BundleOptions assembled()
{
    BundleOptions options;
    options.withExecutable = true;
    options.assembled = true;
    return options;
}

// A tool of the X screen the test runs on, to its end.
std::string screenTool(const std::vector<std::string>& arguments)
{
    ReceiverPersonality::ChildPlan plan;
    plan.executable = "/usr/bin/env";
    plan.arguments = arguments;
    plan.environment = {{"DISPLAY", variable("DISPLAY")}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
    const auto ran = run(plan, {}, 20s);
    EXPECT_TRUE(exitedByItself(ran)) << arguments.front();
    return ran.out;
}

// The titles (_NET_WM_NAME) of the app's windows shown on the screen.
std::vector<std::string> shownWindowTitles(pid_t app)
{
    std::vector<std::string> titles;
    std::istringstream windows(screenTool({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(app), "."}));
    for (std::string window; windows >> window;) {
        const std::string line = screenTool({"xprop", "-id", window, "_NET_WM_NAME"});
        const auto open = line.find('"');
        const auto close = line.rfind('"');
        titles.push_back(open != std::string::npos && close > open ? line.substr(open + 1, close - open - 1) : "");
    }
    return titles;
}

// The share of the symbol's pixels (those it covers at least half) that stand
// out from `panel` by 3:1 or more, once the host draws the pixmap on it.
double standingOut(const QImage& pixmap, const QColor& panel)
{
    QImage drawn(pixmap.size(), QImage::Format_RGB32);
    drawn.fill(panel);
    QPainter(&drawn).drawImage(0, 0, pixmap);
    int covered = 0;
    int seen = 0;
    for (int y = 0; y < pixmap.height(); ++y) {
        for (int x = 0; x < pixmap.width(); ++x) {
            if (qAlpha(pixmap.pixel(x, y)) < 128) continue;
            ++covered;
            seen += ReceiverDesign::contrast(drawn.pixelColor(x, y), panel) >= 3.0 ? 1 : 0;
        }
    }
    return covered == 0 ? 0 : double(seen) / covered;
}

class ReceiverTrayItem : public ::testing::Test {
protected:
    void SetUp() override
    {
        application();
        ASSERT_FALSE(variable("DISPLAY").empty()) << "the test runs on a screen of its own (tray-item-session.sh)";
        ASSERT_TRUE(watcher.start()) << "no private session bus, or a watcher on it already";
        bundle.scenario({{"methods",
                          {{"profiles/autoStart", {{"result", signedInSnapshot()}}},
                           {"profiles/get", {{"result", signedInSnapshot()}}},
                           {"receiver/stop", {{"result", {{"stopped", true}}}}}}}});
    }

    void TearDown() override { stop(); }

    // The app in this test's bus and screen, with `session` naming the desktop session.
    void start(const std::vector<std::pair<std::string, std::string>>& session)
    {
        ReceiverPersonality::ChildPlan plan;
        plan.executable = bundle.executable();
        std::vector<std::pair<std::string, std::string>> environment{
            {"HOME", home.path()},
            {"PATH", "/usr/bin:/bin"},
            {"XDG_RUNTIME_DIR", runtime.path()},
            {"DISPLAY", variable("DISPLAY")},
            {"DBUS_SESSION_BUS_ADDRESS", variable("DBUS_SESSION_BUS_ADDRESS")},
            {"QT_QPA_PLATFORM", "xcb"}};
        environment.insert(environment.end(), session.begin(), session.end());
        plan.environment = SanitizerEnvironment::with(std::move(environment));
        plan.workingDirectory = home.path();
        auto spawned = ReceiverChildProcess::spawn(plan, ReceiverChildProcess::Streams::inherit);
        ASSERT_TRUE(spawned);
        app.emplace(std::move(*spawned));
        // A sanitized app on a loaded machine takes a while to register.
        ASSERT_TRUE(TestSupport::waitUntilPumping([&] { return !watcher.items().isEmpty(); }, 120s))
            << "the app never registered its item with the watcher";
        item = watcher.items().constFirst();
    }

    void stop()
    {
        if (!app) return;
        if (app->running()) ::kill(app->pid(), SIGTERM);
        if (!TestSupport::waitUntilPumping([&] { return !app->running(); }, 20s)) app->kill();
        app->wait();
        app.reset();
        for (const auto& entry : bundle.serviceLog()) {
            if (entry["kind"] == "start") ::kill(entry["pid"].get<pid_t>(), SIGKILL);
        }
    }

    StatusNotifierWatcher watcher{QDBusConnection::sessionBus()};
    Bundle bundle{assembled()};
    TemporaryDirectory home;
    TemporaryDirectory runtime;
    std::optional<ReceiverChildProcess> app;
    QString item;
};

} // namespace

TEST_F(ReceiverTrayItem, APanelReadsTheProductsNameAndASymbolThatHoldsOnDarkAndLightPanels)
{
    start({{"XDG_SESSION_TYPE", "x11"}});
    const auto reading = readItem(QDBusConnection::sessionBus(), item, 30s);
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->id, "Movra Desktop Receiver");
    EXPECT_EQ(reading->title, "Movra Desktop Receiver");
    // The bundle is a development one: hosts that recolour find its symbolic icon by name.
    EXPECT_EQ(reading->iconName, "movra-desktop-receiver-status-development-symbolic");
    ASSERT_FALSE(reading->pixmaps.empty());
    const struct {
        const char* name;
        QColor panel;
    } panels[] = {
        {"black", QColor("#000000")}, {"dark grey", QColor("#202124")}, {"mid grey", QColor("#767676")},
        {"light grey", QColor("#f2f2f2")}, {"white", QColor("#ffffff")},
    };
    for (const QImage& pixmap : reading->pixmaps) {
        for (const auto& panel : panels) {
            SCOPED_TRACE(std::to_string(pixmap.width()) + " px on a " + panel.name + " panel");
            // A third of the symbol's pixels is its outline or its fill, whichever stands out.
            EXPECT_GE(standingOut(pixmap, panel.panel), 1.0 / 3);
        }
    }
}

TEST_F(ReceiverTrayItem, AClickAsksThePanelNothingAndInsideAWaylandSessionOpensAWindowWhateverQtsPlatform)
{
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> session;
        bool window;
    } cases[] = {
        {"an X11 session: the popup at the icon", {{"XDG_SESSION_TYPE", "x11"}}, false},
        {"XWayland, told by the display", {{"WAYLAND_DISPLAY", "wayland-0"}}, true},
        {"XWayland, told by the session's type", {{"XDG_SESSION_TYPE", "wayland"}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.session);
        // Answered from the app's event loop: its launch is over.
        ASSERT_TRUE(readItem(QDBusConnection::sessionBus(), item, 60s));
        const int asked = watcher.messages();
        // A panel that waits for the click's answer answers nothing meanwhile:
        // a question from the app would hold both until one gave up.
        ASSERT_TRUE(activate(QDBusConnection::sessionBus(), item, 1200, 15, 60s));
        TestSupport::pumpEvents();
        EXPECT_EQ(watcher.messages(), asked) << "the click asked the panel";
        std::vector<std::string> titles;
        ASSERT_TRUE(TestSupport::waitUntil([&] { return !(titles = shownWindowTitles(app->pid())).empty(); }, 60s))
            << "the click opened nothing";
        ASSERT_EQ(titles.size(), 1U) << ::testing::PrintToString(titles);
        // The panel's window is titled; the popup is not that window.
        EXPECT_EQ(titles.front() == "모브라", c.window) << titles.front();
        stop();
        ASSERT_TRUE(TestSupport::waitUntilPumping([&] { return watcher.items().isEmpty(); }))
            << "the item outlived its app";
    }
}

#include "ShellFixture.h"
#include "common/ShownTexts.h"
#include "desktop/shell/DesktopApp.h"
#include "desktop/shell/ShellSingleInstance.h"
#include "receiver/core/views/ReceiverVersionInfoWindow.h"
#include "support/DescriptorsExhausted.h"
#include "support/OtherSystemNames.h"
#include "support/SkipStatus.h"
#include "support/WindowTexts.h"
#include "support/TimeScale.h"

#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QKeyEvent>
#include <QProcess>
#include <QMenu>
#include <QAbstractButton>
#include <QMessageBox>
#include <QTimer>
#include <QSocketNotifier>
#include <QTemporaryDir>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The settings a start needs to get as far as running. The default "dev" is accepted, while
// "staging" makes start() quit, which the configuration test relies on.
PropertyList::Dictionary information(const char* environment = "dev")
{
    PropertyList::Dictionary info;
    info.emplace("MovraEnvironment", PropertyList::Value{std::string(environment)});
    info.emplace("MovraStartURL", PropertyList::Value{std::string("https://dev.movra.app/")});
    return info;
}

class DesktopAppStart : public ShellFixture {
protected:
    // Sets just the profile, which the fixture goes on owning, and an alert that records
    // "message|detail" instead of showing a box. Tests add the hooks they want to observe. The
    // alert captures the fixture, so the app must not outlive it.
    DesktopApp::Hooks hooks()
    {
        DesktopApp::Hooks h;
        h.profile = profile.get();
        h.alert = [this](const QString& message, const QString& detail) { alerts.push_back(message + "|" + detail); };
        return h;
    }
    std::vector<QString> alerts;
    std::vector<std::string> steps;
};

TEST_F(DesktopAppStart, InvalidConfigurationAlertsOnlyInTheForegroundAndQuitsBeforeAnyWindow)
{
    DesktopApp foreground(information("staging"), ShellLaunch{}, hooks());
    EXPECT_EQ(foreground.start(), DesktopApp::Start::quit);
    EXPECT_EQ(foreground.shell(), nullptr);
    EXPECT_EQ(alerts, std::vector<QString>{QStringLiteral("모브라 앱 설정을 확인할 수 없습니다|원래 설치 파일로 앱을 다시 복사해 주세요.")});
    alerts.clear();
    // The same bad configuration in a login launch quits as well, but silently. The list was
    // cleared first, so an alert found below could come from this start alone.
    DesktopApp login(information("staging"), ShellLaunch::fromArguments({"--movra-login-launch"}), hooks());
    EXPECT_EQ(login.start(), DesktopApp::Start::quit);
    EXPECT_TRUE(alerts.empty());
}

TEST_F(DesktopAppStart, LoginLaunchNobodyAskedForQuitsRightAfterTheLoginItemBeforeAnyWindow)
{
    auto h = hooks();
    h.configureLoginItem = [&](bool atLogin) { steps.push_back(atLogin ? "login item at login" : "login item"); };
    h.loginItemShouldStart = [&] {
        steps.push_back("asked");
        return false;
    };
    h.startReceiver = [&](DesktopApp&) { steps.push_back("receiver"); };
    DesktopApp app(information(), ShellLaunch::fromArguments({"--movra-login-launch"}), h);
    EXPECT_EQ(app.start(), DesktopApp::Start::quit);
    EXPECT_EQ(app.shell(), nullptr);
    // "receiver" is missing although its hook is set, which shows that the start ended before
    // reaching it.
    EXPECT_EQ(steps, (std::vector<std::string>{"login item at login", "asked"}));

    // A relaunch after an update is never ended this way.
    steps.clear();
    DesktopApp relaunch(information(), ShellLaunch::fromArguments({"--movra-update-relaunch"}), h);
    EXPECT_EQ(relaunch.start(), DesktopApp::Start::running);
    // The hook would still answer no, but "asked" is missing: a relaunch does not put the
    // question. The plain "login item" step shows that the login item was configured with false
    // this time.
    EXPECT_EQ(steps, (std::vector<std::string>{"login item", "receiver"}));
    ASSERT_NE(relaunch.shell(), nullptr);
    EXPECT_FALSE(relaunch.shell()->window()->isVisible());
    EXPECT_FALSE(relaunch.shell()->allowsUserInterface);
}

TEST_F(DesktopAppStart, ARelaunchAfterThePersonsInstallShowsItsWindow)
{
    // The second argument makes the difference to the relaunch above, which stayed hidden.
    DesktopApp relaunch(information(),
                        ShellLaunch::fromArguments({"--movra-update-relaunch", "--movra-update-foreground"}), hooks());
    ASSERT_EQ(relaunch.start(), DesktopApp::Start::running);
    EXPECT_FALSE(relaunch.background());
    ASSERT_NE(relaunch.shell(), nullptr);
    EXPECT_TRUE(relaunch.shell()->window()->isVisible());
    EXPECT_TRUE(relaunch.shell()->allowsUserInterface);
}

TEST_F(DesktopAppStart, ForegroundLaunchCreatesTheWindowBeforeTheReceiverAndLoadsHomeLast)
{
    auto h = hooks();
    h.configureLoginItem = [&](bool) { steps.push_back(std::string("login item, window ") + "none"); };
    h.startReceiver = [&](DesktopApp& app) {
        // The step's text carries the result of the check: if the window were missing or its page
        // already had an address, "receiver?" would land in the list and the comparison below
        // would fail.
        steps.push_back(app.shell() && app.shell()->page()->url().isEmpty() ? "receiver with an unloaded window" : "receiver?");
    };
    h.startUpdater = [&](DesktopApp& app) { steps.push_back(app.menu() ? "updater after menus" : "updater?"); };
    DesktopApp app(information(), ShellLaunch{}, h);
    EXPECT_EQ(app.start(), DesktopApp::Start::running);
    EXPECT_EQ(steps, (std::vector<std::string>{"login item, window none", "receiver with an unloaded window",
                                               "updater after menus"}));
    // The request reaches the server while events run, after start() has returned, so it is
    // awaited.
    ASSERT_TRUE(TestWait::until([&] { return !standIn->requests(QStringLiteral("/")).empty(); }));
    EXPECT_TRUE(app.shell()->window()->isVisible());
    EXPECT_TRUE(app.shell()->allowsUserInterface);
    // The view menu has the settings item only with a receiver.
    QStringList titles;
    // The top level holds the menus, and the titles wanted are one level down.
    for (QAction* action : app.menu()->actions()) {
        if (action->menu()) {
            for (QAction* item : action->menu()->actions()) titles << item->text();
        }
    }
    EXPECT_TRUE(titles.contains(QStringLiteral("모브라 설정…")));
    EXPECT_TRUE(titles.contains(QStringLiteral("업데이트 설정 확인 필요")));
}

TEST_F(DesktopAppStart, WorkThatNeedNotHoldThePageBackWaitsForTheHomeRequestOrARouteThatComesFirst)
{
    auto h = hooks();
    h.callbackScheme = "movra-dev";
    h.startReceiver = [&](DesktopApp& app) {
        steps.push_back("wired");
        app.afterHomeRequested([&] { steps.push_back("launched"); });
    };
    h.openReceiver = [&](bool, bool) { steps.push_back("opened"); };
    {
        // The block ends this app before the second one starts, so the two do not write to the
        // list of steps at the same time.
        DesktopApp app(information(), ShellLaunch{}, h);
        ASSERT_EQ(app.start(), DesktopApp::Start::running);
        // No events ran since start(), so the deferred work must still be waiting here. It follows
        // once the wait below lets the page's request go out.
        EXPECT_EQ(steps, std::vector<std::string>{"wired"});
        ASSERT_TRUE(TestWait::until([&] { return steps.size() == 2; }));
        EXPECT_EQ(steps.back(), "launched");
        // Once the page was asked for, later work runs at once.
        app.afterHomeRequested([&] { steps.push_back("later"); });
        EXPECT_EQ(steps.back(), "later");
    }
    // A route handled before the page was asked for finds the receiver started.
    steps.clear();
    DesktopApp routed(information(), ShellLaunch{}, h);
    ASSERT_EQ(routed.start(), DesktopApp::Start::running);
    routed.openUrls({"movra-dev://receiver"});
    // No events ran between start() and the route, so openUrls() itself must have run the waiting
    // work, and done so before calling the route's hook.
    EXPECT_EQ(steps, (std::vector<std::string>{"wired", "launched", "opened"}));
    // The page's own request comes after its load started.
    const auto asked = standIn->requests(QStringLiteral("/")).size();
    // Compared with a count taken just before, because the first app's requests are still in the
    // server's list.
    ASSERT_TRUE(TestWait::until([&] { return standIn->requests(QStringLiteral("/")).size() > asked; }));
    // The page load is the usual trigger for the deferred work. Still three steps after it means
    // that work the route ran early was not run again.
    EXPECT_EQ(steps.size(), 3U) << "the deferred work runs once";
}

TEST_F(DesktopAppStart, UrlRoutesReachTheirHooks)
{
    auto h = hooks();
    h.startReceiver = [](DesktopApp&) {};
    h.callbackScheme = "movra-dev";
    h.showSettings = [&] { steps.push_back("settings"); };
    h.showConnectionStart = [&] { steps.push_back("onboarding"); };
    h.startUserUpdate = [&] { steps.push_back("update"); };
    h.openReceiver = [&](bool show, bool userInitiated) {
        steps.push_back(std::string("receiver ") + (show ? "shown" : "hidden") + (userInitiated ? " by the person" : ""));
    };
    DesktopApp app(information(), ShellLaunch::fromArguments({"--movra-login-launch"}), h);
    // The loginItemShouldStart hook is not set here, and the login launch goes on into the
    // background instead of quitting.
    ASSERT_EQ(app.start(), DesktopApp::Start::running);
    EXPECT_TRUE(app.background());
    // Two URLs in one call: the steps expected below hold "onboarding" but no "update", so just
    // the second has an effect.
    app.openUrls({"movra-dev://update", "movra-dev://onboarding"});
    EXPECT_FALSE(app.background());
    app.openUrls({"movra-dev://settings:99"});
    app.openUrls({"movra-prod://settings"});
    app.openUrls({"movra-dev://receiver/x?y=1"});
    app.reopen();
    // Read against the calls above: settings:99 still opens the settings, so the port plays no
    // part. movra-prod leaves no step, as it is not the callback scheme. receiver/x?y=1 reaches
    // the receiver in spite of its path and query. The last step comes from reopen(), the one call
    // that counts as the person's.
    EXPECT_EQ(steps, (std::vector<std::string>{"onboarding", "settings", "receiver hidden", "receiver hidden by the person"}));
}

TEST_F(DesktopAppStart, ReopeningShowsTheMinimisedOrClosedWindowNormalAndActive)
{
    DesktopApp app(information(), ShellLaunch::fromArguments({}), hooks());
    ASSERT_EQ(app.start(), DesktopApp::Start::running);
    QWidget* window = app.shell()->window();
    ASSERT_TRUE(TestWait::until([&] { return window->isActiveWindow(); }));
    const struct {
        const char* name;
        std::function<void()> leave;
    } cases[] = {
        {"minimised", [&] { window->showMinimized(); }},
        {"closed, which only hides it", [&] { window->close(); }},
    };
    // The second case starts from the window that the first one brought back, so a failed reopen
    // can also upset the case after it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.leave();
        // The window system may carry out a minimise later, so the state is awaited. Without this,
        // reopen() could meet a window that has not yet left.
        ASSERT_TRUE(TestWait::until([&] { return window->isMinimized() || !window->isVisible(); }));
        // The desktop's reopen: a second launch without a URL hands it over.
        app.reopen();
        // Activation is granted by the window system and comes later. Once the window is active,
        // the other two states can be read at once.
        EXPECT_TRUE(TestWait::until([&] { return window->isActiveWindow(); }));
        EXPECT_TRUE(window->isVisible());
        EXPECT_FALSE(window->isMinimized());
    }
}

// Key presses that got past the application's filters to the object.
class PassedKeys final : public QObject {
public:
    // Counts and lets the event go on. Qt runs the filters on the application object before those
    // on the receiving object, so a key that an application filter swallowed does not get here.
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress) ++count;
        return false;
    }
    int count = 0;
};

TEST_F(DesktopAppStart, CtrlRReloadsByTheKeyTheLayoutNamesNotByItsPlace)
{
    DesktopApp app(information(), ShellLaunch{}, hooks());
    ASSERT_EQ(app.start(), DesktopApp::Start::running);
    // The first load has to be over before the cases start, or its own request for "/" could pass
    // for a reload.
    ASSERT_TRUE(TestWait::until(
        [&] { return !standIn->requests(QStringLiteral("/")).empty() && !app.shell()->page()->isLoading(); }, 60000));
    ASSERT_EQ(app.shell()->page()->url().path(), QStringLiteral("/"));
    app.shell()->window()->activateWindow();
    // Sets Qt's own record of the active window, so that the test does not hang on the window
    // manager granting the request above.
    QApplication::setActiveWindow(app.shell()->window());
    // The app decides on a key while it is delivered, and keeps the keys it
    // reloads for from the view: a key the view gets is one it did not take.
    PassedKeys passed;
    app.shell()->view()->installEventFilter(&passed);
    // X keycodes: 27 is the key in R's place on a US keyboard, 32 the one in O's place.
    constexpr quint32 rPlace = 27, oPlace = 32;
    // The key is what the layout names, the scan code is the key's place on the board, and the
    // text is what the press would type. The cases vary them separately to show which of them
    // decides.
    struct Case {
        const char* name;
        int key;
        Qt::KeyboardModifiers modifiers;
        quint32 scanCode;
        QString text;
        bool reloads;
    };
    // 0x12 and 0x10 are the control characters that Ctrl makes of R and P, the 18th and 16th
    // letters. Compare the two Dvorak rows: R from O's place reloads, P from R's place does not,
    // so the place does not decide. The same Korean letter reloads with key R but not with key 0.
    // An empty text stops even a plain Ctrl-R.
    const Case cases[] = {
        {"US layout", Qt::Key_R, Qt::ControlModifier, rPlace, QStringLiteral("\x12"), true},
        {"typed r", Qt::Key_R, Qt::ControlModifier, rPlace, QStringLiteral("r"), true},
        {"Caps Lock", Qt::Key_R, Qt::ControlModifier, rPlace, QStringLiteral("R"), true},
        {"keypad flag ignored", Qt::Key_R, Qt::ControlModifier | Qt::KeypadModifier, rPlace, QStringLiteral("\x12"), true},
        {"Dvorak's R key in O's place", Qt::Key_R, Qt::ControlModifier, oPlace, QStringLiteral("\x12"), true},
        {"Dvorak's P key in R's place", Qt::Key_P, Qt::ControlModifier, rPlace, QStringLiteral("\x10"), false},
        {"Korean layout, R key", Qt::Key_R, Qt::ControlModifier, rPlace, QStringLiteral("ㄱ"), true},
        {"Korean letter on a key the layout does not name", 0, Qt::ControlModifier, rPlace, QStringLiteral("ㄱ"), false},
        {"Korean letter on another key", Qt::Key_E, Qt::ControlModifier, 26, QStringLiteral("ㄷ"), false},
        {"Ctrl-Shift-R", Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier, rPlace, QStringLiteral("R"), false},
        {"Ctrl-Alt-R", Qt::Key_R, Qt::ControlModifier | Qt::AltModifier, rPlace, QStringLiteral("\x12"), false},
        {"R alone", Qt::Key_R, Qt::NoModifier, rPlace, QStringLiteral("r"), false},
        {"no text", Qt::Key_R, Qt::ControlModifier, rPlace, QString(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = standIn->requests(QStringLiteral("/")).size();
        // The two zeros after the scan code are the native virtual key and the native modifiers,
        // which no case sets.
        QKeyEvent press(QEvent::KeyPress, c.key, c.modifiers, c.scanCode, 0, 0, c.text);
        const int passedBefore = passed.count;
        // sendEvent delivers before it returns, so the counter can be compared right after it.
        QApplication::sendEvent(app.shell()->view(), &press);
        // An unchanged count means that the app took the key. This also settles the cases that
        // must not reload, without waiting for a request that should not come.
        EXPECT_EQ(passed.count == passedBefore, c.reloads);
        if (c.reloads) {
            EXPECT_TRUE(TestWait::until([&] { return standIn->requests(QStringLiteral("/")).size() > before; }, 60000));
            // The load has to end before the next case counts requests. An assertion, since the
            // cases after it would mean nothing on a page that is still loading.
            ASSERT_TRUE(TestWait::until([&] { return !app.shell()->page()->isLoading(); }, 60000));
        }
    }
}

// Searches one level below the top menu and returns the first item with exactly this title, or
// null if there is none. The menu keeps ownership of the action.
QAction* menuItem(QMenu* menu, const QString& title)
{
    for (QAction* top : menu->actions()) {
        if (!top->menu()) continue;
        for (QAction* item : top->menu()->actions()) {
            if (item->text() == title) return item;
        }
    }
    return nullptr;
}

TEST_F(DesktopAppStart, TheAboutItemShowsTheVersionWindowWithBothBundlesVersions)
{
    auto h = hooks();
    int reads = 0;
    // Counts its calls, so the end of the test can tell a fresh read from text left over from the
    // first showing. The two versions differ in the build number alone, which would expose swapped
    // lines.
    h.readVersions = [&reads] {
        ++reads;
        return ReceiverProductVersions{"1.4.2 (1402)", "1.4.2 (1403)"};
    };
    DesktopApp app(information(), ShellLaunch::fromArguments({"--movra-login-launch"}), h);
    ASSERT_EQ(app.start(), DesktopApp::Start::running);
    ASSERT_TRUE(app.background());
    QAction* about = menuItem(app.menu(), QStringLiteral("Movra Desktop 정보"));
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(app.versionInfo(), nullptr) << "the window is built on first use";
    about->trigger();
    EXPECT_FALSE(app.background());
    ReceiverVersionInfoWindow* window = app.versionInfo();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), QStringLiteral("모브라 버전 정보"));
    // The versions arrive after the window is shown, so the first line is awaited. The second is
    // read directly and so must be filled in by the same time.
    ASSERT_TRUE(TestWait::until([&] { return window->desktopLine()->text() == QStringLiteral("데스크톱 1.4.2 (1402)"); }));
    EXPECT_EQ(window->receiverLine()->text(), QStringLiteral("리시버 1.4.2 (1403)"));
    // Shown again (also from the settings window, through the same hook), it reads again.
    window->hide();
    // The test did not set this hook, so the app must have filled it in itself.
    app.hooks().showVersionInfo();
    // The same pointer as before: the window is kept and shown again, not built anew.
    EXPECT_EQ(app.versionInfo(), window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(TestWait::until([&] { return reads == 2; }));
}

// No desktop keeps this app's microphone permission in its settings: the
// notice says how the app itself asks, and offers no settings to open.
TEST_F(DesktopAppStart, TheMicrophoneNoticeSaysHowThisAppAsksAndOffersOnlyToClose)
{
    DesktopApp app(information(), ShellLaunch::fromArguments({"--movra-login-launch"}), hooks());
    ASSERT_EQ(app.start(), DesktopApp::Start::running);
    QAction* item = menuItem(app.menu(), QStringLiteral("마이크 권한"));
    ASSERT_NE(item, nullptr);
    std::vector<WindowTexts::Text> texts;
    QStringList buttons;
    // The notice runs its own loop inside the menu item; it is read and closed from there.
    QTimer look;
    // trigger() does not return until the notice is closed, so code placed after it could not read
    // the box. This timer ticks inside the notice's own loop and does the reading there.
    QObject::connect(&look, &QTimer::timeout, &look, [&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            // The list of top-level widgets includes the app's windows and hidden ones, so
            // anything but a visible message box is passed over until a later tick.
            if (box == nullptr || !box->isVisible()) continue;
            // Stopped before the box is read, so that no further tick can add the same buttons
            // again.
            look.stop();
            texts = WindowTexts::of(*box);
            for (QAbstractButton* button : box->buttons()) buttons << button->text();
            // Ends the notice's loop. Without it trigger() would not return and the test would
            // hang.
            box->reject();
        }
    });
    look.start(10);
    item->trigger();
    // Joined into one string, so a second button would show up as "닫기 | ..." and fail.
    EXPECT_EQ(buttons.join(QStringLiteral(" | ")).toStdString(), "닫기");
    const std::string_view detail = ShownTexts::text("microphone.detail");
    // One shown text has to equal the whole detail text; a part of it is not enough.
    EXPECT_TRUE(std::ranges::any_of(texts, [&](const WindowTexts::Text& shown) {
        return shown.text == QString::fromUtf8(detail.data(), qsizetype(detail.size()));
    }));
    // Goes through each text of the notice, not just the detail, and names the place of one that
    // mentions another system.
    for (const auto& shown : texts) {
        SCOPED_TRACE(shown.where.toStdString());
        EXPECT_TRUE(OtherSystemNames::in(shown.text.toStdString()).empty()) << shown.text.toStdString();
    }
}

TEST_F(DesktopAppStart, StartWritesTheAppsDesktopEntryForItsSchemeOffTheMainThread)
{
    // The session's XDG folders are throw-away ones (web-app-session.sh).
    const QString data = qEnvironmentVariable("XDG_DATA_HOME");
    const QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    // The app writes into these folders. Asserting the prefix before any app starts keeps a run
    // outside the throw-away session from changing the person's own desktop entries.
    ASSERT_TRUE(data.startsWith(QStringLiteral("/tmp/movra-web-"))) << data.toStdString();
    auto info = information();
    info.emplace("CFBundleIdentifier", PropertyList::Value{std::string("com.movra.web-desktop.dev")});
    info.emplace("CFBundleName", PropertyList::Value{std::string("Movra Desktop")});
    auto h = hooks();
    h.startReceiver = [](DesktopApp&) {};
    h.callbackScheme = "movra-dev";
    // The first start finds no entry and writes it, the second finds the same content and leaves
    // it alone. This needs folders that are still empty of this app's files, or the first round
    // would already report unchanged.
    for (const auto expected : {XdgApplications::Step::written, XdgApplications::Step::unchanged}) {
        SCOPED_TRACE(static_cast<int>(expected));
        DesktopApp app(info, ShellLaunch{}, h);
        bool registered = false;
        // Connected before start(), so that the signal cannot be missed however soon the file work
        // ends.
        QObject::connect(&app, &DesktopApp::applicationRegistered, [&] { registered = true; });
        ASSERT_EQ(app.start(), DesktopApp::Start::running);
        EXPECT_FALSE(app.applicationRegistration()) << "the file work is not done on the start-up path";
        ASSERT_TRUE(TestWait::until([&] { return registered; }));
        // The result may be dereferenced because the signal has come. Both parts of the outcome
        // are expected to be the same step in each round.
        EXPECT_EQ(*app.applicationRegistration(), (XdgApplications::Outcome{expected, expected}));
    }
    const QString entry = data + QStringLiteral("/applications/com.movra.web-desktop.dev.desktop");
    QFile file(entry);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    // The newlines on both sides make this match a whole line, so a longer list of types would not
    // pass.
    EXPECT_TRUE(text.contains("\nMimeType=x-scheme-handler/movra-dev;\n")) << text.toStdString();
    // In a desktop entry %u stands for a single URL, which is how a clicked link reaches the app
    // as an argument.
    EXPECT_TRUE(text.contains(QCoreApplication::applicationFilePath().toUtf8() + " %u\n")) << text.toStdString();
    // The windows name this entry: their Wayland app id is its name, their X11 class the one it names.
    EXPECT_EQ(QGuiApplication::desktopFileName() + QStringLiteral(".desktop"), QFileInfo(entry).fileName());
    EXPECT_TRUE(text.contains("\nStartupWMClass=" + QCoreApplication::applicationName().toUtf8() + "\n")) << text.toStdString();
    QProcess validate;
    validate.start(QStringLiteral("desktop-file-validate"), {entry});
    // Also false if the tool could not be started, so a machine without desktop-file-validate
    // fails here and does not pass unnoticed.
    ASSERT_TRUE(validate.waitForFinished(TestSupport::scaledMs(std::chrono::seconds(10))));
    EXPECT_EQ(validate.exitCode(), 0) << validate.readAllStandardOutput().toStdString();
    QFile list(config + QStringLiteral("/mimeapps.list"));
    ASSERT_TRUE(list.open(QIODevice::ReadOnly));
    EXPECT_TRUE(list.readAll().contains("x-scheme-handler/movra-dev=com.movra.web-desktop.dev.desktop;\n"));
}

TEST(ShellSingleInstance, ASecondLaunchHandsItsUrlsOrAReopenToTheFirstButALoginLaunchJustEnds)
{
    QTemporaryDir directory;
    ShellSingleInstance first(directory.path(), QStringLiteral("app"));
    ASSERT_EQ(first.claim(ShellHandOver::Message{}), ShellSingleInstance::Role::primary);
    std::vector<ShellHandOver::Message> received;
    first.received = [&](const ShellHandOver::Message& message) { received.push_back(message); };
    using Role = ShellSingleInstance::Role;
    // The second launch runs in another process; the test plays it in a thread.
    const auto launch = [&](const std::vector<std::string>& arguments) {
        // -1 is the value for a launch that has not ended. The callers compare with real roles, so
        // a launch that missed the deadline fails there.
        std::atomic<int> role = -1;
        std::thread second([&] {
            ShellSingleInstance other(directory.path(), QStringLiteral("app"));
            role = static_cast<int>(other.claim(ShellHandOver::forLaunch(ShellLaunch::fromArguments(arguments))));
        });
        // The first instance takes hand-overs on this thread's event loop, so it has to keep
        // running while the other launch claims. Joining straight away would leave that launch
        // without an answer.
        const bool ended = TestWait::until([&] { return role >= 0; }, 60000);
        second.join();
        return ended ? role.load() : -1;
    };
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        Role role;
        std::optional<ShellHandOver::Message> received; // absent: the first hears nothing
    };
    const Case cases[] = {
        {"URLs", {"movra-dev://settings"}, Role::handedOver, ShellHandOver::Message{{"movra-dev://settings"}}},
        {"plain launch", {}, Role::handedOver, ShellHandOver::Message{}},
        {"login launch", {"--movra-login-launch"}, Role::alreadyRunning, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        received.clear();
        EXPECT_EQ(launch(c.arguments), static_cast<int>(c.role));
        // A hand-over ends once the first took the line. What the first heard
        // by the end of a later plain launch is all a launch that hands over
        // nothing could have told it.
        if (!c.received) {
            EXPECT_EQ(launch({}), static_cast<int>(Role::handedOver));
        }
        ASSERT_TRUE(TestWait::until([&] { return !received.empty(); }, 60000));
        // For the login launch the list must hold exactly one empty message, the one from the
        // plain launch sent after it. Had the login launch told the first anything, there would be
        // an entry more.
        EXPECT_EQ(received, std::vector<ShellHandOver::Message>{c.received.value_or(ShellHandOver::Message{})});
    }
}

TEST(ShellSingleInstance, TheLockIsHeldOnlyWhileItsHolderRunsWhateverItsFileHolds)
{
    QTemporaryDir directory;
    const QByteArray lockPath = QFile::encodeName(directory.filePath(QStringLiteral("app.lock")));
    // A file left by an earlier run (in the form an older lock wrote) is no lock by itself.
    {
        QFile left(QString::fromUtf8(lockPath));
        ASSERT_TRUE(left.open(QIODevice::WriteOnly));
        left.write("4242\nMovraDesktop\nhost\n");
    }
    // The child reports through this pipe that it has the lock. Without that the test might claim
    // before the child got there.
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    // Another running app holds the lock; it is killed, as a crash would end it.
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        // An flock belongs to the open file, not to the process. Opening it in the child, after
        // the fork, leaves the parent with no copy that would keep the lock alive once the child
        // is killed.
        const int fd = ::open(lockPath.constData(), O_RDWR);
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(1);
        const char byte = 1;
        if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    pollfd held{ready[0], POLLIN, 0};
    char byte = 0;
    const int within = TestSupport::scaledMs(std::chrono::seconds(10));
    // If the child exits without the lock, its write end closes and read returns 0, so this turns
    // false at once instead of at the deadline. That works because the parent closed its own write
    // end above.
    const bool locked = ::poll(&held, 1, within) == 1 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    // A failed assertion returns from the test, so a child that may still be running has to be
    // ended before it.
    if (!locked) ::kill(holder, SIGKILL);
    ASSERT_TRUE(locked);
    {
        ShellSingleInstance second(directory.path(), QStringLiteral("app"));
        // Nothing listens on a socket here, so the held lock alone must lead to this answer.
        EXPECT_EQ(second.claim(std::nullopt), ShellSingleInstance::Role::alreadyRunning);
    }
    ::kill(holder, SIGKILL);
    // kill() returns before the process is gone. The kernel drops the lock while the process
    // exits, so claiming before this wait could still find it held.
    ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
    ShellSingleInstance next(directory.path(), QStringLiteral("app"));
    // The file and the text in it are still there, and the claim succeeds all the same.
    EXPECT_EQ(next.claim(std::nullopt), ShellSingleInstance::Role::primary);
}

TEST(ShellSingleInstance, TheListenerOutlivesAnAcceptThatFoundNoDescriptorLeft)
{
    QTemporaryDir directory;
    ShellSingleInstance first(directory.path(), QStringLiteral("app"));
    ASSERT_EQ(first.claim(ShellHandOver::Message{}), ShellSingleInstance::Role::primary);
    std::vector<ShellHandOver::Message> received;
    first.received = [&](const ShellHandOver::Message& message) { received.push_back(message); };
    const QByteArray socketPath = QFile::encodeName(directory.filePath(QStringLiteral("app.sock")));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, so that at least one zero byte of the cleared address stays behind the path
    // as its end.
    ASSERT_LT(std::size_t(socketPath.size()), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.constData(), std::size_t(socketPath.size()));
    // A plain second launch, played in a thread as it runs in another process.
    const auto launch = [&] {
        std::atomic<int> role = -1;
        std::thread second([&] {
            ShellSingleInstance other(directory.path(), QStringLiteral("app"));
            role = static_cast<int>(other.claim(ShellHandOver::Message{}));
        });
        const bool ended = TestWait::until([&] { return role >= 0; });
        second.join();
        return ended ? role.load() : -1;
    };

    // One launch served before. It also lets the sanitizers meet the slot's and
    // the notifier's types: their first check of a call on a type opens a pipe,
    // which fails while no descriptor is left, and would report a false fault.
    ASSERT_EQ(launch(), static_cast<int>(ShellSingleInstance::Role::handedOver));
    ASSERT_TRUE(TestWait::until([&] { return received.size() == 1; }));

    // A launch connects while the app has no descriptor left to accept it with.
    const int early = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(early, 0);
    {
        QSocketNotifier met(early, QSocketNotifier::Write);
        met.setEnabled(false);
    }
    {
        // The client's socket was made before this point, since no new one could be opened now.
        // The descriptors come back at the end of the block.
        TestSupport::DescriptorsExhausted exhausted;
        ASSERT_TRUE(exhausted.active());
        // Succeeds without an accept: the kernel queues the connection at the listening socket,
        // where it waits for the app.
        ASSERT_EQ(::connect(early, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        // The app tries to accept it, fails, and pauses its listener.
        auto* listener = first.findChild<QSocketNotifier*>(QString(), Qt::FindDirectChildrenOnly);
        ASSERT_NE(listener, nullptr);
        // A connection left in the queue keeps the listening socket readable, so an enabled
        // notifier would fire again and again. The disabled notifier is also the visible sign that
        // the accept was tried and failed.
        ASSERT_TRUE(TestWait::until([&] { return !listener->isEnabled(); }, 60000));
    }
    // Later launches find the first instance through this file, so the failed accept must not have
    // removed it.
    EXPECT_TRUE(QFile::exists(directory.filePath(QStringLiteral("app.sock"))));
    const std::string line = ShellHandOver::encode(ShellHandOver::Message{{"movra-dev://settings"}});
    // Written over the connection that was queued during the shortage, so its arrival shows that
    // this very connection was kept and not dropped.
    ASSERT_EQ(::write(early, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ASSERT_TRUE(TestWait::until([&] { return received.size() == 2; })) << "the waiting launch is served once descriptors free up";
    EXPECT_EQ(received[1], ShellHandOver::Message{{"movra-dev://settings"}});
    ::close(early);

    // Later launches still hand over.
    EXPECT_EQ(launch(), static_cast<int>(ShellSingleInstance::Role::handedOver));
    ASSERT_TRUE(TestWait::until([&] { return received.size() == 3; }));
    // The plain launch carries no URL, so its message is the empty one that asks for a reopen.
    EXPECT_EQ(received[2], ShellHandOver::Message{});
}

TEST(ShellSingleInstance, RefusesAPeerOfAnotherUser)
{
    if (::geteuid() != 0) MOVRA_SKIP_LACKING(root) << "running a peer as another user needs root";
    QTemporaryDir directory;
    ShellSingleInstance first(directory.path(), QStringLiteral("app"));
    ASSERT_EQ(first.claim(ShellHandOver::Message{}), ShellSingleInstance::Role::primary);
    std::vector<ShellHandOver::Message> received;
    first.received = [&](const ShellHandOver::Message& message) { received.push_back(message); };
    // Let the other user reach the socket, so that only the peer check stands in its way.
    const QByteArray socketPath = QFile::encodeName(directory.filePath(QStringLiteral("app.sock")));
    // QTemporaryDir makes its folder for the owner alone. 0711 lets other users pass through to a
    // known name without listing the folder, and connecting to the socket also needs the write
    // permission given next.
    ASSERT_EQ(::chmod(QFile::encodeName(directory.path()).constData(), 0711), 0);
    ASSERT_EQ(::chmod(socketPath.constData(), 0777), 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(std::size_t(socketPath.size()), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.constData(), std::size_t(socketPath.size()));
    // Encoded before the fork, because building a string allocates memory, which the child must
    // not do.
    const std::string line = ShellHandOver::encode(ShellHandOver::Message{{"movra-dev://settings"}});

    constexpr uid_t nobody = 65534;
    struct Case {
        const char* name;
        bool foreign;
    };
    // The same user goes first as the control: it shows that this address and this line do get
    // through, so the refusal in the second case comes from the user alone.
    for (const Case c : {Case{"same user", false}, Case{"another user", true}}) {
        SCOPED_TRACE(c.name);
        received.clear();
        // A second launch of another user: a forked child that drops to that
        // user and writes the hand-over line (only async-signal-safe calls).
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child tells the parent by its exit code how far it got: 3 could not change user, 4
        // could not connect, 5 could not send, 6 saw no close from the app, 0 is the expected end.
        if (child == 0) {
            // The order matters: groups first, then the group id, and the user id last, because
            // without root the first two changes would be refused.
            if (c.foreign && (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0
                              || ::setresuid(nobody, nobody, nobody) != 0)) {
                ::_exit(3);
            }
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(4);
            // The app may refuse another user's connection before the line is
            // written: no SIGPIPE then, and only the same user must get it across.
            if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()) && !c.foreign) ::_exit(5);
            // Until the app closes the connection (a reset: it left the line
            // unread), by when it has decided on the line; not until the deadline.
            const timeval deadline{60, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
            char byte = 0;
            // 0 is an orderly close and ECONNRESET a close with the line unread; either means that
            // the app is done with this connection. A timeout or an unexpected byte gives 6.
            const ssize_t got = ::read(fd, &byte, 1);
            ::_exit(got == 0 || (got < 0 && errno == ECONNRESET) ? 0 : 6);
        }
        int status = 0;
        // Polled with WNOHANG so that the event loop runs on and the app can accept the child's
        // connection. A blocking wait would stall both sides until the child's own deadline. This
        // limit is longer than the child's 60 seconds, so the child's exit code arrives first.
        ASSERT_TRUE(TestWait::until([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 90000));
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 3)
            MOVRA_SKIP_LACKING(machine) << "this session cannot run a process as uid " << nobody;
        ASSERT_EQ(WEXITSTATUS(status), 0);
        if (c.foreign) {
            // Can be checked without waiting: the child exits with 0 after the app has closed the
            // connection, and by then the app has decided on the line.
            EXPECT_TRUE(received.empty()) << "a line from another user was taken";
        } else {
            ASSERT_TRUE(TestWait::until([&] { return !received.empty(); }));
            EXPECT_EQ(received, std::vector<ShellHandOver::Message>{ShellHandOver::Message{{"movra-dev://settings"}}});
        }
    }
}

} // namespace

// The app delegate in this process, offscreen, with the stand-in service:
// which windows the URLs and the model's requests open, and the wizard's root
// view following the clock.

#include "receiver/core/ReceiverAppDelegate.h"
#include "receiver/core/ReceiverTestBundle.h"
#include "receiver/core/views/ReceiverVersionInfoWindow.h"
#include "receiver/core/views/ReceiverWizardRootView.h"
#include "receiver/wizard/views/ReceiverWizardPanel.h"
#include "support/QtWaitUntil.h"
#include "support/ReadyChild.h"
#include "support/RecordingWorkspace.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QWidget>

#include <sys/wait.h>

#include <atomic>
#include <csignal>
#include <thread>

using namespace ReceiverTest;
using namespace std::chrono_literals;

namespace {

using Json = nlohmann::json;

// Builds the one QApplication of the process on the first call and returns the same one
// afterwards. argc, name and argv are static because QApplication keeps referring to them for as
// long as it lives.
QApplication& application()
{
    static int argc = 1;
    static char name[] = "ReceiverAppDelegateTest";
    static char* argv[] = {name, nullptr};
    // Local statics are initialised in the order they are written, so the platform is set before
    // the QApplication below reads it. The other way round, the tests would need a display.
    static const bool offscreen = ::setenv("QT_QPA_PLATFORM", "offscreen", 1) == 0;
    // Kept to the process's end: destroyed among the exit handlers it would
    // outlive Qt's own statics.
    static QApplication* app = new QApplication(argc, argv);
    (void)offscreen;
    return *app;
}

using TestSupport::waitUntilPumping;

Json signedInSnapshot()
{
    return {{"signedIn", true},
            {"appAccountMatch", true},
            {"appAccountState", "connected"},
            {"management",
             {{"accountGeneration", "g1"},
              {"policy", {{"accountGeneration", "g1"}, {"revision", 1}, {"automaticReplies", true}, {"paused", false}}}}}};
}

// The visible top-level windows by object name.
std::vector<std::string> shownWindows()
{
    // The wizard's window is recognised by the root view inside it and any other window by its
    // object name. The list is sorted because topLevelWidgets promises no order, so expected lists
    // must be sorted as well.
    std::vector<std::string> names;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (!widget->isVisible()) continue;
        if (widget->findChild<ReceiverWizardRootView*>() != nullptr) names.emplace_back("wizard");
        else names.push_back(widget->objectName().toStdString());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class ReceiverAppDelegateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Has to come first, since no widget may be created before the QApplication exists.
        application();
        bundle.scenario({{"methods",
                          {{"profiles/autoStart", {{"result", signedInSnapshot()}}},
                           {"profiles/get", {{"result", signedInSnapshot()}}}}}});
    }

    // Tests also call this directly to end a delegate early. The second run by the test framework
    // then finds no delegate and does nothing.
    void TearDown() override
    {
        if (delegate) {
            // The process id is known only through the model, so the service is killed and reaped
            // before the delegate is destroyed. Waiting for it keeps a zombie from being left
            // behind for the next case.
            if (const auto pid = delegate->model().servicePid()) {
                ::kill(*pid, SIGKILL);
                ::waitpid(*pid, nullptr, 0);
            }
        }
        delegate.reset();
    }

    // Creates and launches a delegate on fixed system values and returns once the first snapshot
    // has been observed. By then every window is hidden again, so the windows a test sees later
    // were opened by the test's own steps.
    void start(const std::function<void(ReceiverModel::System&)>& adjust = {})
    {
        ReceiverModel::System system;
        system.arguments = {"receiver"};
        system.resources = bundle.resources().string();
        system.bundle = bundle.bundle().string();
        system.home = home.path();
        system.lookup = [](std::string_view) { return std::nullopt; };
        system.executable = "/apps/MovraDesktopReceiver";
        system.pid = 777;
        // The clock is read from the member at each call, so a test moves the model's time just by
        // adding to nowMs.
        system.nowMs = [this] { return nowMs; };
        system.workspace = std::make_shared<TestSupport::RecordingWorkspace>();
        // Runs after the defaults and before the system is moved into the delegate, so it can
        // override any of them.
        if (adjust) adjust(system);
        delegate = std::make_unique<ReceiverAppDelegate>(ReceiverAppDelegate::Options{{"receiver"}, std::nullopt, -1},
                                                         std::move(system));
        delegate->launch();
        // Without a tray host the launch shows the tray in a window; the cases start with none shown.
        EXPECT_EQ(shownWindows(), std::vector<std::string>{"movra-tray-window"});
        for (QWidget* widget : QApplication::topLevelWidgets()) widget->hide();
        // The snapshot comes from another process, so events have to be pumped until it arrives.
        // Tests that read sign-in state right after start depend on this wait.
        ASSERT_TRUE(waitUntilPumping([&] { return delegate->model().displayObservedAt().has_value(); }));
    }

    ReceiverTest::Bundle bundle;
    TemporaryDirectory home;
    std::int64_t nowMs = 1'800'000'000'000;
    // Declared last and therefore destroyed first, while the bundle, the home directory and the
    // clock it uses still exist.
    std::unique_ptr<ReceiverAppDelegate> delegate;
};

} // namespace

TEST_F(ReceiverAppDelegateTest, URLsOpenTheWindowOfTheirPage)
{
    // Each case hands over its URLs in one call, because the result depends on the whole list:
    // open alone shows the tray window, but together with onboarding only the wizard appears. An
    // empty windows list means that the URL must open nothing.
    const struct {
        std::string name;
        std::vector<std::string> urls;
        std::vector<std::string> windows;
    } cases[] = {
        {"onboarding with open opens only the wizard",
         {"movra-desktop-receiver://open", "movra-desktop-receiver://onboarding"}, {"wizard"}},
        {"open shows the tray in a window", {"movra-desktop-receiver://open"}, {"movra-tray-window"}},
        {"claude's list", {"movra-desktop-receiver://connections-claude"}, {"movra-connection-list-claude"}},
        {"no page for all hosts", {"movra-desktop-receiver://connections-all"}, {}},
        {"the production scheme in a development receiver", {"movra-receiver-prod://open"}, {}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        start();
        delegate->openURLs(test.urls);
        QCoreApplication::processEvents();
        EXPECT_EQ(shownWindows(), test.windows);
        // Ends this case's delegate and service, so that its windows are not counted in the next
        // case. SetUp is not repeated; the scenario written there serves all the cases.
        TearDown();
    }
}

TEST_F(ReceiverAppDelegateTest, AChangeAnnouncedJustBeforeTheDelegateGoesReachesNothingOfIt)
{
    start();
    int announced = 0;
    // Counts the announcements to make sure that the model really had something to tell. Without
    // one, the rest of the test would pass with no work pending. The connection ends with the
    // model.
    QObject::connect(&delegate->model(), &ReceiverModel::willChange, [&] { ++announced; });
    // The tray menu follows the model a turn of the loop later; the delegate
    // and its model go before that turn comes.
    delegate->model().apply(signedInSnapshot(), nowMs);
    ASSERT_GT(announced, 0);
    TearDown();
    // Nothing is compared after this point: the test passes if the turns the delegate did not live
    // to see run without touching it. Deferred deletions are requested by type because
    // processEvents does not deliver them.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

TEST_F(ReceiverAppDelegateTest, TheWizardWindowIsMadeOnceAndItsCloseEndsThePresentation)
{
    start();
    delegate->model().openWizard(false);
    QCoreApplication::processEvents();
    ASSERT_EQ(shownWindows(), std::vector<std::string>{"wizard"});
    EXPECT_TRUE(delegate->model().wizard().presented);
    QWidget* first = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        // The window is found by the root view it holds, and the pointer is kept to check later
        // that the same window comes back.
        if (widget->findChild<ReceiverWizardRootView*>() != nullptr) first = widget;
    }
    ASSERT_NE(first, nullptr);
    // Closing has to reach the model, so that it no longer counts the wizard as presented. The
    // window itself is only hidden, which is why the pointer may still be used below.
    first->close();
    EXPECT_FALSE(delegate->model().wizard().presented);
    delegate->model().openWizard(false);
    QCoreApplication::processEvents();
    // Hidden windows are counted too, so a second wizard would be noticed even if it were not on
    // screen.
    std::size_t wizards = 0;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->findChild<ReceiverWizardRootView*>() != nullptr) ++wizards;
    }
    EXPECT_EQ(wizards, 1U);
    EXPECT_TRUE(first->isVisible());
}

TEST_F(ReceiverAppDelegateTest, TheRootViewFollowsTheClockWithNoChangeOfTheModel)
{
    start();
    // The view gets the same movable clock as the model, so both agree on how old the last
    // snapshot is.
    ReceiverWizardRootView view(delegate->model(), nullptr, [this] { return nowMs; });
    view.show();
    const std::string ready = "이 컴퓨터의 계정 연결 정보가 확인됐습니다.";
    const std::string notReady = "모브라 앱에서 로그인과 컴퓨터 연결을 먼저 확인해 주세요.";
    ASSERT_TRUE(waitUntilPumping([&] { return view.panel()->panel().status == ready; }));
    // Fifteen seconds after the last snapshot the Mac no longer counts as ready;
    // nothing in the model changes, the next tick shows it.
    nowMs += 16'000;
    // No events have run since the clock moved, so the old text must still be there. This shows
    // that the change below comes from a tick.
    EXPECT_EQ(view.panel()->panel().status, ready);
    EXPECT_TRUE(waitUntilPumping([&] { return view.panel()->panel().status == notReady; }));
    // A change of the model shows without waiting for a tick.
    delegate->model().apply(signedInSnapshot(), nowMs);
    // One round of events is enough, because the model's announcement updates the view. The
    // snapshot was applied at the moved time and counts as fresh again.
    TestSupport::pumpEvents();
    EXPECT_EQ(view.panel()->panel().status, ready);

    // Hidden (a closed wizard window is kept), it neither ticks nor follows
    // the model; shown again, it is current at once.
    view.hide();
    EXPECT_FALSE(view.ticking());
    nowMs += 16'000;
    // Any change of the model will do here. A view that still followed the model would recompute
    // its status at the moved time and no longer say ready.
    delegate->model().setTrayCard(ReceiverConnectionWizard::Host::codex);
    QCoreApplication::processEvents();
    EXPECT_EQ(view.panel()->panel().status, ready);
    view.show();
    EXPECT_TRUE(view.ticking());
    // No events are pumped between show and this check, so the view has to bring itself up to date
    // inside show rather than at its first tick.
    EXPECT_EQ(view.panel()->panel().status, notReady);
}

TEST_F(ReceiverAppDelegateTest, ThePanelsQuitStopsTheServiceAndEndsThroughTheGate)
{
    // The delay of 200 ms keeps the stop unanswered long enough for the second request below to
    // arrive while it is still out.
    bundle.scenario({{"methods",
                      {{"profiles/autoStart", {{"result", signedInSnapshot()}}},
                       {"profiles/get", {{"result", signedInSnapshot()}}},
                       {"receiver/stop", {{"delayMs", 200}, {"result", {{"stopped", true}}}}}}}});
    start();
    // The person presses the control of the panel they see.
    delegate->showConnectionWindow();
    QAbstractButton* quit = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* found = widget->findChild<QAbstractButton*>("movra-quit-completely")) quit = found;
    }
    ASSERT_NE(quit, nullptr);
    // QAbstractButton::click does nothing on a disabled button, so the test waits until the
    // control can be pressed.
    ASSERT_TRUE(waitUntilPumping([&] { return quit->isEnabled(); }));
    quit->click();
    // Asked again while the stop is out, nothing more is sent.
    delegate->gate().request(ReceiverTerminationGate::Origin::person);
    ASSERT_TRUE(waitUntilPumping([&] { return delegate->gate().finished(); }, 10s));
    std::size_t stops = 0;
    // Counts what the service actually received, so a repeated request is noticed even if the
    // model's state hides it.
    for (const auto& request : bundle.requests()) stops += request["method"] == "receiver/stop" ? 1U : 0U;
    EXPECT_EQ(stops, 1U);
    EXPECT_EQ(delegate->model().personStopReason(), std::optional<std::string>("tray_quit"));
}

namespace {

// The receiver embedded in a desktop app whose executable is a small program
// at the outer bundle's path: it waits, and ends on SIGTERM unless told to ignore it.
class EmbeddedReceiverAppDelegateTest : public ReceiverAppDelegateTest {
protected:
    void SetUp() override
    {
        // The base goes first: it creates the application and the default scenario. Everything
        // added here describes the outer app and must be in place before startEmbedded launches
        // the delegate.
        ReceiverAppDelegateTest::SetUp();
        writeText(bundle.outer() / "Contents/Info.plist",
                  plist({{"CFBundleIdentifier", "com.movra.web-desktop.dev"},
                         {"CFBundleExecutable", "Movra Desktop"},
                         {"MovraEmbeddedReceiver", true},
                         {"MovraLoginItemVersion", 1},
                         {"MovraReceiverBundleIdentifier", "com.movra.desktop-receiver"},
                         {"MovraReceiverEndpoint", std::string(ReceiverEndpoints::development())}}));
        std::filesystem::create_directories(bundle.outer() / "Contents/MacOS");
        // The child program is copied rather than started from its own place, so that the running
        // process has the executable path of the outer bundle. The file name matches
        // CFBundleExecutable above.
        std::filesystem::copy_file(RECEIVER_RUNNING_CHILD, desktopExecutable);
        ASSERT_EQ(::chmod(desktopExecutable.c_str(), 0755), 0);
    }

    // Starts the delegate in integrated mode. The timeout is how long a complete quit waits for
    // the desktop app; the default of 30 s is far beyond what the tests that do not wait it out
    // need.
    void startEmbedded(std::chrono::milliseconds completeQuitTimeout = 30s)
    {
        start([&](ReceiverModel::System& system) {
            system.integratedMode = true;
            system.displayEnvironment = ReceiverHostPresentation::Environment::dev;
            system.completeQuitTimeout = completeQuitTimeout;
            // Stands in for the login item request: it notes which process was asked and answers
            // with a default state. The list is captured as a shared copy, so the callback does
            // not depend on the fixture's own member.
            system.loginItemRequest = [asked = asked](ReceiverLoginItem::Operation, std::int32_t pid, const std::string&) {
                asked->push_back(pid);
                return std::optional<ReceiverLoginItem::State>(ReceiverLoginItem::State{});
            };
        });
    }

    // Looks the control up afresh at each call and gives null if no panel holds one, so a caller
    // that polls does not hold on to a button the panel may have replaced.
    QAbstractButton* quitControl() const
    {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* found = widget->findChild<QAbstractButton*>("movra-quit-completely")) return found;
        }
        return nullptr;
    }
    std::size_t stops() const
    {
        std::size_t count = 0;
        for (const auto& request : bundle.requests()) count += request["method"] == "receiver/stop" ? 1U : 0U;
        return count;
    }

    // Initialised from bundle, which belongs to the base class and is therefore already built.
    const std::string desktopExecutable = bundle.outer().string() + "/Contents/MacOS/Movra Desktop";
    std::shared_ptr<std::vector<std::int32_t>> asked = std::make_shared<std::vector<std::int32_t>>();
};

} // namespace

TEST_F(EmbeddedReceiverAppDelegateTest, ThePanelOpenedAsAWindowAsksTheDesktopAppForItsLoginItem)
{
    // The desktop app has to be running before the delegate starts, because the launch itself
    // already asks it for its login item.
    TestSupport::ReadyChild desktop(desktopExecutable, {desktopExecutable});
    ASSERT_TRUE(desktop.ready());
    startEmbedded();
    // The launch opened the panel as a window: that is the tray opening.
    ASSERT_TRUE(waitUntilPumping([&] { return !delegate->model().loginItemChanging() && !asked->empty(); }));
    // Exactly one request, addressed to the process running from the outer bundle.
    EXPECT_EQ(*asked, std::vector<std::int32_t>{desktop.pid()});
    EXPECT_EQ(delegate->model().loginItemOwnerPID(), desktop.pid());
    delegate->showConnectionWindow();
    // Opening the window again asks again. The size is part of the condition because
    // loginItemChanging alone is also false before the second request has begun.
    ASSERT_TRUE(waitUntilPumping([&] { return !delegate->model().loginItemChanging() && asked->size() == 2; }));
}

TEST_F(EmbeddedReceiverAppDelegateTest, ThePanelsQuitEndsTheDesktopAppFirstThenTheReceiver)
{
    bundle.scenario({{"methods",
                      {{"profiles/autoStart", {{"result", signedInSnapshot()}}},
                       {"profiles/get", {{"result", signedInSnapshot()}}},
                       {"receiver/stop", {{"result", {{"stopped", true}}}}}}}});
    TestSupport::ReadyChild desktop(desktopExecutable, {desktopExecutable});
    ASSERT_TRUE(desktop.ready());
    startEmbedded();
    delegate->showConnectionWindow();
    QAbstractButton* quit = quitControl();
    ASSERT_NE(quit, nullptr);
    ASSERT_TRUE(waitUntilPumping([&] { return quit->isEnabled(); }));
    quit->click();
    ASSERT_TRUE(waitUntilPumping([&] { return delegate->gate().finished(); }, 10s));
    // The child ended through SIGTERM, the request it can act on, and not through a forced
    // SIGKILL.
    EXPECT_EQ(desktop.reap(), SIGTERM);
    EXPECT_EQ(stops(), 1U);
    EXPECT_EQ(delegate->model().personStopReason(), std::optional<std::string>("tray_quit"));
}

TEST_F(EmbeddedReceiverAppDelegateTest, ADesktopAppThatIgnoresTheRequestKeepsTheReceiverRunning)
{
    TestSupport::ReadyChild desktop(desktopExecutable, {desktopExecutable, "--ignore-term"});
    ASSERT_TRUE(desktop.ready());
    // Long enough that a loaded machine still shows the awaited state before the wait ends.
    const auto quitWait = TestSupport::scaled(5s);
    startEmbedded(quitWait);
    delegate->showConnectionWindow();
    QAbstractButton* quit = quitControl();
    ASSERT_NE(quit, nullptr);
    ASSERT_TRUE(waitUntilPumping([&] { return quit->isEnabled(); }));
    quit->click();
    // The waiting state is set during the click itself, before any events run; the control is
    // disabled only when the panel follows the model.
    EXPECT_TRUE(delegate->model().quittingMain());
    // The control is looked up anew in each round, as the panel may be rebuilt when the model
    // changes.
    EXPECT_TRUE(waitUntilPumping([&] { return quitControl() != nullptr && !quitControl()->isEnabled(); }, 5s))
        << "no second quit while the desktop app is awaited";
    // The limit is the quit timeout plus 10 s, so the wait in the model can run out before the
    // test gives up.
    ASSERT_TRUE(waitUntilPumping([&] { return !delegate->model().quittingMain(); }, quitWait + 10s));
    EXPECT_EQ(delegate->model().errorMessage(), std::string(ReceiverModel::outerAppNotEndedText));
    EXPECT_EQ(stops(), 0U) << "the receiver is stopped only once the desktop app has ended";
    EXPECT_FALSE(delegate->gate().finished());
    EXPECT_TRUE(delegate->model().serviceRunning());
    // Signal 0 delivers nothing and only asks whether the process id still exists.
    EXPECT_EQ(::kill(desktop.pid(), 0), 0) << "the desktop app is asked, never forced";
}

TEST(ReceiverVersionInfoWindowTest, EveryShowReadsBothVersionsAgainOffTheMainThread)
{
    application();
    // Atomic because the reader below runs on another thread while this one checks the results.
    std::atomic<int> reads = 0;
    // Starts true and can only turn false, so a single read on the main thread is enough to fail
    // the check at the end.
    std::atomic<bool> offMainThread = true;
    const auto mainThread = std::this_thread::get_id();
    ReceiverVersionInfoWindow window([&] {
        if (std::this_thread::get_id() == mainThread) offMainThread = false;
        const int read = ++reads;
        // The first read gives real versions and later ones give none. The second present can
        // therefore show the unavailable text only if it has read again instead of reusing the
        // first result.
        return read == 1 ? ReceiverProductVersions{"1.2 (345)", "1.2 (346)"} : ReceiverProductVersions::unavailable();
    });
    EXPECT_EQ(window.windowTitle().toStdString(), "모브라 버전 정보");
    EXPECT_EQ(window.desktopLine()->objectName().toStdString(), "movra-desktop-version");
    window.present();
    // present does not wait for the read, so the text is awaited while events are pumped.
    ASSERT_TRUE(waitUntilPumping([&] { return window.desktopLine()->text() == "데스크톱 1.2 (345)"; }));
    EXPECT_EQ(window.receiverLine()->text().toStdString(), "리시버 1.2 (346)");
    window.present();
    ASSERT_TRUE(waitUntilPumping([&] { return window.desktopLine()->text() == "데스크톱 확인 불가"; }));
    EXPECT_EQ(window.receiverLine()->text().toStdString(), "리시버 확인 불가");
    // Two calls of present, two reads: building the window and reading its title cause none.
    EXPECT_EQ(reads.load(), 2);
    EXPECT_TRUE(offMainThread.load());
    EXPECT_EQ(window.width(), 380);
}

// fontconfig keeps caches for the life of the process that it never frees;
// the leak checker of the sanitizer build must not count them.
extern "C" const char* __lsan_default_suppressions();
// LeakSanitizer looks this function up by its exact name, so it needs C linkage. In a build
// without the sanitizer it is an ordinary function that nothing here calls.
extern "C" const char* __lsan_default_suppressions()
{
    // Each line is one pattern, matched against the module, function and file names in a leak's
    // stack, so leaks allocated through fontconfig are left out and others are still reported.
    return "leak:libfontconfig.so\n";
}

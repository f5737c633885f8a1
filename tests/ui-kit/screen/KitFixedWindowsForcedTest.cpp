// Windows of one size maximized by the desktop whatever they say: on a weston
// with a seat (weston-seat-screen.sh), natively and as X clients through
// XWayland, whose X window manager ignores the size hints and says no state,
// and framed by icewm (under-icewm.sh). The desktop's maximize and full-screen
// keys, twice each, and a double-click on the title bar where the window has
// one: each window comes back to its own size, with its own limits, and the
// app lives. Under icewm a desktop that full-screens a window again each time
// it is back gets its way after a bounded number of answers. With
// MOVRA_SLOW_LOOP set the app's loop is slowed on purpose (a busy thread on
// its core, a delay between each configure and its picture, the windows
// refitting themselves all along, two of them to another size each time: a
// message box whose text changes, a window that fixes another size) and each
// kind is maximized 20 times each way. weston ends a client that answers a
// maximized configure with another size, so a fault ends this program.

#include "../UiKitTestSupport.h"
#include "receiver/tray/views/ReceiverTrayPanel.h"
#include "receiver/wizard/views/ReceiverWizardPanel.h"
#include "receiver/wizard/views/WizardStepRecords.h"
#include "support/MaximizeProbe.h"
#include "support/QtWaitUntil.h"
#include "support/SeatKeyboard.h"
#include "support/SkipStatus.h"
#include "ui-kit/KitCardWindow.h"
#include "ui-kit/KitFixedWindows.h"
#include "ui-kit/ReceiverScreenFit.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QProcess>
#include <QResizeEvent>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Host = ReceiverConnectionWizard::Host;
using State = ReceiverHostPresentation::State;
using TestSupport::waitUntilPumping;

namespace {

constexpr Qt::WindowStates oneSize = Qt::WindowMaximized | Qt::WindowFullScreen;

bool wayland()
{
    return QGuiApplication::platformName().startsWith("wayland");
}
bool underWeston()
{
    return std::getenv("WAYLAND_DISPLAY") != nullptr;
}

// A window of each kind, with the way it refits itself when its contents change.
// One whose size changes takes each of its sizes in turn as it refits.
struct Kind {
    const char* name;
    const char* id; // the test's name for it
    bool titleBar;
    std::function<std::unique_ptr<QWidget>()> make;
    std::function<void(QWidget&)> refit;
    bool sizeChanges = false;
};

// Each refit of these gives the window its other size.
QString otherText(const QString& text)
{
    const QString shorter = QStringLiteral("설치할 수 있습니다.");
    return text == shorter ? QStringLiteral("새 버전을 내려받았습니다. 앱을 다시 열면 새 버전으로 바뀝니다.") : shorter;
}
QSize otherSize(QSize size)
{
    return size == QSize(420, 300) ? QSize(360, 230) : QSize(420, 300);
}

std::vector<Kind> kinds()
{
    return {
        {"wizard card", "wizard_card", false,
         [] {
             const auto records = WizardStepRecords::all();
             auto* panel =
                 new ReceiverWizardPanel(records.front().panel, false, [](const ReceiverConnectionWizard::Action&) {});
             auto window = std::make_unique<KitCardWindow>(
                 panel, QSize(560, static_cast<int>(ReceiverConnectionWizard::Panel::preferredHeight)));
             window->setWindowTitle(QStringLiteral("wizard"));
             return std::unique_ptr<QWidget>(std::move(window));
         },
         [](QWidget& window) {
             // As the card applies a size it was asked for.
             window.setFixedSize(static_cast<KitCardWindow&>(window).lastPreferredSize());
         }},
        {"tray panel window", "tray_panel_window", true,
         [] {
             ReceiverTrayPanel::Values values;
             values.snapshot.codex = {Host::codex, State::ready, "메시지를 자동으로 받을 수 있습니다."};
             values.snapshot.claude = {Host::claude, State::ready, "메시지를 자동으로 받을 수 있습니다."};
             values.snapshot.login = "현재 웹 계정 로그인됨";
             values.showSettings = true;
             auto* panel = new ReceiverTrayPanel({});
             panel->setValues(values);
             std::unique_ptr<QWidget> window(ReceiverScreenFit::scrollingWindow(Qt::Window));
             window->setWindowTitle(QStringLiteral("모브라"));
             ReceiverScreenFit::setScrolledContent(*window, panel);
             ReceiverScreenFit::fitScrollingWindow(*window);
             return window;
         },
         [](QWidget& window) { ReceiverScreenFit::fitScrollingWindow(window); }},
        {"message box", "message_box", true,
         [] {
             auto box = std::make_unique<QMessageBox>();
             box->setWindowTitle(QStringLiteral("모브라"));
             box->setText(QStringLiteral("모브라 업데이트"));
             box->setInformativeText(QStringLiteral("새 버전을 설치할 수 있습니다."));
             box->addButton(QStringLiteral("닫기"), QMessageBox::RejectRole);
             return std::unique_ptr<QWidget>(std::move(box));
         },
         [](QWidget& window) {
             // Text set again fits the box again (QMessageBox fixes its size each time).
             auto& box = static_cast<QMessageBox&>(window);
             box.setInformativeText(box.informativeText());
         }},
        {"message box whose text changes", "message_box_text_changes", true,
         [] {
             auto box = std::make_unique<QMessageBox>();
             box->setWindowTitle(QStringLiteral("모브라"));
             box->setText(otherText({}));
             box->addButton(QStringLiteral("닫기"), QMessageBox::RejectRole);
             return std::unique_ptr<QWidget>(std::move(box));
         },
         [](QWidget& window) {
             auto& box = static_cast<QMessageBox&>(window);
             box.setText(otherText(box.text()));
         },
         true},
        {"window whose fixed size changes", "fixed_size_changes", true,
         [] {
             auto window = std::make_unique<QWidget>();
             window->setWindowTitle(QStringLiteral("모브라"));
             window->setFixedSize(otherSize({}));
             return window;
         },
         [](QWidget& window) { window.setFixedSize(otherSize(window.size())); },
         true},
    };
}

// Asks the X window manager to put the window full screen, as a pager or a
// person's tool asks.
void askFullScreen(QWindow& window)
{
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11->connection();
    const auto atom = [&](std::string_view name) {
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
            xcb_intern_atom_reply(connection,
                                  xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data()),
                                  nullptr),
            &std::free);
        return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    };
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = static_cast<xcb_window_t>(window.winId());
    message.type = atom("_NET_WM_STATE");
    message.data.data32[0] = 1; // add
    message.data.data32[1] = atom("_NET_WM_STATE_FULLSCREEN");
    message.data.data32[3] = 2; // from a pager
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    xcb_send_event(connection, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(connection);
}

// What the desktop did to a window: any other size or a one-size state seen.
class Forced final : public QObject {
public:
    Forced(QWindow& window, std::vector<QSize> own) : window_(&window), own_(std::move(own))
    {
        window.installEventFilter(this);
    }
    bool seen = false;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        const bool resized = event->type() == QEvent::Resize;
        if (resized && std::ranges::count(own_, static_cast<QResizeEvent*>(event)->size()) == 0) seen = true;
        if (event->type() == QEvent::WindowStateChange && (window_->windowStates() & oneSize)) seen = true;
        return false;
    }

private:
    QWindow* window_;
    std::vector<QSize> own_;
};

// The app's loop slowed on purpose: everything on one core shared with a busy
// thread, and a delay between each configure the compositor sends and the
// picture that answers it.
class SlowLoop final : public QObject {
public:
    SlowLoop()
    {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(static_cast<std::size_t>(std::max(0, sched_getcpu())), &one);
        sched_setaffinity(0, sizeof one, &one);
        busy_ = std::thread([this] {
            while (!stop_.load(std::memory_order_relaxed)) {}
        });
        qApp->installEventFilter(this);
    }
    ~SlowLoop() override
    {
        stop_ = true;
        busy_.join();
    }
    SlowLoop(const SlowLoop&) = delete;
    SlowLoop& operator=(const SlowLoop&) = delete;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const bool configure = event->type() == QEvent::MetaCall && watched->inherits("QtWaylandClient::QWaylandWindow");
        const bool picture = event->type() == QEvent::Expose || event->type() == QEvent::UpdateRequest;
        if (configure || picture) std::this_thread::sleep_for(std::chrono::milliseconds(delay_(random_)));
        return false;
    }

private:
    std::atomic<bool> stop_ = false;
    std::thread busy_;
    std::minstd_rand random_{67};
    std::uniform_int_distribution<int> delay_{0, 60};
};

class FixedWindowsForced : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        UiKitTest::app();
        // Once for the program, whichever suite comes first.
        static const bool installed = (KitFixedWindows::install(), true);
        static_cast<void>(installed);
    }
    void SetUp() override
    {
        if (const char* why = std::getenv("MOVRA_NO_WAYLAND")) MOVRA_SKIP_LACKING(wayland) << why;
        if (std::getenv("MOVRA_SLOW_LOOP")) slow_ = std::make_unique<SlowLoop>();
    }

    // Shows the window active, with the desktop's keyboard.
    static void showActive(QWidget& window)
    {
        window.show();
        ASSERT_TRUE(waitUntilPumping([&] { return window.windowHandle() && window.windowHandle()->isExposed(); }, 60s));
        ASSERT_TRUE(TestSupport::MaximizeProbe::roundTrip());
        window.activateWindow();
        window.raise();
        ASSERT_TRUE(TestSupport::keyboardReaches(window, 60s)) << "the window never got the keyboard";
    }

    // Back at one of its own sizes and limits, in no one-size state, and it
    // stays so once the desktop has handled everything asked of it.
    static bool back(QWidget& window, const std::vector<QSize>& own)
    {
        const auto placed = [&] {
            QWindow* handle = window.windowHandle();
            const QSize size = window.size();
            return handle != nullptr && !(handle->windowStates() & oneSize) && std::ranges::count(own, size) == 1 &&
                   handle->size() == size && window.minimumSize() == size && window.maximumSize() == size;
        };
        const auto whole = [&] { return placed() && window.windowHandle()->isExposed(); };
        // A loaded compositor answers a picture late, and until it does Qt
        // counts the window unexposed: the size and state must hold at once,
        // the exposure within the wait.
        return waitUntilPumping(whole, 60s) && TestSupport::MaximizeProbe::roundTrip() && placed() &&
               waitUntilPumping(whole, 60s);
    }

    static QString key(const char* action)
    {
        const bool icewm = !underWeston();
        if (std::string_view(action) == "maximize key") return icewm ? "alt+F10" : "super+shift+m";
        return icewm ? "alt+F11" : "super+shift+f";
    }

    // weston forces a window of one size every way; icewm only full screen.
    static bool forcedByKey(const char* action)
    {
        return underWeston() || std::string_view(action) == "full-screen key";
    }

    static bool doubleClickTitle(QWidget& window)
    {
        // Just above the window's own top: the title bar (a frame may also
        // hold a shadow, further out).
        const QPoint title(window.geometry().center().x(), window.geometry().top() - 8);
        QProcess xdotool;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), TestSupport::seatDisplay());
        xdotool.setProcessEnvironment(environment);
        xdotool.start(QStringLiteral("xdotool"),
                      {"mousemove", QString::number(title.x()), QString::number(title.y()), "click", "--repeat", "2",
                       "--delay", "20", "1"});
        return waitUntilPumping([&] { return xdotool.state() == QProcess::NotRunning; }, 20s) &&
               xdotool.exitCode() == 0;
    }

    std::unique_ptr<SlowLoop> slow_;
};

// Each desktop's ways to maximize a window that says it has one size.
class EachKind : public FixedWindowsForced, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(EachKind, ComesBackToItsOwnSize)
{
    const bool slow = slow_ != nullptr;
    // Qt learns where weston's X window manager placed a window only from
    // its first maximize, and the double-click is aimed from there; the
    // maximizes after it find what it left. Natively only weston knows where
    // the window is, and the title bar is Qt's.
    std::vector<const char*> actions{"maximize key", "full-screen key"};
    if (!wayland()) actions = {"maximize key", "title-bar double-click", "full-screen key", "maximize key"};
    if (slow) actions = {"asked", "maximize key"};
    const int repeats = slow ? 20 : 2;
    const Kind kind = kinds().at(GetParam());
    const auto window = kind.make();
    ASSERT_NO_FATAL_FAILURE(showActive(*window));
    // The sizes the app gives it: where its contents change, both.
    std::vector<QSize> own{window->size()};
    if (kind.sizeChanges) {
        kind.refit(*window);
        own.push_back(window->size());
        ASSERT_NE(own.front(), own.back()) << kind.name;
        ASSERT_TRUE(back(*window, own)) << kind.name;
    }
    ASSERT_TRUE(KitFixedWindows::fixed(*window->windowHandle())) << kind.name;
    // The window refits itself all along, as one whose contents change does.
    QTimer refits;
    if (slow) {
        QObject::connect(&refits, &QTimer::timeout, [&] { kind.refit(*window); });
        refits.start(3);
    }
    for (const char* action : actions) {
        const bool doubleClick = std::string_view(action) == "title-bar double-click";
        if (doubleClick && !kind.titleBar) continue;
        for (int round = 1; round <= (doubleClick ? 1 : repeats); ++round) {
            SCOPED_TRACE(std::string(kind.name) + ", " + action + ", " + std::to_string(round));
            Forced forced(*window->windowHandle(), own);
            if (std::string_view(action) == "asked") {
                window->windowHandle()->setWindowStates(window->windowHandle()->windowStates() | Qt::WindowMaximized);
            } else if (std::string_view(action) == "title-bar double-click") {
                // Clicked again where a loaded machine spread the two clicks
                // past the window manager's double-click time.
                for (int tries = 0; tries < 3 && !forced.seen; ++tries) {
                    ASSERT_TRUE(doubleClickTitle(*window));
                    if (!forcedByKey(action)) break;
                    waitUntilPumping([&] { return forced.seen; }, 10s);
                }
            } else {
                // Typed again where a loaded desktop seems to have lost it, as
                // keyboardReaches does: weston maximizes a window of one size
                // whatever it says, and the window's answer is the same however
                // many times it is asked.
                for (int tries = 0; tries < 3 && !forced.seen; ++tries) {
                    ASSERT_TRUE(TestSupport::keyboardReaches(*window, 60s));
                    ASSERT_TRUE(TestSupport::typeOnSeat(key(action)));
                    if (!forcedByKey(action)) break;
                    waitUntilPumping([&] { return forced.seen; }, 10s);
                }
            }
            // weston maximizes whatever the window says; icewm honours the
            // hints' missing maximize, and full-screens it anyway. Until
            // the desktop has done it, the window is trivially back.
            if (forcedByKey(action)) {
                EXPECT_TRUE(waitUntilPumping([&] { return forced.seen; }, 10s)) << "nothing done";
            }
            EXPECT_TRUE(back(*window, own)) << window->width() << "x" << window->height() << ", limits "
                                            << window->minimumWidth() << "x" << window->minimumHeight() << ", states "
                                            << window->windowHandle()->windowStates().toInt() << ", its window "
                                            << window->windowHandle()->width() << "x"
                                            << window->windowHandle()->height() << ", shown "
                                            << window->isVisible() << ", exposed "
                                            << window->windowHandle()->isExposed();
            if (HasFailure()) return;
        }
    }
    window->hide();
}

INSTANTIATE_TEST_SUITE_P(FixedWindowsForced, EachKind, ::testing::Range<std::size_t>(0, kinds().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& kind) { return kinds().at(kind.param).id; });

// A window manager that full-screens the window again each time it is back,
// however often: the window answers it a bounded number of times, then is
// left full screen, asking nothing more, and the app lives. Played through
// icewm (its form alone runs this): the test asks it again the moment the
// window is back.
TEST_F(FixedWindowsForced, AManagerThatInsistsGetsItsWayAfterBoundedAnswers)
{
    const Kind kind = kinds()[1];
    const auto window = kind.make();
    ASSERT_NO_FATAL_FAILURE(showActive(*window));
    const QSize own = window->size();
    QWindow& handle = *window->windowHandle();

    // Counts the window's returns to its own size, and asks again at each.
    class Insisting final : public QObject {
    public:
        Insisting(QWindow& window, QSize own) : window_(window), own_(own) { window.installEventFilter(this); }
        int returns = 0;
        bool asking = true;

    protected:
        bool eventFilter(QObject*, QEvent* event) override
        {
            const bool back = (event->type() == QEvent::Resize || event->type() == QEvent::WindowStateChange) &&
                              !(window_.windowStates() & oneSize) && window_.size() == own_;
            if (back && away_) {
                away_ = false;
                ++returns;
                if (asking) askFullScreen(window_);
            } else if (window_.size() != own_ || (window_.windowStates() & oneSize)) {
                away_ = true;
            }
            return false;
        }

    private:
        QWindow& window_;
        QSize own_;
        bool away_ = false;
    } insisting(handle, own);

    const auto held = [&] { return handle.size() != own; };
    askFullScreen(handle);
    // The answers stop: the window stays full screen, with no return, once
    // every request the app made has reached the manager and the manager's
    // answers the app. Ended also by answers without end.
    ASSERT_TRUE(waitUntilPumping(
        [&] {
            const int returns = insisting.returns;
            return (returns >= 1 && held() && TestSupport::MaximizeProbe::roundTrip() &&
                    TestSupport::MaximizeProbe::roundTrip() && held() && insisting.returns == returns) ||
                   insisting.returns > 20 * KitFixedWindows::insistence;
        },
        120s));
    // Each forcing after the first comes as the window is back: all but the
    // last are answered (a forcing seen twice, by its state and its size,
    // counts twice).
    EXPECT_GE(insisting.returns, 2) << "a manager's second forcing went unanswered";
    EXPECT_LE(insisting.returns, KitFixedWindows::insistence) << "answered past the bound";
    EXPECT_TRUE(held()) << window->width() << "x" << window->height();

    // A person who takes it out of full screen later has it back, and the
    // next forcing after a quiet spell is answered again.
    insisting.asking = false;
    ASSERT_TRUE(TestSupport::keyboardReaches(*window, 60s));
    ASSERT_TRUE(TestSupport::typeOnSeat(QStringLiteral("alt+F11")));
    ASSERT_TRUE(waitUntilPumping([&] { return !held(); }, 60s)) << "the manager never let go";
    EXPECT_TRUE(back(*window, {own}));
}

} // namespace

// On a Wayland desktop (a headless weston, tests/support/weston-screen.sh), and
// under XWayland inside it: every kind of window the receiver app shows is
// asked to maximize the way a title bar's maximize button asks. A window of
// one size (a card window, the tray panel's window, a message box) lives
// through it and keeps its size; a resizable one (the version window)
// maximizes. weston ends a client that answers a maximized configure with
// another size, so a fault ends this program. A screenshot of the desktop
// after each stays in the build tree: kit-fixed-windows-on-weston/<platform>-<height>/.

#include "../UiKitTestSupport.h"
#include "receiver/core/views/ReceiverVersionInfoWindow.h"
#include "receiver/tray/views/ReceiverTrayPanel.h"
#include "receiver/wizard/views/ReceiverWizardPanel.h"
#include "receiver/wizard/views/WizardStepRecords.h"
#include "support/MaximizeProbe.h"
#include "support/QtWaitUntil.h"
#include "support/SkipStatus.h"
#include "support/WestonScreenshot.h"
#include "ui-kit/KitCardWindow.h"
#include "ui-kit/KitFixedWindows.h"
#include "ui-kit/ReceiverScreenFit.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QWindow>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

using Host = ReceiverConnectionWizard::Host;
using State = ReceiverHostPresentation::State;

namespace {

std::filesystem::path shots()
{
    const std::string platform = QGuiApplication::platformName().startsWith("wayland") ? "wayland" : "xwayland";
    const auto folder = std::filesystem::path(MOVRA_BINARY_DIR) / "kit-fixed-windows-on-weston" /
                        (platform + "-" + std::to_string(QGuiApplication::primaryScreen()->geometry().height()));
    std::filesystem::create_directories(folder);
    return folder;
}

class FixedWindowsOnWeston : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        UiKitTest::app();
        KitFixedWindows::install();
    }
    void SetUp() override
    {
        if (const char* why = std::getenv("MOVRA_NO_WAYLAND")) MOVRA_SKIP_LACKING(wayland) << why;
        ASSERT_TRUE(std::getenv("WAYLAND_DISPLAY")) << "runs on weston (weston-screen.sh)";
        probe_ = std::make_unique<TestSupport::MaximizeProbe>();
    }

    static bool shown(QWidget& window)
    {
        return window.windowHandle() != nullptr && window.windowHandle()->isExposed();
    }

    // Shows the window, asks it to maximize and checks what became of it.
    void maximize(QWidget& window, bool oneSize, const std::string& name)
    {
        SCOPED_TRACE(name);
        window.show();
        ASSERT_TRUE(TestSupport::waitUntilPumping([&] { return shown(window); }, std::chrono::seconds(60)))
            << "weston never showed the window";
        ASSERT_TRUE(TestSupport::MaximizeProbe::roundTrip());
        EXPECT_EQ(KitFixedWindows::fixed(*window.windowHandle()), oneSize);
        const auto outcome = probe_->maximize(window, oneSize);
        EXPECT_TRUE(outcome.settled) << "maximized " << outcome.maximizedOnce << ", " << outcome.after.width() << "x"
                                     << outcome.after.height();
        if (oneSize) {
            EXPECT_EQ(outcome.after, outcome.before);
            EXPECT_FALSE(outcome.states & (Qt::WindowMaximized | Qt::WindowFullScreen));
        } else {
            EXPECT_TRUE(outcome.states & Qt::WindowMaximized);
            EXPECT_GT(outcome.after.width(), outcome.before.width());
        }
        TestSupport::keepWestonScreenshot(shots() / (name + ".png"));
        window.hide();
    }

    std::unique_ptr<TestSupport::MaximizeProbe> probe_;
};

TEST_F(FixedWindowsOnWeston, ACardWindowKeepsItsSize)
{
    const auto records = WizardStepRecords::all();
    ASSERT_FALSE(records.empty());
    auto* panel = new ReceiverWizardPanel(records.front().panel, false, [](const ReceiverConnectionWizard::Action&) {});
    KitCardWindow window(panel, QSize(560, static_cast<int>(ReceiverConnectionWizard::Panel::preferredHeight)));
    window.setWindowTitle(QStringLiteral("wizard"));
    maximize(window, true, "wizard");
}

TEST_F(FixedWindowsOnWeston, TheTrayPanelsWindowKeepsItsSize)
{
    ReceiverTrayPanel::Values values;
    values.snapshot.codex = {Host::codex, State::ready, "메시지를 자동으로 받을 수 있습니다."};
    values.snapshot.claude = {Host::claude, State::ready, "메시지를 자동으로 받을 수 있습니다."};
    values.snapshot.login = "현재 웹 계정 로그인됨";
    values.showSettings = true;
    auto* panel = new ReceiverTrayPanel({});
    panel->setValues(values);
    // As the app opens the panel where no tray host places a popup.
    std::unique_ptr<QWidget> window(ReceiverScreenFit::scrollingWindow(Qt::Window));
    window->setWindowTitle(QStringLiteral("모브라"));
    ReceiverScreenFit::setScrolledContent(*window, panel);
    ReceiverScreenFit::fitScrollingWindow(*window);
    maximize(*window, true, "tray-panel-window");
}

TEST_F(FixedWindowsOnWeston, AMessageBoxKeepsItsSize)
{
    QMessageBox box;
    box.setText(QStringLiteral("모브라 업데이트"));
    box.setInformativeText(QStringLiteral("새 버전을 설치할 수 있습니다."));
    box.addButton(QStringLiteral("닫기"), QMessageBox::RejectRole);
    maximize(box, true, "message-box");
}

TEST_F(FixedWindowsOnWeston, TheVersionWindowMaximizes)
{
    ReceiverVersionInfoWindow window([] { return ReceiverProductVersions::unavailable(); });
    maximize(window, false, "version-window");
}

} // namespace

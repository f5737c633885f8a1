#include "desktop/shell/views/ReceiverAccountSettings.h"
#include "desktop/shell/views/LoginItemController.h"
#include "ui-kit/KitCardWindow.h"
#include "ui-kit/KitFixedWindows.h"
#include "ui-kit/KitWindowFront.h"
#include "ui-kit/ReceiverScreenFit.h"
#include "ui-kit/screen/ScreenCheck.h"
#include "support/MaximizeProbe.h"
#include "support/QtWaitUntil.h"
#include "support/SkipStatus.h"
#include "support/TempDir.h"
#include "support/WestonScreenshot.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

QApplication& app()
{
    static QApplication* instance = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "ReceiverAccountSettingsTest";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *instance;
}

struct FakeOnboarding final : ReceiverAccountSettings::Onboarding {
    std::string state() const override { return stateWord; }
    bool identityPending() const override { return pending; }
    bool hasExistingConnection() const override { return existing; }
    bool canRepair() const override { return repairable; }
    bool canCancelPreparation() const override { return cancellable; }
    std::string connectionExplanation() const override { return "이 컴퓨터를 계정에 연결합니다."; }
    std::optional<std::string> lastError() const override { return error; }
    std::string connectionActionTitle() const override { return existing ? "연결 복구" : "연결 시작"; }
    bool showsConnectionProgress() const override { return false; }
    std::optional<std::string> progress() const override { return std::nullopt; }
    void retry() override { ++retries; }
    void cancelPreparation() override { ++cancels; }
    void showLogin() override { ++logins; }

    std::string stateWord = "needsSetup";
    bool pending = false, existing = false, repairable = true, cancellable = false;
    std::optional<std::string> error;
    int retries = 0, cancels = 0, logins = 0;
};

struct FakeLoginService final : LoginItemService {
    explicit FakeLoginService(LoginItemStatus& s) : shown(s) {}
    LoginItemStatus status() override { return shown; }
    std::expected<void, LoginItemServiceError> registerItem() override { return std::unexpected(LoginItemServiceError::failed); }
    std::expected<void, LoginItemServiceError> unregisterItem() override { return {}; }
    void openSettings() override {}
    LoginItemStatus& shown;
};

struct MemoryPreferences final : LoginItemPreferences {
    std::optional<bool> requested() const override { return choice; }
    void setRequested(std::optional<bool> value) override { choice = value; }
    bool attempted() const override { return tried; }
    void setAttempted(bool value) override { tried = value; }
    std::optional<bool> choice;
    bool tried = true;
};

class SettingsWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        app();
        loginItem = std::make_unique<LoginItemController>(std::make_unique<LoginItemModel>(
            std::make_unique<FakeLoginService>(loginStatus), std::make_unique<MemoryPreferences>(), true));
        settings = std::make_unique<ReceiverAccountSettings>(onboarding, *loginItem, ReceiverConsentStore(temp / "state"),
                                                             [this] { return now; });
        settings->readNotificationState = [this] { return notificationFile; };
        settings->checkConnection = [this](std::function<void(ReceiverSettingsDiagnosis)> done) {
            ++checks;
            pending = std::move(done);
        };
        settings->openChatList = [this](ReceiverConnectionWizard::Host) { return chatListOpens; };
        settings->continueConnectionWizard = [this] { ++wizardContinued; };
    }
    void TearDown() override
    {
        settings.reset();
        loginItem.reset();
    }

    template <typename T = QWidget>
    T* find(const char* identifier) const
    {
        return settings->window()->findChild<T*>(QString::fromUtf8(identifier));
    }
    QString label(const char* identifier) const { return find<QLabel>(identifier)->text(); }
    void answerCheck(bool helper = true)
    {
        ReceiverSettingsDiagnosis d;
        d.receiver = helper ? "실행 중" : "실행되지 않음";
        d.worker = "실행 중";
        d.server = "응답 확인";
        d.checkedAtMs = now;
        auto done = std::move(pending);
        done(d);
    }
    void grab(const std::string& name) const
    {
        const std::string folder = std::string(MOVRA_BINARY_DIR) + "/tests/desktop/shell/settings-window";
        std::filesystem::create_directories(folder);
        QApplication::processEvents();
        const QPixmap pixmap = settings->window()->grab();
        ASSERT_FALSE(pixmap.isNull());
        ASSERT_TRUE(pixmap.save(QString::fromStdString(folder + "/" + name + ".png")));
    }

    TestSupport::TempDir temp;
    std::int64_t now = 1'700'000'000'000;
    FakeOnboarding onboarding;
    LoginItemStatus loginStatus = LoginItemStatus::enabled;
    std::optional<std::string> notificationFile;
    bool chatListOpens = true;
    int checks = 0, wizardContinued = 0;
    std::function<void(ReceiverSettingsDiagnosis)> pending;
    std::unique_ptr<LoginItemController> loginItem;
    std::unique_ptr<ReceiverAccountSettings> settings;
};

TEST_F(SettingsWindow, ShowsEveryRowInOrderWithItsIdentifiers)
{
    settings->show();
    ASSERT_TRUE(settings->isVisible());
    EXPECT_EQ(settings->window()->windowTitle(), QString::fromUtf8("모브라 설정"));
    // The content's width; a screen too short for it adds a scroll bar beside it.
    EXPECT_EQ(find("movra-settings-content")->width(), 460);
    const char* identifiers[] = {"movra-connections-check-result", "movra-connections-check-now",
                                 "movra-web-authentication-status", "movra-open-web-account", "movra-start-connection",
                                 "movra-cancel-preparation", "movra-login-item-toggle", "movra-login-item-status",
                                 "movra-notifications-state", "movra-notifications-action", "movra-settings-divider",
                                 "movra-settings-codex", "movra-settings-claude", "movra-version-info"};
    int previousTop = -1;
    for (const char* identifier : identifiers) {
        SCOPED_TRACE(identifier);
        QWidget* widget = find(identifier);
        ASSERT_NE(widget, nullptr);
        if (!widget->isVisibleTo(settings->window())) continue;
        const int top = widget->mapTo(settings->window(), QPoint(0, 0)).y();
        EXPECT_GE(top, previousTop);
        previousTop = top;
    }
    EXPECT_LE(find("movra-version-info")->geometry().bottom(), find("movra-settings-content")->height() - 24);
    EXPECT_EQ(find<QPushButton>("movra-settings-codex")->accessibleName(), QString::fromUtf8("Codex 연결된 채팅"));
    EXPECT_EQ(label("movra-connections-check-result"), QString::fromUtf8("연결 상태 확인 중…"));
    EXPECT_FALSE(find("movra-connections-check-now")->isEnabled());
    EXPECT_EQ(label("movra-notifications-state"), QString::fromUtf8("아직 정하지 않음"));
    EXPECT_TRUE(find<QCheckBox>("movra-login-item-toggle")->isChecked());
    EXPECT_TRUE(settings->authenticationTimerRunning());
    grab("needs-setup-checking");

    answerCheck();
    EXPECT_TRUE(label("movra-connections-check-result").startsWith(QString::fromUtf8("백그라운드 수신기   실행 중\n")));
    grab("needs-setup-checked");
}

// Judged on the drawn pixels, so a caption whose colour comes from a role the dark palette leaves at its
// light-theme default is caught, whatever sets it; and on the screen this run is given (600, 768 or 900
// high), where the window must keep every control reachable and every text whole.
TEST_F(SettingsWindow, EveryTextIsReadableAndEveryControlOnTheScreen)
{
    struct Case {
        const char* name;
        const char* state;
        bool existing;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases{
        {"prepared", "prepared", false, std::nullopt},
        {"needs-setup", "needsSetup", false, std::nullopt},
        {"needs-repair-error", "needsRepair", true, "연결이 끊겼습니다. 이 컴퓨터의 수신기를 다시 준비해야 합니다."},
    };
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        onboarding = FakeOnboarding{};
        onboarding.stateWord = c.state;
        onboarding.existing = c.existing;
        onboarding.error = c.error;
        settings->show();
        settings->preparationChanged();
        QApplication::processEvents();
        const QColor behind = settings->window()->palette().color(QPalette::Window);
        for (const auto& fault : ScreenCheck::faults(*settings->window(), screen, behind)) ADD_FAILURE() << fault;
        ScreenCheck::keep(*settings->window(),
                          std::string(MOVRA_BINARY_DIR) + "/tests/desktop/shell/settings-window/" +
                              std::to_string(screen.height()),
                          c.name, behind);
    }
    // A screen shorter than the content: the window takes the screen's height and scrolls.
    const int content = find("movra-settings-content")->height();
    const QSize limit = ReceiverScreenFit::limit(screen, ReceiverScreenFit::frame(*settings->window()));
    EXPECT_EQ(settings->window()->height(), std::min(content, limit.height()));
}

// Under a window manager (the icewm runs): the frame it really draws, known only
// after the window is shown, keeps the title bar and the bottom edge on the
// screen's free area, whatever height the frame has.
TEST_F(SettingsWindow, UnderAWindowManagerTheRealFrameStaysOnTheScreen)
{
    if (QGuiApplication::platformName() != "xcb")
        MOVRA_SKIP_LACKING(xDisplay) << "needs a window manager on an X display";
    settings->show();
    QWidget* window = settings->window();
    const auto framed = [&] {
        return window->isVisible() && window->windowHandle() != nullptr
               && !window->windowHandle()->frameMargins().isNull();
    };
    // A safety net only: a loaded machine may take long to map and frame it.
    ASSERT_TRUE(TestSupport::waitUntilPumping(framed, std::chrono::seconds(120))) << "the window manager never framed it";
    const QRect area = window->screen()->availableGeometry();
    const int content = find("movra-settings-content")->height();
    // Not smaller than it needs to be either: the content fits or the window takes the free height.
    const auto wanted = [&] {
        const QMargins margins = window->windowHandle()->frameMargins();
        return std::min(content, area.height() - margins.top() - margins.bottom());
    };
    // The window is re-placed once the frame is known: wait for that, bounded.
    TestSupport::waitUntilPumping(
        [&] { return area.contains(window->frameGeometry()) && window->height() == wanted(); },
        std::chrono::seconds(60));
    const QRect frame = window->frameGeometry();
    EXPECT_TRUE(area.contains(frame)) << "frame " << frame.x() << "," << frame.y() << " " << frame.width() << "x"
                                      << frame.height() << " on the free area " << area.x() << "," << area.y() << " "
                                      << area.width() << "x" << area.height();
    EXPECT_EQ(window->height(), wanted());
}

// The client windows from bottom to top, as the X window manager stacks them.
QStringList stackingOrder()
{
    QProcess xprop;
    xprop.start(QStringLiteral("xprop"),
                {QStringLiteral("-root"), QStringLiteral("-notype"), QStringLiteral("_NET_CLIENT_LIST_STACKING")});
    if (!TestSupport::waitUntilPumping([&] { return xprop.state() == QProcess::NotRunning; }) || xprop.exitCode() != 0)
        return {};
    return QString::fromLatin1(xprop.readAllStandardOutput()).split(QRegularExpression(QStringLiteral("[ ,\\n]+")));
}

bool stackedAbove(const QWidget& upper, const QWidget& lower)
{
    const QStringList order = stackingOrder();
    const auto at = [&order](const QWidget& window) {
        return order.indexOf(QStringLiteral("0x") + QString::number(window.winId(), 16));
    };
    return at(lower) >= 0 && at(upper) > at(lower);
}

// Under a window manager: the consent window is a window-modal dialog of the
// main window, which the shell brings forward with it, over the
// connection-start window that led there. Once the consent window has gone,
// the connection-start window is the active one again and stacked above the
// main window, not left behind it.
TEST_F(SettingsWindow, UnderAWindowManagerTheConnectionStartIsInFrontAgainAfterTheConsent)
{
    if (QGuiApplication::platformName() != "xcb")
        MOVRA_SKIP_LACKING(xDisplay) << "needs a window manager on an X display";
    using namespace std::chrono_literals;
    using TestSupport::waitUntilPumping;
    QWidget main;
    main.setWindowTitle(QStringLiteral("main window"));
    main.resize(900, 640);
    settings->mainWindow = [&main] { return &main; };
    KitWindowFront::bringToFront(main);
    ASSERT_TRUE(waitUntilPumping([&] { return KitWindowFront::inFront(main); }, 120s)) << "the main window never showed";

    settings->showConnectionStart();
    KitCardWindow* start = settings->wizardWindow();
    ASSERT_NE(start, nullptr);
    ASSERT_TRUE(waitUntilPumping([&] { return KitWindowFront::inFront(*start) && stackedAbove(*start, main); }, 120s))
        << "the connection-start window never came in front";

    // As the shell presents it (Shell::presentReceiverConsent).
    auto consent = std::make_unique<QWidget>(&main, Qt::Dialog);
    consent->setWindowModality(Qt::WindowModal);
    consent->setWindowTitle(QStringLiteral("현재 모브라 계정으로 연결 동의"));
    consent->resize(650, 560);
    KitWindowFront::bringToFront(main);
    consent->show();
    ASSERT_TRUE(waitUntilPumping([&] { return consent->isActiveWindow() && stackedAbove(main, *start); }, 120s))
        << "the consent window never came in front with the main window";

    consent->close();
    consent.reset();
    settings->consentEnded();
    EXPECT_TRUE(waitUntilPumping([&] { return KitWindowFront::inFront(*start) && stackedAbove(*start, main); }, 30s))
        << "active " << start->isActiveWindow() << ", stacked above the main window " << stackedAbove(*start, main)
        << "; the active window is " << (QApplication::activeWindow() != nullptr
                                             ? QApplication::activeWindow()->windowTitle().toStdString()
                                             : std::string("none"));
    settings->mainWindow = nullptr;
}

// On a Wayland desktop (weston-screen.sh: weston keeps a 32-pixel panel along
// the top, which it tells no client of, and places windows itself): the
// settings window and the connection-start window fit under the panel, frames
// included, and the connection-start window belongs to the main window, so
// that weston places it there. A screenshot of each stays in
// settings-window/weston-<height>-<window>.png.
TEST_F(SettingsWindow, OnAWaylandDesktopItsWindowsFitUnderThePanel)
{
    if (const char* why = std::getenv("MOVRA_NO_WAYLAND")) MOVRA_SKIP_LACKING(wayland) << why;
    if (!QGuiApplication::platformName().startsWith("wayland"))
        MOVRA_SKIP_LACKING(wayland) << "runs on weston (weston-screen.sh)";
    constexpr int westonPanel = 32;
    const int height = QGuiApplication::primaryScreen()->geometry().height();
    const std::filesystem::path shots = std::filesystem::path(MOVRA_BINARY_DIR) / "tests/desktop/shell/settings-window";
    std::filesystem::create_directories(shots);
    const auto shownWhole = [](QWidget* window) {
        return window != nullptr && window->windowHandle() != nullptr && window->windowHandle()->isExposed();
    };
    QWidget main;
    main.setWindowTitle(QStringLiteral("main window"));
    main.resize(700, 420);
    settings->mainWindow = [&main] { return &main; };
    main.show();
    ASSERT_TRUE(TestSupport::waitUntilPumping([&] { return shownWhole(&main); }, std::chrono::seconds(60)));

    settings->show();
    ASSERT_TRUE(TestSupport::waitUntilPumping([&] { return shownWhole(settings->window()); }, std::chrono::seconds(60)));
    EXPECT_LE(settings->window()->frameGeometry().height(), height - westonPanel);
    TestSupport::keepWestonScreenshot(shots / ("weston-" + std::to_string(height) + "-settings.png"));

    settings->showConnectionStart();
    KitCardWindow* start = settings->wizardWindow();
    ASSERT_TRUE(TestSupport::waitUntilPumping([&] { return shownWhole(start); }, std::chrono::seconds(60)));
    EXPECT_LE(start->frameGeometry().height(), height - westonPanel);
    EXPECT_EQ(start->windowHandle()->transientParent(), main.windowHandle());
    TestSupport::keepWestonScreenshot(shots / ("weston-" + std::to_string(height) + "-connection-start.png"));
}

// On weston, natively and as an X client inside it: the settings window, the
// connection-start card and a message box over the main window are asked to
// maximize as a title bar asks. weston ends a client that answers the
// maximized configure at another size; each window lives and keeps its size.
TEST_F(SettingsWindow, OnAWaylandDesktopMaximizeLeavesEachWindowAtItsSize)
{
    if (const char* why = std::getenv("MOVRA_NO_WAYLAND")) MOVRA_SKIP_LACKING(wayland) << why;
    const QString platform = QGuiApplication::platformName();
    if (!std::getenv("WAYLAND_DISPLAY") || !(platform.startsWith("wayland") || platform == QLatin1String("xcb")))
        MOVRA_SKIP_LACKING(wayland) << "runs on weston (weston-screen.sh)";
    static const bool installed = [] {
        KitFixedWindows::install();
        return true;
    }();
    ASSERT_TRUE(installed);
    TestSupport::MaximizeProbe probe;
    const auto shownWhole = [](QWidget* window) {
        return window != nullptr && window->windowHandle() != nullptr && window->windowHandle()->isExposed();
    };
    QWidget main;
    main.setWindowTitle(QStringLiteral("main window"));
    main.resize(700, 420);
    settings->mainWindow = [&main] { return &main; };
    main.show();
    ASSERT_TRUE(TestSupport::waitUntilPumping([&] { return shownWhole(&main); }, std::chrono::seconds(60)));

    const auto oneSize = [&](QWidget* window, const char* name) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(TestSupport::waitUntilPumping([&] { return shownWhole(window); }, std::chrono::seconds(60)));
        ASSERT_TRUE(TestSupport::MaximizeProbe::roundTrip());
        ASSERT_TRUE(KitFixedWindows::fixed(*window->windowHandle()));
        const auto outcome = probe.maximize(*window, true);
        EXPECT_TRUE(outcome.settled) << "maximized " << outcome.maximizedOnce;
        EXPECT_EQ(outcome.after, outcome.before);
        EXPECT_FALSE(outcome.states & (Qt::WindowMaximized | Qt::WindowFullScreen));
    };
    settings->show();
    oneSize(settings->window(), "settings window");
    settings->showConnectionStart();
    oneSize(settings->wizardWindow(), "connection-start window");
    QMessageBox box(&main);
    box.setText(QStringLiteral("모브라 업데이트"));
    box.addButton(QStringLiteral("닫기"), QMessageBox::RejectRole);
    box.show();
    oneSize(&box, "message box");
}

// Before the window is first shown its controls still follow the account's state; none of
// them may open as a window of its own.
TEST_F(SettingsWindow, NoControlOpensAsAWindowBeforeTheWindowIsBuilt)
{
    for (const char* state : {"needsSetup", "needsRepair", "prepared"}) {
        SCOPED_TRACE(state);
        onboarding.stateWord = state;
        settings->preparationChanged();
        settings->observedAuthentication(ReceiverWebAuthentication::now(ReceiverWebAuthentication::State::signedOut, now));
        QApplication::processEvents();
        for (QWidget* top : QApplication::topLevelWidgets())
            EXPECT_FALSE(top->isVisible()) << top->metaObject()->className() << " " << top->windowTitle().toStdString();
    }
    EXPECT_EQ(settings->window(), nullptr);
}

TEST_F(SettingsWindow, AccountStatesChangeTheNoteAndTheButtons)
{
    struct Case {
        const char* name;
        std::function<void(FakeOnboarding&)> setUp;
        std::optional<ReceiverWebAuthentication::State> web;
        const char* note;
        const char* web_button;
        bool repairShown, cancelShown;
    };
    const std::vector<Case> cases{
        {"prepared", [](auto& o) { o.stateWord = "prepared"; }, std::nullopt,
         "현재 계정의 연결 준비가 완료되었습니다. 실제 수신 상태는 트레이에서 확인할 수 있습니다.", "모브라 웹 화면 열기", false, false},
        {"signed-out-checking", [](auto& o) { o.stateWord = "signedOut"; }, std::nullopt,
         "리시버의 계정 연결 정보는 별도로 확인해야 합니다.", "모브라 웹 화면 열기", false, false},
        {"signed-out-on-web", [](auto& o) { o.stateWord = "signedOut"; }, ReceiverWebAuthentication::State::signedOut,
         "모브라의 현재 웹 계정으로 로그인해 주세요.", "웹 로그인 열기", false, false},
        {"needs-repair-error", [](auto& o) { o.stateWord = "needsRepair"; o.existing = true; o.error = "연결이 끊겼습니다."; },
         std::nullopt, "이 컴퓨터를 계정에 연결합니다.\n\n연결이 끊겼습니다.", "모브라 웹 화면 열기", true, false},
        {"preparing", [](auto& o) { o.stateWord = "bootstrapping"; o.cancellable = true; }, std::nullopt,
         "현재 계정의 연결을 준비하고 있습니다.", "모브라 웹 화면 열기", false, true},
        {"identity-pending", [](auto& o) { o.stateWord = "needsSetup"; o.pending = true; o.existing = true; }, std::nullopt,
         "키링에 저장된 기존 연결 정보를 확인하고 있습니다. 앱은 계속 사용할 수 있으며, 진행 중인 확인이 끝나기 전에는 새 요청을 시작하지 않습니다. 취소하려면 열려 있는 키링 창을 직접 닫아 주세요.",
         "모브라 웹 화면 열기", true, false},
    };
    settings->show();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        onboarding = FakeOnboarding{};
        c.setUp(onboarding);
        settings->voidedAuthentication(); // each case a page of its own: no result of the last one stands
        settings->observedAuthentication(
            ReceiverWebAuthentication::now(c.web.value_or(ReceiverWebAuthentication::State::checking), now));
        QString shown;
        for (QLabel* l : settings->window()->findChildren<QLabel*>())
            if (l->text() == QString::fromUtf8(c.note)) shown = l->text();
        EXPECT_EQ(shown, QString::fromUtf8(c.note));
        EXPECT_EQ(find<QPushButton>("movra-open-web-account")->text(), QString::fromUtf8(c.web_button));
        QWidget* repair = onboarding.existing ? find("movra-repair-connection") : find("movra-start-connection");
        ASSERT_NE(repair, nullptr);
        EXPECT_EQ(!repair->isHidden(), c.repairShown);
        EXPECT_EQ(!find("movra-cancel-preparation")->isHidden(), c.cancelShown);
        grab(std::string("account-") + c.name);
    }
    find<QPushButton>("movra-open-web-account")->click();
    EXPECT_EQ(onboarding.logins, 1);
}

TEST_F(SettingsWindow, NotificationAndLoginItemStatesAreDrawn)
{
    notificationFile = R"({"version":1,"status":"off"})";
    loginStatus = LoginItemStatus::requiresApproval;
    settings->show();
    EXPECT_EQ(label("movra-notifications-state"), QString::fromUtf8("꺼짐 · 데스크톱 알림 설정에서 켤 수 있습니다"));
    EXPECT_TRUE(find("movra-notifications-action")->isHidden()); // nothing to open without a handler
    EXPECT_FALSE(find("movra-login-item-system-settings")->isHidden());
    // The button names what it opens here: the folder of autostart entries.
    EXPECT_EQ(find<QPushButton>("movra-login-item-system-settings")->text(), QString::fromUtf8("자동 시작 폴더 열기"));
    EXPECT_TRUE(find("movra-login-item-retry")->isHidden());
    grab("notifications-off-login-needs-approval");

    int opened = 0;
    settings->openNotificationSettings = [&opened] { ++opened; };
    settings->tick();
    EXPECT_EQ(find<QPushButton>("movra-notifications-action")->text(), QString::fromUtf8("알림 설정 열기"));
    ASSERT_FALSE(find("movra-notifications-action")->isHidden());
    find<QPushButton>("movra-notifications-action")->click();
    EXPECT_EQ(opened, 1);

    notificationFile = R"({"version":1,"status":"banner"})";
    loginStatus = LoginItemStatus::notRegistered;
    settings->tick();
    loginItem->refreshPresentation();
    EXPECT_EQ(label("movra-notifications-state"), QString::fromUtf8("배너로 받음"));
    EXPECT_TRUE(find("movra-notifications-action")->isHidden());
    EXPECT_FALSE(find("movra-login-item-retry")->isHidden());
    EXPECT_FALSE(find<QCheckBox>("movra-login-item-toggle")->isChecked());
    grab("notifications-banner-login-not-registered");

    loginItem->retryRegistration(); // the fake system refuses
    EXPECT_EQ(label("movra-login-item-status"),
              QString::fromUtf8("로그인 시 시작을 자동 시작 항목으로 등록하지 못했습니다. 등록 다시 시도 또는 자동 시작 폴더 열기로 확인해 주세요."));
    EXPECT_FALSE(find("movra-login-item-system-settings")->isHidden());
    grab("login-register-failed");

    chatListOpens = false;
    find<QPushButton>("movra-settings-claude")->click();
    bool noticeShown = false;
    for (QLabel* l : settings->window()->findChildren<QLabel*>())
        noticeShown = noticeShown || (l->isVisibleTo(settings->window()) &&
                                      l->text() == QString::fromUtf8("이 컴퓨터의 수신기 창을 열 수 없습니다. 위의 연결 확인에서 실행 상태를 확인하세요."));
    EXPECT_TRUE(noticeShown);
    grab("chat-list-failed");
}

TEST_F(SettingsWindow, ChecksRunOnePerMinuteAndAClosedWindowDropsItsResult)
{
    settings->show();
    EXPECT_EQ(checks, 1);
    find<QPushButton>("movra-connections-check-now")->click();
    settings->checkNow();
    EXPECT_EQ(checks, 1) << "one check at a time";
    answerCheck();

    now += 59'999;
    settings->show();
    settings->windowDidBecomeKey(settings->window());
    EXPECT_EQ(checks, 1);
    now += 1;
    settings->windowDidBecomeKey(settings->window());
    EXPECT_EQ(checks, 2);

    const QString before = QString::fromUtf8("백그라운드 수신기   실행 중");
    settings->window()->close();
    EXPECT_FALSE(settings->authenticationTimerRunning());
    answerCheck(false); // arrives after the close
    EXPECT_TRUE(label("movra-connections-check-result").startsWith(before));
    EXPECT_TRUE(find("movra-connections-check-now")->isEnabled());

    now -= 10 * 60'000; // the clock set back before the last check
    settings->show();
    EXPECT_EQ(checks, 3);
}

// Opened before the receiver is up: the first check is voided by the account
// the web window finds, or sees nothing running yet. The rows are checked
// again at once, and again when the receiver starts, while the window is open.
TEST_F(SettingsWindow, TheConnectionRowsAreCheckedAgainUntilTheReceiverIsUp)
{
    const QString unobserved = QString::fromUtf8(
        "백그라운드 수신기   미확인\n수신 작업자   미확인\n수신 서버   미확인\n마지막 확인   미확인");
    settings->show();
    ASSERT_EQ(checks, 1);
    settings->invalidate(); // the account changed while the check ran
    EXPECT_EQ(label("movra-connections-check-result"), unobserved);
    settings->tick();
    EXPECT_EQ(checks, 2) << "an unobserved result is checked again at the next tick";
    settings->tick();
    EXPECT_EQ(checks, 2) << "one check at a time";
    // A check whose scope changed while it ran ends unobserved too.
    auto voided = std::move(pending);
    voided(ReceiverSettingsDiagnosis::unobserved());
    EXPECT_EQ(label("movra-connections-check-result"), unobserved);
    now += 1000;
    settings->tick();
    ASSERT_EQ(checks, 3);
    answerCheck(false);
    EXPECT_TRUE(label("movra-connections-check-result").startsWith(QString::fromUtf8("백그라운드 수신기   실행되지 않음\n")));

    // The receiver starts: the fresh result no longer says what runs.
    now += 5000;
    settings->tick();
    EXPECT_EQ(checks, 3);
    settings->receiverChanged();
    ASSERT_TRUE(TestSupport::waitUntilPumping([&] { return checks == 4; }));
    answerCheck(true);
    EXPECT_TRUE(label("movra-connections-check-result").startsWith(QString::fromUtf8("백그라운드 수신기   실행 중\n")));
    // While open, a result is never older than a minute.
    now += 59'999;
    settings->tick();
    EXPECT_EQ(checks, 4);
    now += 1;
    settings->tick();
    EXPECT_EQ(checks, 5);
    answerCheck(true);

    // A closed window checks nothing.
    settings->window()->close();
    settings->receiverChanged();
    settings->invalidate();
    settings->tick();
    QApplication::processEvents();
    EXPECT_EQ(checks, 5);
}

// Five minutes of the web window's regular account check (once a minute, each
// answering after its own while, one almost at its 8-second deadline) with the
// window open and ticking every second: a result holds until the next check
// is due and has had its time to answer, and only then gives way.
TEST_F(SettingsWindow, TheWebLoginLineHoldsAcrossTheRegularChecks)
{
    using State = ReceiverWebAuthentication::State;
    const QString signedIn = QString::fromUtf8("현재 웹 계정 로그인됨");
    const QString signedOut = QString::fromUtf8("웹 계정 로그아웃");
    const QString checking = QString::fromUtf8("웹 로그인 확인 중");
    const QString unavailable = QString::fromUtf8("웹 로그인 확인 불가");
    struct Case {
        const char* name;
        State result;
        // From this check on (counted from 0) the checks never answer.
        int silentFrom;
    };
    const Case cases[] = {
        {"signed in", State::authenticated, 99},
        {"signed out", State::signedOut, 99},
        {"a check that never answers", State::authenticated, 2},
    };
    constexpr std::int64_t takes[] = {300, 7900, 100, 2600, 1500}; // in the test's 100-ms steps
    settings->show();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t start = now;
        // A page change, as the web window reports it: a check begins and the last result is void.
        settings->observedAuthentication(ReceiverWebAuthentication::now(State::checking, now));
        settings->voidedAuthentication();
        std::int64_t lastResult = -1;
        std::vector<std::int64_t> checkStarts;
        std::vector<std::pair<std::int64_t, QString>> lines;
        for (std::int64_t t = 0; t <= 300'000; t += 100) {
            now = start + t;
            for (int k = 0; k < 5; ++k) {
                const std::int64_t begins = 1000 + 60'000 * k;
                if (t == begins) {
                    settings->observedAuthentication(ReceiverWebAuthentication::now(State::checking, now));
                    checkStarts.push_back(t);
                }
                if (k < c.silentFrom && t == begins + takes[k]) {
                    settings->observedAuthentication(ReceiverWebAuthentication::now(c.result, now));
                    lastResult = t;
                }
            }
            if (t % 1000 == 0) {
                settings->tick();
                lines.emplace_back(t, label("movra-web-authentication-status"));
                // The button follows the standing result, not the re-check.
                EXPECT_EQ(find<QPushButton>("movra-open-web-account")->text(),
                          QString::fromUtf8(lastResult >= 0 && c.result == State::signedOut ? "웹 로그인 열기"
                                                                                              : "모브라 웹 화면 열기"))
                    << "at " << t << " ms";
            }
        }
        const QString result = c.result == State::authenticated ? signedIn : signedOut;
        // The first result comes 1.3 s in; from then on it holds, unless the checks fall silent.
        const std::int64_t holdsUntil = c.silentFrom < 5 ? lastResult + ReceiverAccountSettings::webLoginStandsForMs
                                                          : 300'000;
        for (const auto& [t, line] : lines) {
            if (t < 2000) {
                EXPECT_EQ(line, checking) << "at " << t << " ms";
            } else if (t <= holdsUntil) {
                ASSERT_EQ(line, result) << "at " << t << " ms";
            } else {
                // Overdue: never the old result again; checking only while a new check has its time.
                const bool answering = std::ranges::any_of(checkStarts, [t](std::int64_t begins) {
                    return t >= begins && t - begins <= ReceiverWebAuthentication::answersWithinMs;
                });
                ASSERT_EQ(line, answering ? checking : unavailable) << "at " << t << " ms";
            }
        }
        if (c.silentFrom < 5) {
            EXPECT_EQ(holdsUntil, 61'000 + 7900 + 75'000);
        }
    }
}

TEST_F(SettingsWindow, TheConnectionStartWindowHandsOverOnlyWhileOpen)
{
    settings->show();
    onboarding.cancellable = true;
    settings->showConnectionStart();
    ASSERT_NE(settings->wizardWindow(), nullptr);
    EXPECT_FALSE(settings->isVisible()) << "the settings window steps aside";
    EXPECT_TRUE(settings->handoff().active);
    settings->wizardWindow()->close();
    EXPECT_EQ(onboarding.cancels, 1);
    EXPECT_FALSE(settings->handoff().active);

    onboarding.stateWord = "prepared";
    settings->preparedConnection();
    EXPECT_EQ(wizardContinued, 0) << "closed before it was prepared";

    onboarding.stateWord = "bootstrapping";
    settings->showConnectionStart();
    onboarding.stateWord = "prepared";
    onboarding.cancellable = false;
    settings->preparedConnection();
    EXPECT_EQ(wizardContinued, 1);
    EXPECT_FALSE(settings->wizardWindow()->isVisible());
    EXPECT_EQ(onboarding.cancels, 1);
}

} // namespace

// fontconfig keeps caches for the life of the process that it never frees;
// the leak checker of the sanitizer build must not count them.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}

// The receiver's windows as a person sees them: shown on an X screen framed by
// a window manager (icewm, on Xvfb; see tests/support/under-icewm.sh), their
// pixels read back from the root window as the screen shows them. Run once per
// screen height (600, 768, 900); the pictures of any fault stay in the build
// tree (tests/ui-kit/under-icewm/<height>).

#include "../UiKitTestSupport.h"
#include "receiver/wizard/views/WizardStepRecords.h"
#include "ScreenCheck.h"
#include "support/QtWaitUntil.h"
#include "support/SkipStatus.h"

#include "handshakes/DesktopUpdateOffer.h"
#include "receiver/tray/views/ReceiverTrayPanel.h"
#include "ui-kit/ReceiverScreenFit.h"
#include "ui-kit/ReceiverWindowShape.h"
#include "ui-kit/KitCardWindow.h"
#include "receiver/wizard/views/ReceiverWizardPanel.h"
#include "receiver/wizard/views/ReceiverWizardPanelSections.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QSet>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <sstream>

using Host = ReceiverConnectionWizard::Host;
using State = ReceiverHostPresentation::State;
using TestSupport::waitUntilPumping;
using namespace std::chrono_literals;

namespace {

QRect screenArea() { return QGuiApplication::primaryScreen()->availableGeometry(); }

// Emptied once per run, so that every picture in it is of this run.
std::string folder()
{
    static const std::string path = [] {
        const std::string made = std::string(MOVRA_BINARY_DIR) + "/tests/ui-kit/under-icewm/" +
                                 std::to_string(QGuiApplication::primaryScreen()->geometry().height());
        QDir(QString::fromStdString(made)).removeRecursively();
        QDir().mkpath(QString::fromStdString(made));
        return made;
    }();
    return path;
}

void keep(const QImage& image, const std::string& name) { image.save(QString::fromStdString(folder() + "/" + name + ".png")); }

// What the screen shows in `area`: the root window's pixels read whole. (xwd
// -root is no witness here: once windows have colormaps of their own, as Qt's
// have, it reads a window through the lowest window of the same visual and
// colormap, and the server blanks what covers that one: a dialog over another
// window of its app comes out black.)
QImage onScreen(QRect area)
{
    return QGuiApplication::primaryScreen()
        ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

// Where the window's client area lies on the screen, as the X server has it:
// Qt's idea of a framed dialog's place can lag the window manager's frame.
QRect clientOnScreen(const QWidget& window)
{
    QProcess xwininfo;
    xwininfo.start(QStringLiteral("xwininfo"), {QStringLiteral("-id"), QStringLiteral("0x") + QString::number(window.winId(), 16)});
    if (!xwininfo.waitForFinished(TestSupport::scaledMs(30s))) return window.geometry();
    const QString info = QString::fromLatin1(xwininfo.readAllStandardOutput());
    const auto number = [&info](const char* label) {
        const QRegularExpressionMatch found =
            QRegularExpression(QString::fromLatin1(label) + QStringLiteral(":\\s*(-?\\d+)")).match(info);
        return found.hasMatch() ? std::optional<int>(found.captured(1).toInt()) : std::nullopt;
    };
    const auto x = number("Absolute upper-left X"), y = number("Absolute upper-left Y");
    const auto width = number("Width"), height = number("Height");
    if (!x || !y || !width || !height) return window.geometry();
    return {*x, *y, *width, *height};
}

// Anti-aliased text and symbols give many shades; a window not yet drawn gives one or two.
bool drawn(const QImage& image)
{
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 2) {
        for (int x = 0; x < image.width(); x += 2) {
            colours.insert(image.pixel(x, y));
            if (colours.size() >= 16) return true;
        }
    }
    return false;
}

// The window's picture with its busy indicators blanked: they turn for as long
// as they are shown, and the rest of the window is what must come to rest.
QImage withoutMotion(const QWidget& window, QImage image)
{
    QPainter painter(&image);
    for (const auto* busy : window.findChildren<ReceiverWizardBusyIndicator*>()) {
        if (busy->isVisible()) painter.fillRect(QRect(busy->mapTo(&window, QPoint(0, 0)), busy->size()), Qt::black);
    }
    return image;
}

// The window's client area on the screen once it is mapped and drawn (unless
// it is `plain`, of one colour), and its drawing has come to rest: the same
// picture on three reads in a row, busy indicators aside.
QImage settledOnScreen(QWidget& window, bool plain = false)
{
    QImage last;
    QImage lastStill;
    int same = 0;
    bool exposed = false;
    std::optional<QRect> area;
    const bool settled = waitUntilPumping(
        [&] {
            exposed = window.isVisible() && window.windowHandle() != nullptr && window.windowHandle()->isExposed();
            if (!exposed) return false;
            // Asked of the X server again only while the picture changes: the
            // window manager may still be placing the window.
            if (!area || same == 0) area = clientOnScreen(window);
            QImage now = onScreen(*area);
            QImage still = withoutMotion(window, now);
            same = still == lastStill && (plain || drawn(now)) ? same + 1 : 0;
            last = std::move(now);
            lastStill = std::move(still);
            return same >= 3;
        },
        120s);
    EXPECT_TRUE(settled) << (exposed ? "the window's picture never came to rest" : "the window was never exposed");
    if (!settled && !last.isNull()) keep(last, "unsettled");
    return last;
}

long long differingPixels(const QImage& a, const QImage& b)
{
    if (a.size() != b.size()) return static_cast<long long>(std::max(a.width() * a.height(), b.width() * b.height()));
    long long count = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) count += (a.pixel(x, y) & 0xffffffU) != (b.pixel(x, y) & 0xffffffU);
    }
    return count;
}

// Whether the window manager still holds `window` among its clients. A window
// hidden and shown again before it lets go is not shown again (the map request
// reaches a window it is still taking apart).
bool managed(const QWidget& window)
{
    QProcess xprop;
    xprop.start(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("-notype"), QStringLiteral("_NET_CLIENT_LIST")});
    if (!xprop.waitForFinished(TestSupport::scaledMs(30s))) return true;
    const QString id = QStringLiteral("0x") + QString::number(window.winId(), 16);
    return QString::fromLatin1(xprop.readAllStandardOutput()).split(QRegularExpression(QStringLiteral("[ ,\\n]+"))).contains(id);
}

// No pointer over the windows: hover looks are not what is compared.
void pointerAway() { QCursor::setPos(screenArea().topLeft()); }

class UnderIcewm : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        UiKitTest::app();
        UiKitTest::useTokens(UiKitTest::shippedTokens());
        ReceiverWindowShape::followCompositing();
    }

    void SetUp() override
    {
        if (QGuiApplication::platformName() != "xcb")
            MOVRA_SKIP_LACKING(xDisplay) << "needs an X screen with a window manager";
        pointerAway();
    }
};

ReceiverTrayPanel::Values trayBase()
{
    ReceiverTrayPanel::Values v;
    v.snapshot.codex = {Host::codex, State::ready, "메시지를 자동으로 받을 수 있습니다."};
    v.snapshot.claude = {Host::claude, State::ready, "메시지를 자동으로 받을 수 있습니다."};
    v.snapshot.login = "현재 웹 계정 로그인됨";
    v.copyEnabled = true;
    v.showSettings = true;
    v.paused = false;
    v.environment = ReceiverHostPresentation::Environment::production;
    return v;
}

// The tray panel in a window as the app hosts it (a frameless tool window at
// the icon), placed at `topLeft`.
struct TrayWindow {
    ReceiverTrayPanel* panel = new ReceiverTrayPanel({});
    std::unique_ptr<QWidget> window{ReceiverScreenFit::scrollingWindow(Qt::Tool | Qt::FramelessWindowHint |
                                                                       Qt::WindowStaysOnTopHint)};

    TrayWindow() { ReceiverScreenFit::setScrolledContent(*window, panel); }

    void show(const ReceiverTrayPanel::Values& values, QPoint topLeft)
    {
        panel->setValues(values);
        ReceiverScreenFit::fitScrollingWindow(*window);
        window->move(topLeft);
        // As the app places it at its icon: inside the usable area, which a
        // window the screen's height would leave at `topLeft`.
        ReceiverScreenFit::keepOnScreen(*window);
        window->show();
        window->raise();
    }
};

// A panel whose rows change while it is hidden shows, once shown again,
// exactly what a panel built fresh in that state shows: no earlier text
// stays under the new one, on the screen or in the widget's own picture.
TEST_F(UnderIcewm, ATrayPanelShownAfterItsRowsChangedLooksFreshlyBuilt)
{
    struct Case {
        const char* name;
        std::function<void(ReceiverTrayPanel::Values&)> before, after;
    };
    const std::vector<Case> cases{
        {"rows-shrink",
         [](auto& v) {
             v.snapshot.codex = {Host::codex, State::checking, "상태를 확인하고 있습니다."};
             v.snapshot.codex.attention = 3;
             v.snapshot.claude = {Host::claude, State::checking, "상태를 확인하고 있습니다."};
             v.snapshot.claude.ended = 2;
             v.snapshot.appNotice = "모브라 앱이 꺼져 있어 새 메시지를 받을 수 없습니다. 모브라 앱을 열어 주세요.";
         },
         [](auto& v) {
             v.snapshot.codex = {Host::codex, State::missing, "Codex가 설치되어 있지 않습니다."};
             v.snapshot.claude = {Host::claude, State::disconnected, "연결된 채팅이 없습니다."};
         }},
        {"first-screen-to-detail", [](auto&) {},
         [](auto& v) {
             v.detail = Host::claude;
             v.snapshot.claude.ended = 1;
         }},
        {"detail-to-first-screen",
         [](auto& v) {
             v.detail = Host::codex;
             v.snapshot.codex.attention = 2;
             v.snapshot.codex.legacyReconnect = 1;
         },
         [](auto&) {}},
    };
    const QPoint place = screenArea().topLeft() + QPoint(40, 20);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiverTrayPanel::Values before = trayBase(), after = trayBase();
        c.before(before);
        c.after(after);

        TrayWindow changed;
        changed.show(before, place);
        settledOnScreen(*changed.window);
        ASSERT_TRUE(managed(*changed.window));
        changed.window->hide();
        ASSERT_TRUE(waitUntilPumping([&] { return !managed(*changed.window); }, 60s));
        changed.show(after, place);
        const QImage changedScreen = settledOnScreen(*changed.window);
        const QImage changedGrab = changed.window->grab().toImage().convertToFormat(QImage::Format_RGB32);
        changed.window->hide();

        TrayWindow fresh;
        fresh.show(after, place);
        const QImage freshScreen = settledOnScreen(*fresh.window);
        const QImage freshGrab = fresh.window->grab().toImage().convertToFormat(QImage::Format_RGB32);
        fresh.window->hide();

        const long long onScreenDiffers = differingPixels(changedScreen, freshScreen);
        const long long grabDiffers = differingPixels(changedGrab, freshGrab);
        keep(freshScreen, std::string("tray-") + c.name);
        EXPECT_EQ(onScreenDiffers, 0) << "pixels on the screen";
        EXPECT_EQ(grabDiffers, 0) << "pixels of the window's own picture";
        if (onScreenDiffers != 0 || grabDiffers != 0) {
            keep(changedScreen, std::string("tray-") + c.name + "-changed-screen");
            keep(freshScreen, std::string("tray-") + c.name + "-fresh-screen");
            keep(changedGrab, std::string("tray-") + c.name + "-changed-grab");
            keep(freshGrab, std::string("tray-") + c.name + "-fresh-grab");
        }
    }
}

// The update announcement the desktop app opens over its window, with its
// settings window open and the tray panel opened before it or after it: read
// from the root window, it shows its text.
TEST_F(UnderIcewm, TheUpdateAnnouncementShowsItsTextOnTheScreenInEitherOrder)
{
    const QRect area = screenArea();
    for (const bool trayFirst : {true, false}) {
        SCOPED_TRACE(trayFirst ? "the tray panel, then the settings window" : "the settings window, then the tray panel");
        QWidget desktop(nullptr, Qt::Window);
        desktop.setWindowTitle(QStringLiteral("Movra Desktop · DEV"));
        desktop.resize(std::min(1100, area.width() - 80), area.height() - 80);
        ReceiverScreenFit::moveClient(desktop, area.topLeft() + QPoint(0, 30));
        desktop.show();
        settledOnScreen(desktop, true);
        // The settings window as the desktop app builds it: a dark window of its own.
        QWidget settings(nullptr, Qt::Window);
        settings.setWindowTitle(QStringLiteral("모브라 설정"));
        QPalette dark = settings.palette();
        dark.setColor(QPalette::Window, QColor(30, 30, 30));
        settings.setPalette(dark);
        settings.setAutoFillBackground(true);
        settings.resize(474, area.height() - 80);
        ReceiverScreenFit::moveClient(settings, {area.center().x() - 237, area.top() + 30});
        TrayWindow tray;
        const auto showTray = [&] {
            tray.show(trayBase(), {area.right() - 400, area.top() + 10});
            settledOnScreen(*tray.window);
        };
        const auto showSettings = [&] {
            settings.show();
            settledOnScreen(settings, true);
        };
        if (trayFirst) {
            showTray();
            showSettings();
        } else {
            showSettings();
            showTray();
        }

        // As the desktop app opens it: a sheet of its window, the offer's texts.
        const auto announcement = DesktopUpdateOffer::announcement({.version = "0.2.0", .build = 2, .required = false});
        auto* box = new QMessageBox(&desktop);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::WindowModal);
        box->setIcon(QMessageBox::Information);
        box->setText(QString::fromStdString(announcement.title));
        box->setInformativeText(QString::fromStdString(announcement.detail));
        box->addButton(QString::fromStdString(announcement.install), QMessageBox::AcceptRole);
        box->addButton(QString::fromStdString(announcement.later), QMessageBox::RejectRole);
        box->open();
        const QImage shown = settledOnScreen(*box);
        const double text = ScreenCheck::textContrast(shown, shown.rect());
        EXPECT_GE(text, 4.5) << "the announcement shows no readable text on the screen";
        keep(shown, std::string("announcement-") + (trayFirst ? "tray-first" : "settings-first"));
        box->close();
    }
}

// The focus indicator of one control: how many of its pixels change by at
// least 3:1 between its unfocused and its focused look, and the most any does.
struct Indicator {
    long long strongPixels = 0;
    double most = 1;
};

Indicator indicator(const QImage& unfocused, const QImage& focused, QRect area)
{
    Indicator found;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            if (!unfocused.rect().contains(x, y)) continue;
            const double ratio = ScreenCheck::contrast(unfocused.pixelColor(x, y), focused.pixelColor(x, y));
            found.most = std::max(found.most, ratio);
            if (ratio >= 3) ++found.strongPixels;
        }
    }
    return found;
}

std::string describe(const QWidget* widget)
{
    if (widget == nullptr) return "nothing";
    std::ostringstream out;
    out << widget->metaObject()->className() << " \"" << widget->objectName().toStdString() << "\"";
    if (QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(const_cast<QWidget*>(widget)))
        out << " named \"" << accessible->text(QAccessible::Name).toStdString() << "\"";
    return out.str();
}

// Tab from the window's opening to the first control and on around the whole
// cycle: every stop is a control assistive tools can name, lies inside the
// window, and looks focused at least 3:1 against its unfocused look over at
// least a one-pixel outline of its edge, on the screen.
void walkTab(QWidget& window, const std::string& name)
{
    SCOPED_TRACE(name);
    window.activateWindow();
    ASSERT_TRUE(waitUntilPumping([&] { return window.isActiveWindow(); }, 60s)) << "the window never became active";
    QImage previous = settledOnScreen(window);
    std::vector<const QWidget*> stops;
    for (int step = 0; step < 80; ++step) {
        QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Tab);
        const QImage now = settledOnScreen(window);
        const QWidget* focused = QApplication::focusWidget();
        if (!stops.empty() && focused == stops.front()) return;
        const std::string stop = name + " stop " + std::to_string(step + 1) + ": " + describe(focused);
        if (focused == nullptr || !window.isAncestorOf(focused) || !focused->isVisible()) {
            ADD_FAILURE() << stop << " is not a shown control of the window";
            keep(now, name + "-stop-" + std::to_string(step + 1));
            return;
        }
        stops.push_back(focused);
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(const_cast<QWidget*>(focused));
        EXPECT_TRUE(accessible != nullptr && !accessible->text(QAccessible::Name).isEmpty())
            << stop << " has no name for assistive tools";
        const QRect area(focused->mapTo(&window, QPoint(0, 0)), focused->size());
        EXPECT_TRUE(window.rect().contains(area)) << stop << " reaches outside the window";
        const Indicator seen = indicator(previous, now, area & window.rect());
        const long long outline = 2LL * (area.width() + area.height());
        EXPECT_GE(seen.strongPixels, outline) << stop << ": " << seen.strongPixels << " pixels change by 3:1 (the most "
                                              << seen.most << ":1), fewer than the " << outline << " of its edge";
        if (seen.strongPixels < outline) {
            keep(previous, name + "-stop-" + std::to_string(step + 1) + "-before");
            keep(now, name + "-stop-" + std::to_string(step + 1) + "-focused");
        }
        previous = now;
    }
    ADD_FAILURE() << "Tab never came back to the first stop";
}

TEST_F(UnderIcewm, TabShowsEveryStopOfTheTrayPanel)
{
    struct Case {
        const char* name;
        std::function<void(ReceiverTrayPanel::Values&)> set;
    };
    const std::vector<Case> cases{
        {"first-screen",
         [](auto& v) {
             v.updateTitle = "모브라 새 판 설치";
             v.snapshot.appNotice = "모브라 앱이 꺼져 있어 새 메시지를 받을 수 없습니다.";
         }},
        {"detail-claude",
         [](auto& v) {
             v.detail = Host::claude;
             v.snapshot.claude.attention = 1;
             v.snapshot.claude.stalePlugin = 2;
             v.snapshot.claude.ended = 1;
         }},
        {"detail-codex",
         [](auto& v) {
             v.detail = Host::codex;
             v.snapshot.codex.legacyReconnect = 1;
         }},
    };
    for (const auto& c : cases) {
        ReceiverTrayPanel::Values v = trayBase();
        c.set(v);
        TrayWindow tray;
        tray.show(v, screenArea().topLeft() + QPoint(40, 20));
        walkTab(*tray.window, std::string("tray-") + c.name);
        tray.window->hide();
    }
}

TEST_F(UnderIcewm, TabShowsEveryStopOfEveryWizardStep)
{
    for (const auto& record : WizardStepRecords::all()) {
        auto* panel = new ReceiverWizardPanel(record.panel, false, [](const ReceiverConnectionWizard::Action&) {});
        KitCardWindow window(panel, QSize(560, static_cast<int>(ReceiverConnectionWizard::Panel::preferredHeight)));
        ReceiverScreenFit::centre(window);
        window.show();
        walkTab(window, "wizard-" + record.name);
        window.hide();
    }
}

// icewm runs no compositing manager: there a translucent window's clear
// pixels would come out black. The kit's rounded windows show what lies
// behind their corners instead, and still draw their cards.
TEST_F(UnderIcewm, RoundedWindowsShowWhatLiesBehindTheirCorners)
{
    const QColor behind(0xd8, 0xc8, 0xa8);
    QWidget backdrop(nullptr, Qt::Window | Qt::FramelessWindowHint);
    backdrop.setAutoFillBackground(true);
    QPalette palette = backdrop.palette();
    palette.setColor(QPalette::Window, behind);
    backdrop.setPalette(palette);
    backdrop.setGeometry(screenArea());
    backdrop.show();
    settledOnScreen(backdrop, true);

    const auto cornersShowTheBackdrop = [&](QWidget& window, const std::string& name) {
        SCOPED_TRACE(name);
        window.raise();
        const QImage seen = settledOnScreen(window);
        ASSERT_FALSE(seen.isNull());
        const int right = seen.width() - 1, bottom = seen.height() - 1;
        for (const QPoint corner : {QPoint(0, 0), QPoint(right, 0), QPoint(0, bottom), QPoint(right, bottom)}) {
            EXPECT_EQ(QColor(seen.pixel(corner)).name().toStdString(), behind.name().toStdString())
                << "corner " << corner.x() << "," << corner.y();
        }
        EXPECT_NE(QColor(seen.pixel(seen.width() / 2, 2)).name().toStdString(), behind.name().toStdString())
            << "the card's top edge is not drawn";
        if (HasFailure()) keep(seen, "corners-" + name);
    };

    TrayWindow tray;
    tray.show(trayBase(), screenArea().topLeft() + QPoint(24, 24));
    cornersShowTheBackdrop(*tray.window, "tray-panel");
    tray.window->hide();

    const auto records = WizardStepRecords::all();
    const auto& record = records.front();
    auto* panel = new ReceiverWizardPanel(record.panel, false, [](const ReceiverConnectionWizard::Action&) {});
    KitCardWindow wizard(panel, QSize(560, static_cast<int>(ReceiverConnectionWizard::Panel::preferredHeight)));
    ReceiverScreenFit::centre(wizard);
    wizard.show();
    cornersShowTheBackdrop(wizard, "wizard-" + record.name);
}

} // namespace

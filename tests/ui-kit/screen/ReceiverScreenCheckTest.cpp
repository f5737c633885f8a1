// Every window of the receiver, in every state its galleries draw, on the
// screen this run is given (the offscreen platform's screen: 600, 768 or 900
// high in the three runs): no control off the screen, no text cut, no text
// under 4.5:1 against what is behind it. The pictures stay in the build tree
// (tests/ui-kit/screen/<height>).

#include "../UiKitTestSupport.h"
#include "receiver/wizard/views/WizardStepRecords.h"
#include "ScreenCheck.h"

#include "receiver/connections/ReceiverConnectionListSession.h"
#include "receiver/connections/views/ReceiverConnectionListPanel.h"
#include "receiver/tray/views/ReceiverTrayPanel.h"
#include "ui-kit/ReceiverScreenFit.h"
#include "receiver/wizard/views/ReceiverWizardPanel.h"
#include "ui-kit/KitCardWindow.h"
#include "receiver/wizard/ReceiverConnectionWizardPrompts.h"
#include "receiver/wizard/ReceiverWizardSettings.h"

#include <QGuiApplication>
#include <QScreen>

#include <gtest/gtest.h>

#include <deque>
#include <memory>

using Host = ReceiverConnectionWizard::Host;
using State = ReceiverHostPresentation::State;

namespace {

// One fixed moment serves as the session's clock, the panel's clock and the time the chats were
// observed, so no picture depends on when the run happens.
constexpr std::int64_t t0 = 1'767'625'445'000;
const QColor desktop(58, 62, 70);

// Asked anew on each call and leaves out space reserved by desktop panels, so placing, checking
// and folder naming all go by the same usable area.
QRect screenArea() { return QGuiApplication::primaryScreen()->availableGeometry(); }

// Named by the usable height, so runs on screens of different heights do not overwrite each
// other's pictures.
std::string folder()
{
    return std::string(MOVRA_BINARY_DIR) + "/tests/ui-kit/screen/" + std::to_string(screenArea().height());
}

// Windows fit themselves over a few turns of the event loop; settled once a
// turn changes neither size nor place.
void settle(QWidget& window)
{
    // Starts as a null rectangle, which a shown window does not match, so the first turn only
    // records the geometry; a window at rest from the start takes four turns.
    QRect last;
    int still = 0;
    // The bound of 500 turns keeps a window that never comes to rest from hanging the run.
    for (int turn = 0; turn < 500 && still < 3; ++turn) {
        QApplication::processEvents();
        // The three equal turns must follow one another: any move or resize sets the count back to
        // zero and becomes the new geometry to compare with.
        if (window.frameGeometry() == last) ++still;
        else still = 0, last = window.frameGeometry();
    }
}

// Expects a window that is already shown. It settles the window first, because a fault measured
// halfway through a resize would say nothing about the final layout. Each fault is a non-fatal
// failure, so one call reports them all and the picture is kept whether or not there were any.
void expectNoFaults(QWidget& window, const std::string& name)
{
    SCOPED_TRACE(name);
    settle(window);
    for (const auto& fault : ScreenCheck::faults(window, screenArea(), desktop)) ADD_FAILURE() << fault;
    ScreenCheck::keep(window, folder(), name, desktop);
}

class ScreenCheckTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        UiKitTest::app();
        UiKitTest::useTokens(UiKitTest::shippedTokens());
    }
};

TEST_F(ScreenCheckTest, EveryWizardStepFitsTheScreen)
{
    for (const auto& record : WizardStepRecords::all()) {
        // The action callback does nothing: the steps are only drawn here, never operated.
        auto* panel = new ReceiverWizardPanel(record.panel, false, [](const ReceiverConnectionWizard::Action&) {});
        KitCardWindow window(panel, QSize(560, static_cast<int>(ReceiverConnectionWizard::Panel::preferredHeight)));
        ReceiverScreenFit::centre(window);
        window.show();
        expectNoFaults(window, "wizard-" + record.name);
    }
}

// Both hosts ready and no detail chosen. Each case changes its own fresh copy, so nothing set for
// one state carries over to the next.
ReceiverTrayPanel::Values trayBase()
{
    ReceiverTrayPanel::Values v;
    v.snapshot.codex = {Host::codex, State::ready, "메시지를 자동으로 받을 수 있습니다."};
    v.snapshot.claude = {Host::claude, State::ready, "메시지를 자동으로 받을 수 있습니다."};
    v.snapshot.login = "현재 웹 계정 로그인됨";
    v.copyEnabled = true;
    v.showSettings = true;
    v.environment = ReceiverHostPresentation::Environment::production;
    return v;
}

// The tray panel as the app hosts it, opened from an icon at the bottom of the
// screen and grown in place to each state in turn.
TEST_F(ScreenCheckTest, TheTrayPanelStaysOnTheScreenAsItGrows)
{
    struct Case {
        const char* name;
        std::function<void(ReceiverTrayPanel::Values&)> set;
    };
    // The order counts, since one window passes through these states in turn: each is laid out
    // from the size and place the one before it left.
    const std::vector<Case> cases{
        {"first-screen", [](auto&) {}},
        {"first-screen-update", [](auto& v) { v.updateTitle = "모브라 새 판 설치"; }},
        {"detail-claude-stale-ended",
         [](auto& v) {
             v.detail = Host::claude;
             v.snapshot.claude.stalePlugin = 4;
             v.snapshot.claude.stalePluginTerminal = 2;
             v.snapshot.claude.ended = 2;
             v.snapshot.claude.guide =
                 ReceiverOfficialGuide::Link{Host::claude, "Claude Code가 설치되어 있지 않습니다.", "Claude Code 미설치"};
         }},
        {"detail-codex-attention-legacy",
         [](auto& v) {
             v.detail = Host::codex;
             v.snapshot.codex.attention = 2;
             v.snapshot.codex.legacyReconnect = 1;
         }},
    };
    ReceiverTrayPanel::Closures closures;
    auto* panel = new ReceiverTrayPanel(std::move(closures));
    std::unique_ptr<QWidget> window(ReceiverScreenFit::scrollingWindow(Qt::Tool | Qt::FramelessWindowHint));
    ReceiverScreenFit::setScrolledContent(*window, panel);
    // Stands for a tray icon just below the usable area. QRect::bottom() is the last row inside,
    // so on an area 600 high starting at 0 it is 599 and the icon begins at 601.
    const QRect icon(screenArea().center().x(), screenArea().bottom() + 2, 22, 22);
    for (const auto& c : cases) {
        ReceiverTrayPanel::Values v = trayBase();
        c.set(v);
        panel->setValues(v);
        // Values, then fit, then move: the fit needs the new content, and atIcon works from the
        // window's fitted size. Moving first would place the panel by the previous state's size.
        ReceiverScreenFit::fitScrollingWindow(*window);
        window->move(ReceiverScreenFit::atIcon(icon, {}, window->size(), screenArea()).topLeft());
        window->show();
        expectNoFaults(*window, std::string("tray-") + c.name);
    }
}

// Drives a connection list session without a server: requests for the list only queue their
// completions, and the test answers when it chooses. The request callback captures `this`, so a
// harness must stay where it was built and outlive the session's requests.
struct ListHarness {
    // Completions not yet answered, oldest first.
    std::deque<ReceiverConnectionListSession::Completion> pending;
    std::shared_ptr<ReceiverConnectionListSession> session;

    explicit ListHarness(std::optional<Host> host)
    {
        ReceiverConnectionListSession::Services services;
        services.now = [] { return t0; };
        services.environmentName = ReceiverConnectionWizard::environmentName;
        services.connectInboxPrompt = ReceiverConnectionWizard::connectInboxPrompt;
        services.dateFormat = {"ko_KR", "UTC"};
        // The generation given here is "gen-1", the same string the tests put into their replies.
        session = ReceiverConnectionListSession::create(
            host, [] { return std::optional<std::string>("gen-1"); },
            [] { return std::optional<std::string>(ReceiverWizardSettings::developmentEndpoint()); },
            [this](ReceiverConnectionListSession::Completion done) { pending.push_back(std::move(done)); },
            [](const std::string&) { return true; }, std::move(services));
    }
};

// Builds a list of `count` receiving chats that differ only in id, title and inbox id. With 0 it
// is still marked available, which gives an empty list and not an unavailable one.
ReceiverConnectionWizard::ChatConnections chats(int count)
{
    ReceiverConnectionWizard::ChatConnections value;
    value.available = true;
    // A double holds whole numbers exactly up to 2^53, far above this value, so the cast loses
    // nothing.
    value.observedAtMs = static_cast<double>(t0);
    for (int id = 0; id < count; ++id) {
        ReceiverConnectionWizard::ChatConnections::Connection c;
        c.id = id;
        c.host = Host::claude;
        c.accountName = "모브라";
        c.title = "배포 도우미 " + std::to_string(id);
        c.receiving = true;
        c.responsibilities.push_back({"#help", "배포", "배포 질문에 답합니다", true});
        c.inbox = ReceiverConnectionWizard::ChatConnections::Inbox{"in-" + std::to_string(id), "#help", std::nullopt};
        value.connections.push_back(std::move(c));
    }
    return value;
}

TEST_F(ScreenCheckTest, TheConnectedChatsWindowFitsWithItsPages)
{
    // No chat, one, a few, and enough to make the list long.
    for (const int count : {0, 1, 3, 30}) {
        // Declared before the window, so the window and its panel are destroyed while the
        // session's harness still exists.
        ListHarness harness(Host::claude);
        auto* panel = new ReceiverConnectionListPanel(harness.session, [] {
            return std::optional<double>(QGuiApplication::primaryScreen()->availableGeometry().height());
        }, [] { return t0; });
        KitCardWindow window(panel, QSize(ReceiverConnectionListPanel::width, 280));
        ReceiverScreenFit::centre(window);
        window.show();
        // Opened once the window is visible and answered afterwards, so the list arrives in a
        // window already on the screen, which then has to settle again.
        harness.session->open();
        // Fatal on purpose: front() on an empty deque is undefined.
        ASSERT_FALSE(harness.pending.empty());
        // Taken out of the queue before it is called, so a further request made during the reply
        // would queue up separately.
        auto done = std::move(harness.pending.front());
        harness.pending.pop_front();
        done(ReceiverConnectionListSession::Reply{chats(count), std::string("gen-1"), std::nullopt});
        expectNoFaults(window, "connections-" + std::to_string(count));
    }
}

// Wherever a compositor puts a card window (the wizard's, the connected
// chats'), over whatever text: none lets what lies behind it show through its
// own texts. Its rounded corners, which lie outside the card, are left out.
TEST_F(ScreenCheckTest, NoCardShowsTheWindowsBehindIt)
{
    // Counts the pixels that are not fully opaque. grab() renders the widget itself and not the
    // screen, so transparency survives as alpha instead of being blended with a background.
    const auto seeThrough = [](QWidget& window) {
        settle(window);
        const QImage image = window.grab().toImage().convertToFormat(QImage::Format_ARGB32);
        // Cut from all four sides, not just the corners: in a picture 560 wide, columns 30 to 529
        // are examined.
        constexpr int corner = 30;
        int pixels = 0;
        for (int y = corner; y < image.height() - corner; ++y) {
            for (int x = corner; x < image.width() - corner; ++x) pixels += qAlpha(image.pixel(x, y)) < 255 ? 1 : 0;
        }
        return pixels;
    };
    {
        SCOPED_TRACE("wizard");
        const auto records = WizardStepRecords::all();
        auto* panel = new ReceiverWizardPanel(records.front().panel, false, [](const ReceiverConnectionWizard::Action&) {});
        KitCardWindow window(panel, QSize(560, static_cast<int>(ReceiverConnectionWizard::Panel::preferredHeight)));
        window.show();
        EXPECT_EQ(seeThrough(window), 0);
    }
    {
        SCOPED_TRACE("connected chats");
        ListHarness harness(Host::claude);
        // Gives no screen height, unlike the test above, so the panel is also built without that
        // limit.
        auto* panel = new ReceiverConnectionListPanel(harness.session, [] { return std::optional<double>(); },
                                                      [] { return t0; });
        KitCardWindow window(panel, QSize(ReceiverConnectionListPanel::width, 280));
        window.show();
        harness.session->open();
        ASSERT_FALSE(harness.pending.empty());
        // Answered before the pixels are read, so the check covers a card with a chat's texts in
        // it.
        harness.pending.front()(ReceiverConnectionListSession::Reply{chats(1), std::string("gen-1"), std::nullopt});
        EXPECT_EQ(seeThrough(window), 0);
    }
}

} // namespace

// The tray's root view on a receiver model with the stand-in service: presses
// reach the model's operations and the model's changes come back as the
// panel's values.

#include "ui-kit/UiKitTestSupport.h"

#include "receiver/core/ReceiverModelHarness.h"
#include "receiver/core/views/ReceiverView.h"
#include "support/TimeScale.h"

#include <QAbstractButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace ReceiverTest;
using Json = nlohmann::json;
using Host = ReceiverConnectionWizard::Host;

namespace {

// The hand-moved clock starts here, in milliseconds. Tests set nowMs from it, so t0 + 21'000 is 21
// seconds after the start.
constexpr std::int64_t t0 = 1'700'000'000'000;

class ReceiverViewTest : public ::testing::Test {
protected:
    // Runs once, before the first test builds a widget, because Qt needs its application object
    // before any QWidget exists.
    static void SetUpTestSuite()
    {
        UiKitTest::app();
        UiKitTest::useTokens(UiKitTest::shippedTokens());
    }
    // The view goes first: it was built on a reference to the model, so it must not outlive it.
    void TearDown() override
    {
        view.reset();
        endModel(model);
    }

    // The scenario is written before the model exists, and the view is built only after the model
    // has settled. The function returns void because the ASSERT macros need that.
    void start(const Json& methods, std::vector<std::string> arguments = {"receiver"})
    {
        bundle.scenario({{"methods", methods}});
        auto system = modelSystem(bundle, home, nowMs, workspace);
        system.arguments = std::move(arguments);
        system.displayEnvironment = ReceiverHostPresentation::Environment::dev;
        system.copyText = [](std::string_view) { return true; };
        model = std::make_unique<ReceiverModel>(std::move(system));
        // With a service running, wait until it is ready and no reply is outstanding, so that a
        // late start-up reply can't change the panel in the middle of a test. A preview start has
        // no service and skips the wait.
        if (model->serviceRunning()) {
            ASSERT_TRUE(waitUntilPumping([this] { return model->serviceReady() && model->waitingReplies() == 0; }));
        }
        ReceiverView::Hooks hooks;
        // The hook reads nowMs at each call, so assigning nowMs in a test moves the view's clock
        // without rebuilding it.
        hooks.now = [this] { return nowMs; };
        view = std::make_unique<ReceiverView>(*model, hooks);
        // Connected before show(), so a size announced while the panel is first shown is recorded
        // too.
        QObject::connect(view.get(), &ReceiverView::preferredSizeChanged, [this](QSize size) { sizes.push_back(size); });
        view->show();
        QCoreApplication::processEvents();
    }

    // Several buttons may share an object name, so hidden ones are skipped. Visibility is judged
    // relative to the view, and null means that no visible button has the name.
    QAbstractButton* button(const QString& name) const
    {
        for (auto* found : view->findChildren<QAbstractButton*>(name))
            if (found->isVisibleTo(view.get())) return found;
        return nullptr;
    }

    // Sends a real mouse click to the button's centre rather than calling click(). Events are then
    // processed, so what the click queued has run before the caller looks.
    void press(const QString& name)
    {
        auto* found = button(name);
        ASSERT_NE(found, nullptr) << name.toStdString();
        QTest::mouseClick(found, Qt::LeftButton, {}, QPoint(found->width() / 2, found->height() / 2));
        QCoreApplication::processEvents();
    }

    Bundle bundle;
    TemporaryDirectory home;
    std::int64_t nowMs = t0;
    std::shared_ptr<RecordingWorkspace> workspace = std::make_shared<RecordingWorkspace>();
    std::unique_ptr<ReceiverModel> model;
    std::unique_ptr<ReceiverView> view;
    std::vector<QSize> sizes;
};

} // namespace

TEST_F(ReceiverViewTest, HostRowOpensTheDetailScreenAndReconnectShowsItsAnswer)
{
    // The 300 ms delay leaves time to see the busy button before the answer comes.
    start({{"hosts/recover", {{"result", {{"requested", 1}, {"copy", 1}}}, {"delayMs", 300}}}});
    EXPECT_EQ(view->size(), QSize(360, 420));

    press("movra-host-codex");
    EXPECT_EQ(model->trayCard(), std::optional<Host>(Host::codex));
    ASSERT_NE(button("movra-tray-back"), nullptr);
    EXPECT_EQ(view->size().height(), 350);

    press("movra-codex-reattach");
    EXPECT_EQ(model->reattaching(), std::set<Host>{Host::codex});
    EXPECT_EQ(button("movra-codex-reattach")->text().toStdString(), ReceiverReattach::busyTitle);
    EXPECT_FALSE(button("movra-codex-reattach")->isEnabled());

    ASSERT_TRUE(waitUntilPumping([this] { return model->reattachResults().contains(Host::codex); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(button("movra-codex-reattach")->text().toStdString(), ReceiverReattach::title);
    ASSERT_NE(button("movra-codex-recover-copy"), nullptr);
    // Two answer lines, the copy row and the gap: 350 + 18 x m + 30 + 6.
    const auto& lines = model->reattachResults().at(Host::codex).lines;
    ASSERT_EQ(lines.size(), 2u);
    // 350 + 36 + 30 + 6 = 422 is a lower bound, since an answer line that wraps takes more than
    // one row of 18.
    EXPECT_GE(view->size().height(), 350 + 36 + 30 + 6);
    // The last size announced has to be the one the view really has, as a window around it would
    // follow the signal.
    EXPECT_EQ(sizes.back(), view->size());

    // The answer hides 20 seconds after it came, on the next tick.
    nowMs = t0 + 21'000;
    // The clock stood at t0 when the answer came, so it is now 21 seconds old, past the 20 second
    // limit. Rebuilding by hand avoids waiting for a timer.
    view->rebuild();
    EXPECT_EQ(button("movra-codex-recover-copy"), nullptr);
    EXPECT_EQ(view->size().height(), 350);

    press("movra-tray-back");
    EXPECT_EQ(model->trayCard(), std::nullopt);
    EXPECT_EQ(view->size(), QSize(360, 420));
}

TEST_F(ReceiverViewTest, PreviewDisablesQuitAndTheActionsLeaveTheirLines)
{
    start(Json::object(), {"receiver", "--preview"});
    EXPECT_FALSE(button("movra-quit-completely")->isEnabled());
    EXPECT_TRUE(view->panel()->values().preview);

    press("movra-host-claude");
    press("movra-claude-reattach");
    // No service in preview: the link's error at once, shown under the button.
    ASSERT_TRUE(model->reattachResults().contains(Host::claude));
    EXPECT_EQ(view->panel()->values().reattachResults.at(Host::claude).lines,
              std::vector<std::string>{"하지 못했습니다 · " + std::string(ReceiverServiceLink::notRunningText)});
    EXPECT_EQ(view->findChild<QWidget*>("movra-claude-reattach-result")->isVisibleTo(view.get()), true);
}

namespace {

// Counts the paint events of a widget and everything inside it.
class PaintCounter final : public QObject {
public:
    // The filter goes on the root and on the children that exist now. Widgets created later are
    // not counted, so the panel must be complete before the counter is made.
    explicit PaintCounter(QWidget* root)
    {
        root->installEventFilter(this);
        for (auto* child : root->findChildren<QWidget*>()) child->installEventFilter(this);
    }
    int paints = 0;

protected:
    // Returning the base result, which is false, lets the event go on to the widget, so counting
    // doesn't stop the drawing.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) ++paints;
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

TEST_F(ReceiverViewTest, TicksThatChangeNothingPaintNothing)
{
    start(Json::object());
    // A window that isn't exposed gets no paint events, and the zero below would then prove
    // nothing.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get(), TestSupport::scaledMs(std::chrono::seconds(5))));
    ASSERT_TRUE(view->ticking());
    // The first frame is drawn before counting.
    QCoreApplication::processEvents();
    PaintCounter counter(view.get());
    // The clock moves one second a round, up to t0 + 5000. Qt queues repaints, so events are
    // processed after each tick to let an unwanted one reach the counter.
    for (int tick = 1; tick <= 5; ++tick) {
        nowMs = t0 + tick * 1000;
        view->tick();
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(counter.paints, 0);

    // A change the person can see is drawn.
    model->setTrayCard(Host::codex);
    // The same counter must now rise, which shows that the zero above came from quiet ticks and
    // not from a filter that sees nothing.
    EXPECT_TRUE(waitUntilPumping([&] { return counter.paints > 0; }));
}

TEST_F(ReceiverViewTest, AHiddenPanelIsNeitherTickedNorRebuiltUntilItIsShownAgain)
{
    start(Json::object());
    view->hide();
    EXPECT_FALSE(view->ticking());
    model->setTrayCard(Host::claude);
    nowMs = t0 + 1000;
    // Called by hand, because the hidden view's own ticking has stopped. Even a direct tick must
    // leave the panel's values as they were.
    view->tick();
    QCoreApplication::processEvents();
    EXPECT_EQ(view->panel()->values().detail, std::nullopt);

    // Showing the view picks up the card that was set while it was hidden, with no further tick
    // from the test.
    view->show();
    EXPECT_TRUE(view->ticking());
    EXPECT_EQ(view->panel()->values().detail, std::optional<Host>(Host::claude));
}

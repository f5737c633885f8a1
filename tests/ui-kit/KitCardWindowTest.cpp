/*
 * Opens real KitCardWindow objects around small test cards and checks their size, buttons,
 * dragging and lifetime. A change in the card is measured by a view that KitCardSizeReporter
 * attaches, or a test asks for a height itself; either way the window resizes later, from the
 * event loop, so tests call settle() before they look at the size. The screen is passed in as a
 * function, which lets a test set the limit a window is clamped to. Button layout, design tokens
 * and icon theme are shared by the whole process, so a test that changes the layout or the theme
 * puts it back at its end.
 */
#include "ui-kit/KitCardWindow.h"

#include "UiKitTestSupport.h"
#include "ui-kit/ReceiverAction.h"
#include "ui-kit/ReceiverDesign.h"
#include "ui-kit/ReceiverMaterial.h"
#include "ui-kit/ReceiverScreenFit.h"
#include "support/QtWaitUntil.h"

#include <QAccessible>
#include <QIcon>
#include <QPainter>
#include <QLabel>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

// A card like the wizard's: a fixed-height header and a body whose height the test sets.
struct Card {
    // Plain pointers, because the window that is given root takes it over and deletes it with
    // itself; Card has no destructor and must not get one that deletes these.
    QWidget* root = new QWidget;
    QWidget* header = new QWidget;
    QWidget* body = new QWidget;

    explicit Card(int bodyHeight, int headerHeight = 100)
    {
        auto* column = new QVBoxLayout(root);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        header->setFixedHeight(headerHeight);
        body->setFixedHeight(bodyHeight);
        column->addWidget(header);
        column->addWidget(body);
        // The header goes by attach's default name, which the drag test looks up as
        // movra-wizard-header-bounds. The body needs the size view's own identifier, and its
        // height is the second number of each report.
        KitBoundsMarker::attach(header);
        KitBoundsMarker::attach(body, QString::fromLatin1(KitCardSizeView::bodyIdentifier));
    }
};

// An engaged optional is a known screen. The window keeps 32 points of its height free, so a
// screen 600 high allows 568.
std::function<std::optional<QSize>()> screenOf(QSize size)
{
    return [size] { return std::optional<QSize>(size); };
}

// Counts the window's resizes.
class ResizeCounter final : public QObject {
public:
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Resize) ++count;
        // False passes the event on, so the window still handles the resize that was counted.
        return false;
    }
};

class WizardWindow : public ::testing::Test {
protected:
    // Tokens and layout are static, so setting them once serves each test of the suite, provided a
    // test that changes the layout restores the fallback.
    static void SetUpTestSuite()
    {
        UiKitTest::useTokens(UiKitTest::shippedTokens());
        KitWindowButtons::useLayout(KitWindowButtonLayout::fallback());
    }

    // Lets queued measurements and fits run: each round ends once a zero
    // timer queued after them has fired, and a fit queues at most a few more.
    static void settle()
    {
        // A failed ASSERT leaves settle() but not the test that called it; the test goes on with
        // its own checks and is still marked as failed.
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(zeroTimerRound());
    }
    static bool zeroTimerRound()
    {
        bool fired = false;
        QTimer::singleShot(0, qApp, [&fired] { fired = true; });
        return TestSupport::waitUntilPumping([&fired] { return fired; });
    }

    // The default screen is far larger than the cards used here, so the clamp matters just in
    // tests that pass a smaller one.
    std::unique_ptr<KitCardWindow> open(QWidget* content, QSize size, QSize screen = QSize(2000, 2000))
    {
        auto window = std::make_unique<KitCardWindow>(content, size, screenOf(screen));
        // Away from the origin, so that a fit which moved the window to 0,0 would show up in the
        // top-left checks.
        window->move(100, 150);
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get(), TestSupport::scaledMs(std::chrono::seconds(5))));
        // The first fit has run by the time the window is returned: a card 400 high in a window
        // asked to be 500 high already stands at 400.
        settle();
        return window;
    }
};

TEST_F(WizardWindow, OpensWithinTheVisibleFrameLessItsMargin)
{
    auto window = std::make_unique<KitCardWindow>(new QWidget, QSize(560, 400), screenOf(QSize(1000, 400)));
    // 400 less the margin of 32 is 368, while the width of 560 fits into 1000 and stays. The
    // window is not shown yet, so the clamp must come from the constructor.
    EXPECT_EQ(window->size(), QSize(560, 368));
    EXPECT_EQ(window->lastPreferredSize(), QSize(560, 368));
    // Minimum and maximum equal the size, which keeps the person from resizing the window; a fit
    // has to move both along with it.
    EXPECT_EQ(window->minimumSize(), QSize(560, 368));
    EXPECT_EQ(window->maximumSize(), QSize(560, 368));

    // An empty optional means that no screen is known, and the requested size is then taken as it
    // is.
    auto unclamped = std::make_unique<KitCardWindow>(new QWidget, QSize(560, 400),
                                                            [] { return std::optional<QSize>(); });
    EXPECT_EQ(unclamped->size(), QSize(560, 400));
}

TEST_F(WizardWindow, FollowsItsCardsHeightKeepingTheTopLeftCorner)
{
    Card card(300);
    // Declared before the window and so destroyed after it: the callback holds a reference to this
    // vector for as long as the card lives.
    std::vector<std::pair<double, double>> reports;
    // Attached before the window opens, so that the first measurement is reported too.
    KitCardSizeReporter::attach(card.root, [&](double root, double body) { reports.emplace_back(root, body); });
    auto window = open(card.root, QSize(560, 400));
    EXPECT_EQ(window->size(), QSize(560, 400));
    ASSERT_FALSE(reports.empty());
    // Earlier measurements may have been reported while the window opened, so just the last one
    // counts: 100 of header and 300 of body make 400.
    EXPECT_EQ(reports.back(), std::make_pair(400.0, 300.0));

    QPoint topLeft = window->geometry().topLeft();
    // Grown to just what still fits on the screen below where it stands.
    const QRect area = ReceiverScreenFit::available(*window);
    // QRect::bottom() is the last row inside, hence the + 1. With an area ending at row 799, no
    // frame below and the window's top at 150, grown is 799 + 1 - 0 - 150 = 650.
    const int grown = area.bottom() + 1 - ReceiverScreenFit::frame(*window).bottom() - topLeft.y();
    // The platform's screen must leave room below the window, or the next step would not be a
    // growth at all.
    ASSERT_GT(grown, 400);
    // The header takes the other 100, so the card as a whole becomes exactly `grown` high.
    card.body->setFixedHeight(grown - 100);
    settle();
    EXPECT_EQ(window->size(), QSize(560, grown));
    EXPECT_EQ(window->geometry().topLeft(), topLeft);
    EXPECT_EQ(reports.back(), std::make_pair(double(grown), double(grown - 100)));

    // Shrinking is the other direction of the same path: 100 + 150 = 250, with the corner still in
    // place.
    card.body->setFixedHeight(150);
    settle();
    EXPECT_EQ(window->size(), QSize(560, 250));
    EXPECT_EQ(window->geometry().topLeft(), topLeft);
}

TEST_F(WizardWindow, ACardChangedWhileHiddenIsFittedWhenShown)
{
    Card card(300);
    // An empty callback is allowed: the view still makes the window follow its card, there is just
    // no one to report to.
    KitCardSizeReporter::attach(card.root, {});
    auto window = open(card.root, QSize(560, 400));
    window->hide();
    card.body->setFixedHeight(500);
    // Runs the queued work while the window is hidden, so the size checked below cannot come from
    // a fit that was merely late.
    settle();
    window->show();
    settle();
    // 100 of header and the new 500 of body.
    EXPECT_EQ(window->size(), QSize(560, 600));
}

TEST_F(WizardWindow, GrowthStopsAtTheVisibleFrameAndTheCardKeepsItsHeight)
{
    Card card(300);
    std::vector<std::pair<double, double>> reports;
    KitCardSizeReporter::attach(card.root, [&](double root, double body) { reports.emplace_back(root, body); });
    // 600 less the margin of 32 leaves 568 for the window, while the card will ask for 100 + 900 =
    // 1000.
    auto window = open(card.root, QSize(560, 400), QSize(1000, 600));
    card.body->setFixedHeight(900);
    settle();
    EXPECT_EQ(window->size(), QSize(560, 568));
    // The card is cut, not squeezed: the owner still learns its full heights.
    EXPECT_EQ(card.root->height(), 1000);
    EXPECT_EQ(reports.back(), std::make_pair(1000.0, 900.0));
}

TEST_F(WizardWindow, RequestsWithinOneTurnLeadToOneResizeToTheLast)
{
    auto window = open(new QWidget, QSize(560, 400));
    ResizeCounter counter;
    // Installed after open() has settled, so the resizes of opening are not counted.
    window->installEventFilter(&counter);
    // Each request replaces the one before it and resizes nothing by itself. The size is still 400
    // right after the loop, because the fit waits for the event loop.
    for (double height : {300.0, 310.0, 320.0, 330.0, 340.0}) window->requestContentHeight(height);
    EXPECT_EQ(window->size(), QSize(560, 400));
    settle();
    EXPECT_EQ(window->size(), QSize(560, 340));
    // Five resizes, or a first one to 300 and a second to 340, would also end at the right size;
    // the count tells them apart.
    EXPECT_EQ(counter.count, 1);
    window->removeEventFilter(&counter);
}

TEST_F(WizardWindow, HeightsBelowTheMinimumAreIgnoredAndOthersRoundUp)
{
    auto window = open(new QWidget, QSize(560, 400));
    // Ignored as a whole: the window keeps 400 and is not set to a smallest height instead.
    window->requestContentHeight(119.5);
    settle();
    EXPECT_EQ(window->size(), QSize(560, 400));
    // Rounded up to 121, since 120 would cut off the last fraction of a point of the content.
    window->requestContentHeight(120.2);
    settle();
    EXPECT_EQ(window->size(), QSize(560, 121));
}

TEST_F(WizardWindow, AMinimisedWindowTakesTheNewHeightWhenRestored)
{
    auto window = open(new QWidget, QSize(560, 400));
    window->setWindowState(Qt::WindowMinimized);
    ASSERT_TRUE(window->isMinimized());
    window->requestContentHeight(500);
    settle();
    // The size is left alone while minimised, but lastPreferredSize() already holds the new
    // height. Restoring the window applies it without another request.
    EXPECT_EQ(window->size(), QSize(560, 400));
    EXPECT_EQ(window->lastPreferredSize(), QSize(560, 500));
    window->setWindowState(Qt::WindowNoState);
    settle();
    EXPECT_EQ(window->size(), QSize(560, 500));
}

// The card as the kit's panels paint it: the material, "raised" laid over it.
class PaintedCard final : public QWidget {
public:
    // Static, so that the contrast checks compare pixels with the very colour that paintEvent
    // fills in.
    static QColor colour()
    {
        const QColor raised = ReceiverDesign::color("raised");
        const QColor under = ReceiverMaterial::fill();
        // "raised" at 38 % over the material.
        const auto mix = [](int below, int above) { return (below * 62 + above * 38 + 50) / 100; };
        // Adding 50 before dividing by 100 rounds to the nearest value: 10 below and 15 above give
        // 620 + 570 + 50 = 1240, so 12, where plain division would cut 11.9 down to 11.
        return QColor(mix(under.red(), raised.red()), mix(under.green(), raised.green()), mix(under.blue(), raised.blue()));
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), colour()); }
};

// The colour in `area` of `image` that stands out most from `ground`, and by how much.
double strongestContrast(const QImage& image, QRect area, const QColor& ground)
{
    // 1 is the contrast of a colour with itself and the lowest there is, so an area of pure
    // ground, or an empty one, gives 1.
    double best = 1;
    // QRect's bottom and right are still inside the area, hence <= in both loops. The area is in
    // image pixels; callers pass widget coordinates, which match when the window is grabbed at a
    // scale of 1.
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            best = std::max(best, ReceiverDesign::contrast(image.pixelColor(x, y), ground));
        }
    }
    return best;
}

TEST_F(WizardWindow, TheWindowButtonsFollowTheDesktopsLayoutAndNoneZooms)
{
    using Button = KitWindowButtons::Button;
    using Layout = KitWindowButtons::Layout;
    struct Case {
        const char* what;
        Layout layout;
        std::vector<std::pair<Button, int>> expectedX; // each button's left edge
    };
    // Positions on the right mirror those on the left. Close stands at 560 - 24 - 24 = 512 and
    // minimise at 560 - 24 - 54 = 482; on the left they stand at 24 and 54. The step between two
    // buttons is 30 in both cases.
    const std::vector<Case> cases = {
        {"GTK's and KDE's default: at the right, close at the edge", KitWindowButtonLayout::fallback(),
         {{Button::minimize, 560 - 24 - 54}, {Button::close, 560 - 24 - 24}}},
        {"GNOME's default: close alone", Layout{{}, {Button::close}}, {{Button::close, 560 - 24 - 24}}},
        {"both at the left, close first", Layout{{Button::close, Button::minimize}, {}},
         {{Button::close, 24}, {Button::minimize, 54}}},
        {"one each side", Layout{{Button::minimize}, {Button::close}}, {{Button::minimize, 24}, {Button::close, 512}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Set before the window of this case is made, as the layout reaches it through shared
        // state and not through its constructor.
        KitWindowButtons::useLayout(c.layout);
        auto window = open(new QWidget, QSize(560, 400));
        // The window has a fixed size, so zooming must leave it as it is.
        window->zoom();
        EXPECT_EQ(window->size(), QSize(560, 400));
        // Counts all the buttons in the window, so one that the layout does not name is caught
        // even if it stands elsewhere.
        EXPECT_EQ(window->findChildren<KitWindowButton*>().size(), c.expectedX.size());
        for (const auto& [type, x] : c.expectedX) {
            QAbstractButton* button = window->standardWindowButton(type);
            ASSERT_TRUE(button);
            // In window coordinates, since the button may sit inside another child. For the band
            // check below, a button 24 high has its top at 18 and its last row at 41: 18 - 16 = 2
            // above, 16 + 28 - 41 - 1 = 2 below.
            const QRect frame(button->mapTo(window.get(), QPoint(0, 0)), button->size());
            EXPECT_EQ(frame.left(), x);
            // Centred in a 28-point band whose top is 16 points below the window's top.
            EXPECT_EQ(frame.top() - 16, 16 + 28 - frame.bottom() - 1);
            // The button shows an icon and no text, so its accessible name is all that a screen
            // reader can say about it.
            QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(button);
            ASSERT_TRUE(accessible);
            EXPECT_EQ(accessible->role(), QAccessible::Button);
            EXPECT_EQ(accessible->text(QAccessible::Name), KitWindowButtons::name(type));
        }
        if (c.expectedX.size() == 1) {
            // A button left out of the layout does not exist, so callers get null and have to
            // check for it.
            EXPECT_FALSE(window->standardWindowButton(Button::minimize));
        }
    }
    // The layout outlives this test; the last case would otherwise decide which buttons later
    // windows get.
    KitWindowButtons::useLayout(KitWindowButtonLayout::fallback());
}

TEST_F(WizardWindow, CloseClosesAndMinimiseMinimises)
{
    KitWindowButtons::useLayout(KitWindowButtonLayout::fallback());
    using Button = KitWindowButtons::Button;
    auto window = open(new QWidget, QSize(560, 400));
    QTest::mouseClick(window->standardWindowButton(Button::minimize), Qt::LeftButton);
    // Waits for the state instead of reading it at once, because minimising may take a turn of the
    // event loop.
    EXPECT_TRUE(TestSupport::waitUntilPumping([&] { return window->isMinimized(); }));
    window->showNormal();
    // Becomes null if closing deletes the window. It must not, because the unique_ptr still owns
    // the window and would delete it a second time.
    QPointer<KitCardWindow> guard(window.get());
    QTest::mouseClick(window->standardWindowButton(Button::close), Qt::LeftButton);
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(guard);
}

// With the icon theme's symbols and with the drawn ones: the icon reads 4.5:1
// on the card, the focus ring Tab brings 3:1.
TEST_F(WizardWindow, TheWindowButtonsReadOnTheCardAndShowTheKeyboardFocus)
{
    KitWindowButtons::useLayout(KitWindowButtonLayout::fallback());
    // Theme name and search paths belong to the whole process; both are kept here and put back
    // after the loop.
    const QString theme = QIcon::themeName();
    const QStringList paths = QIcon::themeSearchPaths();
    // Where a desktop's platform theme looks; the offscreen platform knows none.
    QIcon::setThemeSearchPaths({QStringLiteral("/usr/share/icons")});
    // Adwaita brings symbols of its own, while under hicolor the button draws them, which themed()
    // confirms below. The first case needs Adwaita installed under the search path set above.
    for (const QString& name : {QStringLiteral("Adwaita"), QStringLiteral("hicolor")}) {
        SCOPED_TRACE(name.toStdString());
        QIcon::setThemeName(name);
        auto* card = new PaintedCard;
        auto window = open(card, QSize(560, 400));
        auto* close = static_cast<KitWindowButton*>(window->standardWindowButton(KitWindowButtons::Button::close));
        ASSERT_TRUE(close);
        EXPECT_EQ(close->themed(), name == QStringLiteral("Adwaita"));
        const QRect edge(close->mapTo(window.get(), QPoint(0, 0)), close->size());
        // The icon lies 4 pixels inside the button. The strip used for the ring takes 21 rows off
        // the bottom, so a 24-pixel button leaves rows 0 to 2, above the icon's first row.
        const QRect icon = edge.adjusted(4, 4, -4, -4);
        const QImage before = window->grab().toImage();
        EXPECT_GE(strongestContrast(before, icon, PaintedCard::colour()), 4.5);
        // Nothing is drawn outside the icon while the button has no focus.
        EXPECT_LT(strongestContrast(before, edge.adjusted(0, 0, 0, -21), PaintedCard::colour()), 1.1);

        window->activateWindow();
        // Focus is moved with real Tab presses, the way a keyboard user brings up the ring. The
        // ASSERT ends the loop when a press leaves the focus where it was.
        while (!close->hasFocus()) {
            QWidget* was = QApplication::focusWidget();
            // Without a focused widget the key goes to the window, which then picks the first one.
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : window.get(), Qt::Key_Tab);
            ASSERT_NE(QApplication::focusWidget(), was) << "Tab does not reach the close button";
        }
        const QImage focused = window->grab().toImage();
        // The ring runs along the button's edge, where the icon is not.
        EXPECT_GE(strongestContrast(focused, edge.adjusted(0, 0, 0, -21), PaintedCard::colour()), 3.0);
    }
    QIcon::setThemeName(theme);
    QIcon::setThemeSearchPaths(paths);
}

TEST_F(WizardWindow, TheTopStripDragsAndMarkersLetClicksThrough)
{
    Card card(300);
    // The cast holds because Card gives its root a QVBoxLayout.
    auto* column = static_cast<QVBoxLayout*>(card.root->layout());
    int presses = 0;
    auto* action = new ReceiverAction(QStringLiteral("다음"), std::nullopt, {}, [&] { ++presses; });
    KitBoundsMarker::attach(action, QStringLiteral("movra-next-bounds"));
    // Added below the body, so header and body keep the frames checked further down.
    column->addWidget(action);
    KitCardSizeReporter::attach(card.root, {});
    auto window = open(card.root, QSize(560, 400));

    EXPECT_EQ(window->childAt(300, 5), window->dragSurface());
    // Row 15 is the last of the strip and 16 the first below it, where the band of the window
    // buttons begins. At x = 300 no button is near: the leftmost stands at 482.
    EXPECT_EQ(window->childAt(300, 15), window->dragSurface());
    EXPECT_NE(window->childAt(300, 16), window->dragSurface());

    QPoint centre = action->mapTo(window.get(), action->rect().center());
    // This is the check that the marker over the action lets the mouse through; the click below is
    // sent straight to the action and would arrive either way.
    EXPECT_EQ(window->childAt(centre), action);
    QTest::mouseClick(action, Qt::LeftButton);
    EXPECT_EQ(presses, 1);

    auto frames = KitBoundsMarker::frames(window.get());
    EXPECT_EQ(frames.at("movra-wizard-header-bounds"), QRect(0, 0, 560, 100));
    EXPECT_EQ(frames.at("movra-wizard-body-bounds"), QRect(0, 100, 560, 300));
    // Frames are in window coordinates, so the action's own position has to be mapped before the
    // two can be compared.
    EXPECT_EQ(frames.at("movra-next-bounds"), QRect(action->mapTo(window.get(), QPoint(0, 0)), action->size()));
    EXPECT_TRUE(frames.contains("movra-wizard-root-fit-bounds"));
    // A hidden part's marker is not reported: a frame found is one the person sees.
    action->hide();
    EXPECT_FALSE(KitBoundsMarker::frames(window.get()).contains("movra-next-bounds"));
    action->show();
    EXPECT_TRUE(KitBoundsMarker::frames(window.get()).contains("movra-next-bounds"));

    // Markers and the size view only name frames: assistive tools skip them.
    auto* marker = action->findChild<KitBoundsMarkerView*>();
    auto* sizeView = window->findChild<KitCardSizeView*>();
    ASSERT_TRUE(marker);
    ASSERT_TRUE(sizeView);
    // Both are cast to QWidget because the list needs a single element type.
    for (QWidget* frameOnly : {static_cast<QWidget*>(marker), static_cast<QWidget*>(sizeView)}) {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(frameOnly);
        ASSERT_TRUE(accessible);
        EXPECT_TRUE(accessible->state().invisible) << frameOnly->objectName().toStdString();
    }
    // Being left out must stay with the marker: the action that carries it remains visible to
    // assistive tools.
    EXPECT_FALSE(QAccessible::queryAccessibleInterface(action)->state().invisible);
}

TEST_F(WizardWindow, ContentWithoutASizeViewIsFittedOnlyWhenAsked)
{
    Card card(300);
    auto window = open(card.root, QSize(560, 500));
    // Asked for 500 but fitted to 400 on opening: the first fit needs no size view.
    EXPECT_EQ(window->size(), QSize(560, 400));
    card.body->setFixedHeight(400);
    settle();
    // Nothing watches this card, so its new height of 100 + 400 goes unnoticed until fitContent()
    // is called.
    EXPECT_EQ(window->size(), QSize(560, 400));
    window->fitContent();
    settle();
    EXPECT_EQ(window->size(), QSize(560, 500));
}

TEST_F(WizardWindow, UnchangedMeasurementsAreNotReportedAgain)
{
    Card card(300);
    int reports = 0;
    auto* view = KitCardSizeReporter::attach(card.root, [&](double, double) { ++reports; });
    auto window = open(card.root, QSize(560, 400));
    // The starting point for the last check. With more than one report on opening, the count there
    // would say nothing about repeats.
    ASSERT_EQ(reports, 1);
    // Measures again at the same size and sets a new callback in the same turn; neither may cause
    // a second report, as the measured values did not change.
    view->scheduleMeasurement();
    view->setOnMeasured([&](double, double) { ++reports; });
    settle();
    EXPECT_EQ(reports, 1);
}

TEST_F(WizardWindow, AWindowClosedAndDeletedBeforeItsQueuedFitIsLeftAlone)
{
    auto* content = new QWidget;
    auto window = open(content, QSize(560, 400));
    // QPointers turn null when their object is deleted, so they can be asked afterwards without
    // touching freed memory.
    const QPointer<KitCardWindow> watched = window.get();
    const QPointer<QWidget> watchedContent = content;
    bool destroyed = false;
    QObject::connect(window.get(), &QObject::destroyed, qApp, [&destroyed] { destroyed = true; });
    window->requestContentHeight(300);
    // Closed as the person closes it, then deleted as its owner deletes it, before the loop runs the fit.
    EXPECT_TRUE(window->close());
    // release() gives up ownership first; the unique_ptr would otherwise delete the window again
    // at the end of the test.
    window.release()->deleteLater();
    // Delivers just the deferred deletions and runs no timers, so the window is gone while its fit
    // is still queued.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(watched.isNull()) << "the window was not deleted";
    EXPECT_TRUE(destroyed);
    EXPECT_TRUE(watchedContent.isNull()) << "the content goes with its window";
    // Zero timers fire in the order they were queued: once this one has, the
    // fit had its turn, on a window that no longer exists.
    ASSERT_TRUE(zeroTimerRound());
}

} // namespace

/*
 * Tests the ui-kit push button ReceiverAction: its variants, its highlight on hover and focus, its
 * presses and its painting. The fixture loads the shipped tokens before its first test, gives each
 * test a fresh parent window and builds buttons as children of it through make(). Tests that
 * depend on focus or clicks call showAndActivate() once the buttons exist, then drive them with
 * synthetic enter and leave events or QTest input. They read back the highlight level, which runs
 * from 0 at rest to 1 when lit, the style from actionStyle(), or rendered pixels.
 */
#include "ui-kit/ReceiverAction.h"

#include "UiKitTestSupport.h"
#include "ui-kit/ReceiverDesign.h"
#include "support/TimeScale.h"

#include <QHBoxLayout>
#include <QProxyStyle>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Asks for no widget animations, as a desktop set to reduce motion does.
class NoAnimationStyle final : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* data) const override
    {
        // A duration of 0 is what ReceiverDesign::reduceMotion() picks up through the widget's
        // style; every other hint keeps the base style's answer.
        if (hint == SH_Widget_Animation_Duration) return 0;
        return QProxyStyle::styleHint(hint, option, widget, data);
    }
};

class StandardButton : public ::testing::Test {
protected:
    static void SetUpTestSuite() { UiKitTest::useTokens(UiKitTest::shippedTokens()); }

    void SetUp() override
    {
        // The window owns the buttons made in a test, so replacing or resetting it deletes them
        // too.
        window = std::make_unique<QWidget>();
        window->resize(400, 200);
    }

    ReceiverAction* make(ReceiverAction::Options options, int* presses = nullptr)
    {
        // The callback holds the raw counter pointer, so the counter must stay alive for as long
        // as the button can be pressed; null means presses are not counted.
        auto* button = new ReceiverAction(QStringLiteral("다음"), std::nullopt, options, [presses] {
            if (presses) ++*presses;
        }, window.get());
        // No layout manages the button at this point, so it gets its preferred size by hand;
        // clicks and rendering need a real geometry.
        button->resize(button->sizeHint());
        return button;
    }

    void showAndActivate()
    {
        window->show();
        window->activateWindow();
        QApplication::setActiveWindow(window.get());
        // ASSERT_TRUE returns from this helper alone, so after a timeout the test is marked failed
        // but its remaining lines still run.
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), TestSupport::scaledMs(std::chrono::seconds(5))));
    }

    static void hover(QWidget* widget)
    {
        // The event goes straight to the widget, so the highlight can be tested without moving the
        // real pointer. Window and global positions are both given as the mapped global point.
        QEnterEvent enter(QPointF(5, 5), widget->mapToGlobal(QPointF(5, 5)), widget->mapToGlobal(QPointF(5, 5)));
        QApplication::sendEvent(widget, &enter);
    }

    static void unhover(QWidget* widget)
    {
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(widget, &leave);
    }

    std::unique_ptr<QWidget> window;
};

TEST_F(StandardButton, VariantsTakeTheirHeightsPaddingAndColours)
{
    struct Case {
        const char* name;
        ReceiverAction::Options options;
        int height;
        double controlHeight;
        double padding;
        const char* label;
        const char* hoverLabel;
        // An empty optional means the variant paints no fill at rest, which is checked as alpha 0
        // and not as a colour.
        std::optional<const char*> fill;
    };
    // The size hint stays at 44 in every row, while the drawn control is 40 high, or 32 when
    // compact. Primary decides the colours even when quiet is also set, and compact changes the
    // sizes but not the colours.
    const Case cases[] = {
        {"regular", {}, 44, 40, 16, "text", "hover", "control"},
        {"quiet", {.quiet = true}, 44, 40, 16, "secondary", "hover", std::nullopt},
        {"primary", {.primary = true}, 44, 40, 16, "onLight", "onLight", "light"},
        {"primary wins over quiet", {.primary = true, .quiet = true}, 44, 40, 16, "onLight", "onLight", "light"},
        {"compact", {.compact = true}, 44, 32, 10, "text", "hover", "control"},
        {"compact quiet", {.quiet = true, .compact = true}, 44, 32, 10, "secondary", "hover", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiverAction* button = make(c.options);
        ReceiverActionStyle look = button->actionStyle();
        EXPECT_EQ(button->sizeHint().height(), c.height);
        EXPECT_EQ(button->controlRect().height(), c.controlHeight);
        EXPECT_EQ(look.horizontalPadding(), c.padding);
        // The first argument is the highlight level, so 0 asks for the resting label colour and 1
        // for the fully lit one.
        EXPECT_EQ(look.labelColor(0, button), ReceiverDesign::color(c.label));
        EXPECT_EQ(look.labelColor(1, button), ReceiverDesign::color(c.hoverLabel));
        QColor fill = look.fillColor(button);
        if (c.fill) {
            QColor expected = ReceiverDesign::color(*c.fill);
            // Only red, green and blue are compared here, because rgb() reports full opacity
            // whatever the alpha is. The next check covers alpha: 1.0 for primary and 0.72 for the
            // other filled variants.
            EXPECT_EQ(fill.rgb(), expected.rgb());
            EXPECT_NEAR(fill.alphaF(), c.options.primary ? 1.0 : 0.72, 0.01);
        } else {
            EXPECT_EQ(fill.alpha(), 0);
        }
        EXPECT_EQ(QFontInfo(look.font()).pixelSize(), c.options.compact ? 14 : 15);
        EXPECT_EQ(look.font().weight(), QFont::Medium);
    }
}

TEST_F(StandardButton, WidthIsTheLabelPlusPaddingUnlessFull)
{
    ReceiverAction* fitted = make({});
    ReceiverAction* compact = make({.compact = true});
    ReceiverAction* full = make({.full = true});
    QFontMetricsF regularMetrics(fitted->actionStyle().font());
    QFontMetricsF compactMetrics(compact->actionStyle().font());
    // The hint is the text advance plus 16 of padding on both sides, rounded up: an advance of
    // 26.3 would give 58.3 and so 59. Compact uses 10 a side, hence the 20 below.
    EXPECT_EQ(fitted->sizeHint().width(), std::ceil(regularMetrics.horizontalAdvance(QStringLiteral("다음")) + 32));
    EXPECT_EQ(compact->sizeHint().width(), std::ceil(compactMetrics.horizontalAdvance(QStringLiteral("다음")) + 20));

    auto* row = new QHBoxLayout(window.get());
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(fitted);
    row->addWidget(full);
    window->resize(500, 100);
    showAndActivate();
    EXPECT_EQ(fitted->width(), fitted->sizeHint().width());
    // The fitted button keeps its hint and the full one takes what is left of the 500 after the
    // layout's spacing; the margins were set to 0 so that they don't enter the sum.
    EXPECT_EQ(full->width(), 500 - fitted->width() - row->spacing());
}

TEST_F(StandardButton, HoverAndKeyboardFocusHighlightAlikeButNeverWhenDisabled)
{
    ReceiverAction* hovered = make({});
    ReceiverAction* focused = make({});
    ReceiverAction* disabled = make({});
    disabled->setEnabled(false);
    showAndActivate();

    hover(hovered);
    EXPECT_TRUE(hovered->highlighted());
    unhover(hovered);
    EXPECT_FALSE(hovered->highlighted());

    focused->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(focused->hasFocus());
    EXPECT_TRUE(focused->highlighted());
    EXPECT_TRUE(focused->actionStyle().focused);
    focused->clearFocus();
    EXPECT_FALSE(focused->highlighted());

    hover(disabled);
    EXPECT_FALSE(disabled->highlighted());
    // The first enter event arrived while the button was disabled, so a second one is sent after
    // enabling it. Disabling it again must then clear a highlight that is really there.
    disabled->setEnabled(true);
    hover(disabled);
    EXPECT_TRUE(disabled->highlighted());
    disabled->setEnabled(false);
    EXPECT_FALSE(disabled->highlighted());
    // The level is already 0 with no event loop run in between, so disabling skips the fade that a
    // leave event starts.
    EXPECT_EQ(disabled->highlightLevel(), 0);
}

TEST_F(StandardButton, ClicksDoNotTakeFocusAndAnOpeningWindowLightsNoButton)
{
    ReceiverAction* first = make({});
    ReceiverAction* second = make({});
    // Away from the window's corner, where the test pointer rests.
    first->move(100, 50);
    second->move(100, 120);
    showAndActivate();
    EXPECT_FALSE(first->highlighted());
    EXPECT_FALSE(second->highlighted());

    first->setFocus(Qt::TabFocusReason);
    // The click lands on the second button while the first holds keyboard focus, so a button that
    // accepted click focus would fail both checks below.
    QTest::mouseClick(second, Qt::LeftButton);
    EXPECT_TRUE(first->hasFocus());
    EXPECT_FALSE(second->hasFocus());

    // Tab goes to the window and follows the children's creation order, from first to second.
    // Arriving by keyboard does light the button, unlike the click above.
    QTest::keyClick(window.get(), Qt::Key_Tab);
    EXPECT_TRUE(second->hasFocus());
    EXPECT_TRUE(second->highlighted());
    EXPECT_FALSE(first->highlighted());
}

TEST_F(StandardButton, PressesRunTheActionOnlyWhileEnabled)
{
    int presses = 0;
    ReceiverAction* button = make({.primary = true}, &presses);
    showAndActivate();
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(presses, 1);
    button->setEnabled(false);
    // The count has to stay at 1 here; the later Space press then brings it to 2, which shows that
    // enabling the button restores its action.
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(presses, 1);
    button->setEnabled(true);
    button->setFocus(Qt::TabFocusReason);
    QTest::keyClick(button, Qt::Key_Space);
    EXPECT_EQ(presses, 2);
}

TEST_F(StandardButton, TheHighlightAnimatesOverTheGlowDuration)
{
    ReceiverAction* button = make({});
    showAndActivate();
    hover(button);
    // Read before the event loop runs again, so the animation cannot have finished; a highlight
    // that jumped to its end would already be 1.
    EXPECT_LT(button->highlightLevel(), 1);
    // 0.28 s from the token file; generous slack for a loaded machine.
    EXPECT_TRUE(QTest::qWaitFor([&] { return button->highlightLevel() == 1; }, TestSupport::scaledMs(std::chrono::seconds(5))));
    unhover(button);
    // The fade out starts from the full level that the wait above reached, so right after the
    // leave event some of it must remain.
    EXPECT_GT(button->highlightLevel(), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return button->highlightLevel() == 0; }, TestSupport::scaledMs(std::chrono::seconds(5))));
}

TEST_F(StandardButton, WithReducedMotionTheHighlightChangesAtOnce)
{
    // setStyle() does not take ownership, so the test keeps the pointer and deletes the style
    // itself at the end.
    auto* style = new NoAnimationStyle;
    window->setStyle(style);
    ReceiverAction* button = make({});
    button->setStyle(style);
    showAndActivate();
    // Without this the checks below could fail for the wrong reason, namely that the style hint
    // did not reach the button.
    ASSERT_TRUE(ReceiverDesign::reduceMotion(button));
    hover(button);
    EXPECT_EQ(button->highlightLevel(), 1);
    unhover(button);
    EXPECT_EQ(button->highlightLevel(), 0);
    // The window and its button refer to the style by raw pointer, so they must be destroyed
    // before it is deleted.
    window.reset();
    delete style;
}

TEST_F(StandardButton, DisabledButtonsDrawAtHalfOpacity)
{
    ReceiverAction* enabled = make({.primary = true});
    ReceiverAction* disabled = make({.primary = true});
    disabled->setEnabled(false);
    // Renders one button onto a transparent image and samples a pixel 6 from the left at
    // mid-height. That point lies within the 16 of padding, so it shows fill and not label.
    // Passing DrawChildren without DrawWindowBackground keeps the widget's background out, so the
    // pixel's alpha is the button's own.
    auto fillPixel = [](ReceiverAction* button) {
        QImage image(button->size(), QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        button->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        return image.pixelColor(6, image.height() / 2);
    };
    QColor light = ReceiverDesign::color("light");
    QColor shown = fillPixel(enabled);
    EXPECT_NEAR(shown.redF(), light.redF(), 0.02);
    EXPECT_NEAR(shown.alphaF(), 1.0, 0.02);
    // The primary fill is opaque when enabled, so the measured alpha equals the opacity applied to
    // the whole drawing: 1.0 times 0.5.
    EXPECT_NEAR(fillPixel(disabled).alphaF(), 0.5, 0.02);
}

} // namespace

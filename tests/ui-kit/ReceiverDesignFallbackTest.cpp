/*
 * Checks what ReceiverDesign returns when no token table was loaded. Colours then come from the
 * palette of the widget passed in, and numbers from the fallback given in each call.
 */
#include "ui-kit/ReceiverDesign.h"

#include "UiKitTestSupport.h"

#include <QFontInfo>
#include <QWidget>

#include <gtest/gtest.h>

namespace {

// This program names no bundle, as an app whose token file is missing.
class NoTokenFile : public ::testing::Test {
protected:
    static void SetUpTestSuite() { UiKitTest::app(); }
};

TEST_F(NoTokenFile, ColoursFollowThePaletteOfTheViewThatDrawsThem)
{
    QWidget light;
    QPalette lightPalette;
    lightPalette.setColor(QPalette::WindowText, QColor(10, 20, 30));
    light.setPalette(lightPalette);
    QWidget dark;
    QPalette darkPalette;
    darkPalette.setColor(QPalette::WindowText, QColor(240, 240, 240, 200));
    dark.setPalette(darkPalette);

    // Each name, known or not, resolves to the widget's WindowText colour, alpha included. Two
    // differing palettes show that the result follows the widget and is not fixed for the process.
    for (const char* name : {"text", "control", "signal", "light", "onLight", "hover", "raised", "unknown"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ReceiverDesign::color(name, &light), QColor(10, 20, 30));
        EXPECT_EQ(ReceiverDesign::color(name, &dark), QColor(240, 240, 240, 200));
    }
    QColor secondary = ReceiverDesign::color("secondary", &dark);
    EXPECT_EQ(secondary.rgb(), QColor(240, 240, 240).rgb());
    // The secondary colour multiplies the palette's own alpha by 0.55: 200 / 255 is about 0.784,
    // which gives about 0.431.
    EXPECT_NEAR(secondary.alphaF(), 200.0 / 255 * 0.55, 0.01);
}

TEST_F(NoTokenFile, LengthsSizesAndDurationsTakeEachCallSitesFallback)
{
    EXPECT_EQ(ReceiverDesign::metric("control", 40), 40);
    EXPECT_EQ(ReceiverDesign::metric("small", 12), 12);
    // The same name gives 12 above and 13.5 here, so a fallback is not remembered between calls.
    EXPECT_EQ(ReceiverDesign::metric("small", 13.5), 13.5);
    EXPECT_EQ(ReceiverDesign::motion("press", 0.28), 0.28);
    EXPECT_EQ(QFontInfo(ReceiverDesign::font("small", 13)).pixelSize(), 13);
    EXPECT_TRUE(ReceiverDesign::values().colors == std::nullopt);
}

} // namespace

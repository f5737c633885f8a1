/*
 * Checks ReceiverDesign with the shipped tokens loaded: colours and numbers match the file, the
 * table stays fixed after its first read, and fonts get the right family and pixel size. Expected
 * colours come from parsing the same file directly with ReceiverDesignTokens, so the tests hold no
 * copy of them.
 */
#include "ui-kit/ReceiverDesign.h"

#include "UiKitTestSupport.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QWidget>

#include <gtest/gtest.h>

namespace {

class ShippedTokens : public ::testing::Test {
protected:
    static void SetUpTestSuite() { UiKitTest::useTokens(UiKitTest::shippedTokens()); }
};

TEST_F(ShippedTokens, KitColoursComeFromTheFileNotTheFallbacks)
{
    auto file = ReceiverDesignTokens::parse(UiKitTest::shippedTokens());
    for (const char* name : {"secondary", "text", "control", "signal", "light", "onLight", "hover", "raised"}) {
        SCOPED_TRACE(name);
        auto expected = file.color(name);
        ASSERT_TRUE(expected);
        QColor colour = ReceiverDesign::color(name);
        // QColor stores components in 16 bits, so a value read back differs slightly from the
        // parsed double.
        EXPECT_NEAR(colour.redF(), expected->red, 1e-3);
        EXPECT_NEAR(colour.greenF(), expected->green, 1e-3);
        EXPECT_NEAR(colour.blueF(), expected->blue, 1e-3);
        EXPECT_EQ(colour.alphaF(), 1.0f);
    }
    // The fallback of 99 cannot be mistaken for the file's 40. For "small" the file has no entry,
    // so the fallback of 13 is the expected answer.
    EXPECT_EQ(ReceiverDesign::metric("control", 99), 40);
    EXPECT_EQ(ReceiverDesign::metric("small", 13), 13);
    EXPECT_EQ(ReceiverDesign::motion("glow", 9), 0.28);
}

TEST_F(ShippedTokens, TheTableIsReadOnceAndNeverReplaced)
{
    // Forces the first read, so that the useBundle() call below is certain to come too late and
    // must return false.
    ReceiverDesign::values();
    UiKitTest::TempDir other;
    auto bundle = UiKitTest::makeBundle(other.path(), R"({"metrics": {"control": 36}})");
    EXPECT_FALSE(ReceiverDesign::useBundle(bundle));
    EXPECT_EQ(ReceiverDesign::metric("control", 99), 40);
}

TEST_F(ShippedTokens, TheKitFamilyIsTheFirstInstalledOfInterAndPretendard)
{
    // Stays empty when none of the three families is installed, and family() must then be empty as
    // well, with the font resolving to the system's general one. The order of the names is the
    // order of preference.
    std::optional<QString> expected;
    for (const char* name : {"Inter", "Pretendard Variable", "Pretendard"}) {
        if (QFontDatabase::hasFamily(QString::fromLatin1(name))) {
            expected = QString::fromLatin1(name);
            break;
        }
    }
    EXPECT_EQ(ReceiverDesign::family(), expected);
    QFont font = ReceiverDesign::font("body", 15, ReceiverDesign::Weight::semibold);
    // QFontInfo reports the font that was actually matched, while QFont would just repeat the
    // family that was requested.
    QFontInfo info(font);
    if (expected) {
        EXPECT_EQ(info.family(), *expected);
    } else {
        EXPECT_EQ(info.family(), QFontInfo(QFontDatabase::systemFont(QFontDatabase::GeneralFont)).family());
    }
    EXPECT_EQ(font.weight(), QFont::DemiBold);
}

// A text size in points is that many pixels at scale 1, whatever the logical DPI
// (this test also runs with QT_FONT_DPI=144).
TEST_F(ShippedTokens, TextSizesArePixelsAtScaleOne)
{
    for (int size : {12, 15, 17, 20}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(QFontInfo(ReceiverDesign::fontOfSize(size)).pixelSize(), size);
    }
    EXPECT_EQ(QFontInfo(ReceiverDesign::font("body", 15)).pixelSize(), 15);

    // Qt lays text out at whole pixel sizes; fractional token sizes round half up.
    EXPECT_EQ(QFontInfo(ReceiverDesign::fontOfSize(14.5)).pixelSize(), 15);
    // Together with 14.5 giving 15 above, this rules out rounding half to even, which would turn
    // 14.5 into 14.
    EXPECT_EQ(QFontInfo(ReceiverDesign::fontOfSize(13.5)).pixelSize(), 14);
    EXPECT_EQ(QFontInfo(ReceiverDesign::fontOfSize(12.4)).pixelSize(), 12);
}

} // namespace

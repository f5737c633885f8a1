/*
 * Checks how a token file with changed metrics reaches the buttons and the text measuring. The
 * token table cannot be replaced once it has been read, so the altered values are loaded before
 * the first test and hold for the whole run.
 */
#include "ui-kit/ReceiverAction.h"
#include "ui-kit/KitTextMeasure.h"

#include "UiKitTestSupport.h"

#include <QFontInfo>

#include <gtest/gtest.h>

namespace {

// A token file that changes the control height and the "small" text size only.
class ChangedTokens : public ::testing::Test {
protected:
    static void SetUpTestSuite() { UiKitTest::useTokens(R"({"metrics": {"control": 36, "small": 14}})"); }
};

TEST_F(ChangedTokens, ControlHeightMovesRegularButtonsOnly)
{
    QWidget parent;
    ReceiverAction regular(QStringLiteral("확인"), std::nullopt, {}, {}, &parent);
    ReceiverAction compact(QStringLiteral("확인"), std::nullopt, {.compact = true}, {}, &parent);
    // The size hint is the control height plus 4, so 36 gives 40 where the shipped 40 gives 44.
    // Compact has its own height and stays at 44.
    EXPECT_EQ(regular.sizeHint().height(), 40);
    EXPECT_EQ(regular.actionStyle().controlHeight(), 36);
    EXPECT_EQ(regular.actionStyle().cornerRadius(), 10);
    EXPECT_EQ(compact.sizeHint().height(), 44);
    // "small" now sizes every small text, whatever the call site's default.
    EXPECT_EQ(QFontInfo(compact.actionStyle().font()).pixelSize(), 14);
    EXPECT_EQ(QFontInfo(KitTextMeasure::font("small", 12)).pixelSize(), 14);
}

TEST_F(ChangedTokens, TheSmallTokenChangesMeasuredLineCounts)
{
    QString text = QStringLiteral("이 채팅은 응답이 없어 다시 깨우기를 요청했습니다. 잠시 후에도 답이 없으면 연결을 다시 만들어 주세요.");
    double column = 150;
    int measured = KitTextMeasure::lines(text, column, "small", 12);
    int atFourteen = KitTextMeasure::Layout(text, ReceiverDesign::fontOfSize(14), column).lines();
    int atTwelve = KitTextMeasure::Layout(text, ReceiverDesign::fontOfSize(12), column).lines();
    // Were both sizes to wrap to the same number of lines, the next check could not tell whether
    // the token or the default of 12 was used.
    ASSERT_NE(atFourteen, atTwelve);
    EXPECT_EQ(measured, atFourteen);
}

} // namespace

/*
 * Checks how long text is split into pages and how a reader moves through them.
 * ReceiverTextPages::split() cuts a text to fit a width and height, ReceiverPagedText shows one of
 * the resulting pages, and ReceiverPageNavigation holds the two buttons and the counter that
 * change it. Page indexes start at 0 in code, while the counter and the accessible name show them
 * from 1. The tests use real font layout, so they compare with measured heights or a fresh split
 * and not with fixed page contents.
 */
#include "ui-kit/ReceiverPagedText.h"

#include "UiKitTestSupport.h"
#include "ui-kit/ReceiverAction.h"
#include "ui-kit/ReceiverDesign.h"
#include "ui-kit/ReceiverPageNavigation.h"
#include "ui-kit/ReceiverTextPages.h"

#include <QAccessible>
#include <QLabel>
#include <QTextBoundaryFinder>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

// The same count gives an equal string each time, which the test that sets the same text again
// depends on. A blank line follows each fourth sentence, so page breaks also have to cope with
// paragraphs.
QString guideText(int sentences)
{
    QString text;
    for (int i = 1; i <= sentences; ++i) {
        text += QStringLiteral("%1. 연결할 채팅을 열고 안내문구를 붙여넣은 뒤, 확인 메시지에 답하면 연결이 끝납니다. ").arg(i);
        if (i % 4 == 0) text += QStringLiteral("\n\n");
    }
    return text;
}

class PagedText : public ::testing::Test {
protected:
    static void SetUpTestSuite() { UiKitTest::useTokens(UiKitTest::shippedTokens()); }
};

TEST_F(PagedText, RealLayoutPagesFitTheBoxAndTakeEveryCharacterThatFits)
{
    QString text = guideText(30);
    QFont font = ReceiverTextPages::measuringFont();
    for (double height : {120.0, 200.0, 412.0}) {
        SCOPED_TRACE(height);
        auto pages = ReceiverTextPages::split(text, 500, height);
        ASSERT_GT(pages.size(), 1u);
        QString joined;
        for (const auto& page : pages) joined += page;
        // Splitting must lose nothing: the pages joined in order give back the exact text, spaces
        // and line breaks included.
        EXPECT_EQ(joined, text);
        // split() keeps 8 free in each direction, so a 500 wide page is measured at 492 and a
        // height of 120 leaves 112 for text.
        double box = height - 8;
        for (std::size_t i = 0; i < pages.size(); ++i) {
            EXPECT_LE(std::ceil(ReceiverTextPages::measure(pages[i], font, 492)), box) << "page " << i;
            // The last page holds whatever remains and has no next page to borrow from, so it need
            // not be full.
            if (i + 1 == pages.size()) continue;
            // One character more, taken from the next page, would not fit.
            QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, pages[i + 1]);
            // Takes a whole grapheme and not one QChar, since a user-visible character can span
            // several code units and must not be cut apart.
            qsizetype next = graphemes.toNextBoundary();
            QString longer = pages[i] + pages[i + 1].left(next);
            EXPECT_GT(std::ceil(ReceiverTextPages::measure(longer, font, 492)), box) << "page " << i;
        }
    }
}

TEST_F(PagedText, TextThatFitsIsOnePageAndAnEmptyTextOneEmptyPage)
{
    EXPECT_EQ(ReceiverTextPages::split(QStringLiteral("짧은 안내"), 500, 500), std::vector<QString>{QStringLiteral("짧은 안내")});
    // The result is never an empty list here: callers can show the first page even when there is
    // no text.
    EXPECT_EQ(ReceiverTextPages::split(QString(), 500, 500), std::vector<QString>{QString()});
}

TEST_F(PagedText, EmptyTextShowsOnePageWithBothButtonsDisabled)
{
    ReceiverPagedText view{QString()};
    EXPECT_EQ(view.pages().size(), 1u);
    EXPECT_EQ(view.navigation()->counter()->text(), QStringLiteral("1 / 1"));
    EXPECT_FALSE(view.navigation()->previousButton()->isEnabled());
    EXPECT_FALSE(view.navigation()->nextButton()->isEnabled());
    // No back callback was given, and the button is hidden for that reason.
    EXPECT_TRUE(view.backButton()->isHidden());
}

TEST_F(PagedText, NavigationMovesThroughPagesAndStopsAtTheEnds)
{
    ReceiverPagedText view(guideText(12), {}, 200);
    int count = static_cast<int>(view.pages().size());
    // With fewer than three pages there would be no middle page, where both buttons are enabled.
    ASSERT_GE(count, 3);
    auto* next = view.navigation()->nextButton();
    auto* previous = view.navigation()->previousButton();
    for (int expected = 1; expected < count; ++expected) {
        next->click();
        EXPECT_EQ(view.page(), expected);
        EXPECT_EQ(view.pageText()->text(), view.pages()[static_cast<std::size_t>(expected)]);
        EXPECT_EQ(view.navigation()->counter()->text(), QStringLiteral("%1 / %2").arg(expected + 1).arg(count));
    }
    EXPECT_FALSE(next->isEnabled());
    // click() on a disabled button does nothing, so the page stays at the last index.
    next->click();
    EXPECT_EQ(view.page(), count - 1);
    // Clicks once more than there are steps back, so the final click also tests the stop at the
    // first page.
    for (int i = 0; i < count; ++i) previous->click();
    EXPECT_EQ(view.page(), 0);
    EXPECT_FALSE(previous->isEnabled());
    EXPECT_EQ(view.pageText()->text(), view.pages().front());
}

TEST_F(PagedText, ANewTextOpensOnItsFirstPageButTheSameTextKeepsThePage)
{
    ReceiverPagedText view(guideText(12), {}, 200);
    view.navigation()->nextButton()->click();
    view.navigation()->nextButton()->click();
    ASSERT_EQ(view.page(), 2);
    // This is a separately built string with equal content, so the view must compare the text
    // itself to keep the reader's place.
    view.setText(guideText(12));
    EXPECT_EQ(view.page(), 2);
    view.setText(guideText(11));
    EXPECT_EQ(view.page(), 0);
    // The navigation keeps a page index of its own, which has to be reset together with the
    // view's.
    EXPECT_EQ(view.navigation()->page(), 0);
    EXPECT_EQ(view.pageText()->text(), view.pages().front());
}

TEST_F(PagedText, TheBackButtonTakesRoomFromThePages)
{
    QString text = guideText(12);
    int backs = 0;
    ReceiverPagedText withBack(text, [&backs] { ++backs; }, 300);
    ReceiverPagedText without(text, {}, 300);
    // The navigation area takes 80 of the maximum height and the back button another 48. Of 300,
    // that leaves 172 for pages with the button and 220 without it.
    EXPECT_EQ(withBack.pages(), ReceiverTextPages::split(text, 500, 300 - 128));
    EXPECT_EQ(without.pages(), ReceiverTextPages::split(text, 500, 300 - 80));
    EXPECT_GT(withBack.pages().size(), without.pages().size());
    EXPECT_FALSE(withBack.backButton()->isHidden());
    EXPECT_EQ(withBack.backButton()->text(), QStringLiteral("안내로 돌아가기"));
    withBack.backButton()->click();
    EXPECT_EQ(backs, 1);
    // Below the floor the box keeps 40 points.
    ReceiverPagedText tiny(text, {}, 10);
    // 10 - 80 would be negative, so the page height is held at the floor of 40.
    EXPECT_EQ(tiny.pages(), ReceiverTextPages::split(text, 500, 40));
}

TEST_F(PagedText, ShrinkingTheHeightNeverShowsAPageBeyondTheLast)
{
    ReceiverPagedText view(guideText(12), {}, 160);
    int count = static_cast<int>(view.pages().size());
    for (int i = 1; i < count; ++i) view.navigation()->nextButton()->click();
    // 2000 leaves room for the whole text on one page. The view stands on its last page at this
    // moment, so the old index would now be out of range and must be pulled back to 0.
    view.setMaximumTextHeight(2000);
    ASSERT_EQ(view.pages().size(), 1u);
    EXPECT_EQ(view.page(), 0);
    EXPECT_EQ(view.pageText()->text(), view.pages().front());
}

TEST(PageNavigation, ACountOfZeroReadsAsOnePageButSpeaksOfZero)
{
    // This test does not use the fixture, so it has to set up the application itself before
    // creating a widget.
    UiKitTest::app();
    std::vector<int> reported;
    // The callback receives the index of the new page, counted from 0.
    ReceiverPageNavigation navigation(0, 0, [&](int page) { reported.push_back(page); });
    EXPECT_EQ(navigation.counter()->text(), QStringLiteral("1 / 1"));
    // The spoken name keeps the real count of 0, while the visible counter raises it to 1.
    EXPECT_EQ(navigation.counter()->accessibleName(), QStringLiteral("전체 0페이지 중 1페이지"));
    EXPECT_FALSE(navigation.previousButton()->isEnabled());
    EXPECT_FALSE(navigation.nextButton()->isEnabled());
    EXPECT_EQ(navigation.previousButton()->objectName(), QStringLiteral("movra-page-previous"));
    EXPECT_EQ(navigation.nextButton()->objectName(), QStringLiteral("movra-page-next"));

    navigation.setCount(3);
    navigation.nextButton()->click();
    navigation.nextButton()->click();
    // The page is already the last of three, index 2, so this click is ignored. The run is 0, 1,
    // 2, 2, 1, and the callback reports just the changes: 1, 2, 1. Setting the count adds no
    // report either.
    navigation.nextButton()->click();
    navigation.previousButton()->click();
    EXPECT_EQ(reported, (std::vector<int>{1, 2, 1}));
    EXPECT_EQ(navigation.counter()->accessibleName(), QStringLiteral("전체 3페이지 중 2페이지"));
}

} // namespace

/*
 * Checks how a long text is cut into pages that fit a box, how large that box is, and how page
 * navigation moves, counts and labels pages. The cutting tests hand split a measuring function
 * that turns text into a height, so the expected pages follow from plain arithmetic instead of a
 * real font. Most of them then compare characters per page, counted with the same characters
 * function the measure uses. The navigation tests call functions that take the page index and
 * count as arguments and keep no state between calls.
 */
#include "ui-kit/ReceiverTextPagesRules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>

namespace {

using ReceiverTextPages::split;

// Lays characters out 10 to a line, each line `lineHeight` high; counts
// user-perceived characters, as the real layout does.
ReceiverTextPages::Measure gridMeasure(double lineHeight, int* calls = nullptr)
{
    // A started line counts as a whole one: 75 characters at 20 points make 8 lines, 160 points.
    // The returned function keeps the raw pointer, so the caller's counter must outlive it.
    return [lineHeight, calls](std::string_view text) {
        if (calls) ++*calls;
        auto count = static_cast<double>(ReceiverTextPages::characters(text).size());
        return std::ceil(count / 10) * lineHeight;
    };
}

std::vector<std::size_t> pageSizes(const std::vector<std::string>& pages)
{
    std::vector<std::size_t> sizes;
    for (const auto& page : pages) sizes.push_back(ReceiverTextPages::characters(page).size());
    return sizes;
}

TEST(TextPageCutting, AnEmptyTextIsOneEmptyPage)
{
    int calls = 0;
    auto pages = split("", 100, gridMeasure(20, &calls));
    ASSERT_EQ(pages, std::vector<std::string>{""});
    // An empty text is answered before anything is measured.
    EXPECT_EQ(calls, 0);
}

TEST(TextPageCutting, PagesHoldTheLongestRunThatFitsAndNothingIsLost)
{
    // 3 lines of 20 points fit a 60-point box: 30 characters a page.
    std::string text(75, 'a');
    // Equality fits: 30 characters measure exactly 60, while the 31st starts a fourth line and
    // makes 80.
    auto pages = split(text, 60, gridMeasure(20));
    EXPECT_EQ(pageSizes(pages), (std::vector<std::size_t>{30, 30, 15}));
    EXPECT_EQ(std::accumulate(pages.begin(), pages.end(), std::string()), text);
}

TEST(TextPageCutting, AMeasureIsRoundedUpBeforeItIsComparedWithTheBox)
{
    struct Case {
        double lineHeight;
        double box;
        std::size_t firstPage;
    };
    // Three lines of 20.1 measure 60.3, rounded to 61.
    const Case cases[] = {{20, 60, 30}, {20, 59, 20}, {20.1, 61, 30}, {20.1, 60.9, 20}, {20.1, 60, 20}};
    // Line height 20.1 in a box of 60.9 shows the rounding: three lines are 60.3 and would fit
    // unrounded, but 61 does not, so the page falls back to two lines.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lineHeight << " in " << c.box);
        auto pages = split(std::string(100, 'x'), c.box, gridMeasure(c.lineHeight));
        EXPECT_EQ(pageSizes(pages).front(), c.firstPage);
    }
}

TEST(TextPageCutting, NoPageHoldsMoreThan1800Characters)
{
    int calls = 0;
    // The box is so tall that height never limits a page, leaving only the character cap to cut
    // the text.
    auto pages = split(std::string(5000, 'z'), 1e9, gridMeasure(1, &calls));
    EXPECT_EQ(pageSizes(pages), (std::vector<std::size_t>{1800, 1800, 1400}));
    // A binary search over at most 1800 characters: about 11 measures a page.
    EXPECT_LE(calls, 3 * 12);
}

TEST(TextPageCutting, ACharacterTallerThanTheBoxStillMakesAPage)
{
    // Even one character measures 20 against a box of 10. A page must still take one, or the
    // cutting could not advance.
    auto pages = split("abc", 10, gridMeasure(20));
    EXPECT_EQ(pages, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(TextPageCutting, PagesNeverEndInsideAUserPerceivedCharacter)
{
    // e + combining acute, a family emoji joined by ZWJ, a Hangul syllable in jamo.
    const std::string cluster[] = {"e\u0301", "\U0001F468\u200D\U0001F469\u200D\U0001F467", "\u1100\u1161\u11A8"};
    std::string text;
    for (int i = 0; i < 7; ++i) text += cluster[i % 3];
    auto pages = split(text, 20, [](std::string_view page) {
        // Two characters fit; one code point more does not.
        return ReceiverTextPages::characters(page).size() <= 2 ? 20.0 : 40.0;
    });
    // Seven characters at two a page give 2, 2, 2 and 1, and the seventh is the first cluster
    // again.
    ASSERT_EQ(pages.size(), 4u);
    EXPECT_EQ(pages[0], cluster[0] + cluster[1]);
    EXPECT_EQ(pages[3], cluster[0]);
}

TEST(TextPageCutting, TheBoxLeavesRoomAroundTheText)
{
    struct Case {
        double maximumHeight;
        bool back;
        double boxHeight;
    };
    // The paged view's default of 500 points, and the floors of 40 and two lines.
    const Case cases[] = {{500, false, 412}, {500, true, 364}, {120, false, 32}, {121, false, 33},
                          {168, true, 32}, {169, true, 33}, {0, false, 32}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.maximumHeight << (c.back ? " with back" : ""));
        // The expected heights fit 80 points taken for navigation, 48 for the back button and 8
        // around the text: 500 - 80 - 48 - 8 = 364. At 120 and below, the floor of 40 less 8 gives
        // 32, just above two lines of 15.
        auto box = ReceiverTextPages::box(ReceiverTextPages::measuringWidth,
                                          ReceiverTextPages::measuringHeight(c.maximumHeight, c.back), 15);
        EXPECT_EQ(box.width, 492);
        EXPECT_EQ(box.height, c.boxHeight);
    }
    // Pages turned by the owner give the text the navigation's room too.
    EXPECT_EQ(ReceiverTextPages::measuringHeight(100, false, false), 100);
    // The back button's 48 points are still taken when the navigation's are not.
    EXPECT_EQ(ReceiverTextPages::measuringHeight(100, true, false), 52);
    // Width also loses 8 points but never drops below 80, so 88 is the last offered width that
    // gives the minimum.
    EXPECT_EQ(ReceiverTextPages::box(40, 100, 15).width, 80);
    EXPECT_EQ(ReceiverTextPages::box(88, 100, 15).width, 80);
    EXPECT_EQ(ReceiverTextPages::box(89, 100, 15).width, 81);
    // Two lines of a large text size win over a small offered height.
    EXPECT_EQ(ReceiverTextPages::box(500, 40, 20).height, 40);
}

TEST(PageNavigationRules, ButtonsCounterAndLabelFollowThePageAndCount)
{
    struct Case {
        int page;
        int count;
        bool previous;
        bool next;
        const char* counter;
        const char* label;
    };
    // Page indexes start at 0 while the counter starts at 1. With no pages the counter still reads
    // 1 / 1, and index 5 of 3 is shown as the last page with next disabled.
    const Case cases[] = {
        {0, 0, false, false, "1 / 1", "전체 0페이지 중 1페이지"},
        {0, 1, false, false, "1 / 1", "전체 1페이지 중 1페이지"},
        {0, 3, false, true, "1 / 3", "전체 3페이지 중 1페이지"},
        {1, 3, true, true, "2 / 3", "전체 3페이지 중 2페이지"},
        {2, 3, true, false, "3 / 3", "전체 3페이지 중 3페이지"},
        {5, 3, true, false, "3 / 3", "전체 3페이지 중 6페이지"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.page << " of " << c.count);
        EXPECT_EQ(ReceiverPageNavigationRules::previousEnabled(c.page), c.previous);
        EXPECT_EQ(ReceiverPageNavigationRules::nextEnabled(c.page, c.count), c.next);
        EXPECT_EQ(ReceiverPageNavigationRules::counter(c.page, c.count), c.counter);
        EXPECT_EQ(ReceiverPageNavigationRules::accessibleLabel(c.page, c.count), c.label);
    }
}

TEST(PageNavigationRules, MovesStayWithinThePages)
{
    EXPECT_EQ(ReceiverPageNavigationRules::previous(0), 0);
    EXPECT_EQ(ReceiverPageNavigationRules::previous(2), 1);
    EXPECT_EQ(ReceiverPageNavigationRules::next(1, 3), 2);
    EXPECT_EQ(ReceiverPageNavigationRules::next(2, 3), 2);
    // With no pages there is no last index to stop at, so the result stays 0 rather than becoming
    // -1.
    EXPECT_EQ(ReceiverPageNavigationRules::next(0, 0), 0);
    // An index left over from a longer text falls back to the last page: 7 of 3 becomes 2.
    EXPECT_EQ(ReceiverPageNavigationRules::shownPage(7, 3), 2);
    EXPECT_EQ(ReceiverPageNavigationRules::shownPage(7, 0), 0);
    EXPECT_EQ(ReceiverPageNavigationRules::clamped(4, 2), 1);
    EXPECT_EQ(ReceiverPageNavigationRules::clamped(4, 0), 0);
    EXPECT_EQ(ReceiverPageNavigationRules::clamped(1, 5), 1);
}

} // namespace

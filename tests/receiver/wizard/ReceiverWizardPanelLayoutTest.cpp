/*
 * Checks the arithmetic and choices behind drawing a wizard Panel, without any widgets. Sizes come
 * first: the room for the body and whether content fits it. Further tests cover how a panel's
 * actions are divided between body and footer, how its texts are joined, and what is shown, page
 * by page, when the body overflows. ViewState carries the open guide, the current page and the
 * adopted measures from one call to the next, so its tests depend on the order of their calls.
 * Reuse is tested on plain key lists.
 */
#include "receiver/wizard/ReceiverWizardPanelLayout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace Layout = ReceiverWizardPanelLayout;
using ReceiverConnectionWizard::Action;
using ReceiverConnectionWizard::Control;
using ReceiverConnectionWizard::Host;
using ReceiverConnectionWizard::Panel;
using ReceiverConnectionWizard::Step;
using Connection = Layout::Connection;
using Responsibility = Layout::Responsibility;

// Leaves status empty and sets no step label, notice or content, so the text tests can start from
// the fallbacks and add one source at a time.
Panel panelAt(Step step)
{
    return Panel{.step = step, .title = "제목", .explanation = "설명", .status = ""};
}

// Reduces controls to their titles, so comparisons cover selection and order but not the action or
// enabled state.
std::vector<std::string> titles(const std::vector<Control>& controls)
{
    std::vector<std::string> result;
    for (const auto& control : controls) result.push_back(control.title);
    return result;
}

TEST(WizardPanelLayout, BodyLimitIsTheScreenLessMarginAndChromeButNeverBelow100)
{
    struct Case {
        std::optional<double> visible;
        double chrome;
        double limit;
    };
    // The limit is the visible height less 32 and the chrome, with a floor of 100: 1000 - 32 - 190
    // = 778. An unknown screen counts as 900 high, giving 678. The last rows surround the floor:
    // 323 gives 101, 322 gives exactly 100, and 321 would give 99 but is raised to 100.
    const Case cases[] = {{1000, 190, 778}, {std::nullopt, 190, 678}, {std::nullopt, 0, 868},
                          {322, 190, 100}, {323, 190, 101}, {321, 190, 100}, {100, 190, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.visible.value_or(-1) << " less " << c.chrome);
        EXPECT_EQ(Layout::bodyLimit(c.visible, c.chrome), c.limit);
    }
}

TEST(WizardPanelLayout, NaturalLayoutHoldsUpToOnePointOverTheLimit)
{
    // The extra point is inclusive: 501 against 500 still fits, and 501.01 no longer does.
    EXPECT_TRUE(Layout::fitsNaturally(501, 500));
    EXPECT_TRUE(Layout::fitsNaturally(501.0, 500.0));
    EXPECT_FALSE(Layout::fitsNaturally(501.01, 500));
    EXPECT_FALSE(Layout::fitsNaturally(502, 500));
    EXPECT_TRUE(Layout::fitsNaturally(0, 100));
}

TEST(WizardPanelLayout, FullProfileHoldsWhile120PointsOfTheLimitStayFree)
{
    // Also inclusive: 380 + 120 is exactly 500 and fits, 381 leaves only 119 free.
    EXPECT_TRUE(Layout::fitsFullProfile(380, 500));
    EXPECT_FALSE(Layout::fitsFullProfile(381, 500));
    EXPECT_EQ(Layout::readingGuideHeight(500), 500);
    // The page room is the limit less the 32 passed in and 8 more: 500 - 32 - 8 = 460.
    EXPECT_EQ(Layout::fallbackPageRoom(500, 32), 460);
    EXPECT_EQ(Layout::profileFallbackHeight(500), 336);
}

TEST(WizardPanelLayout, VerifyStepMovesHostConnectionsAndCopyPromptToTheFooterOnce)
{
    Panel panel = panelAt(Step::verify);
    // The actions for the footer are interleaved with the others, which shows that both lists keep
    // the panel's order and that each action ends up in exactly one of them.
    panel.actions = {Control{Action::check(), "확인"},
                     Control{Action::hostConnections(Host::codex), "Codex 채팅"},
                     Control{Action::copyPrompt(), "문구 복사"},
                     Control{Action::hostConnections(Host::claude), "Claude 채팅", false},
                     Control{Action::anotherChat(), "다른 채팅"}};
    EXPECT_EQ(titles(Layout::footerActions(panel)),
              (std::vector<std::string>{"Codex 채팅", "문구 복사", "Claude 채팅"}));
    EXPECT_EQ(titles(Layout::bodyActions(panel)), (std::vector<std::string>{"확인", "다른 채팅"}));
    auto footer = Layout::footer(panel);
    EXPECT_FALSE(footer.cancel);
    EXPECT_EQ(footer.actions.size(), 3u);
    // A disabled control moves to the footer as well and remains disabled there.
    EXPECT_FALSE(footer.actions[2].enabled);
    EXPECT_TRUE(footer.primaryKeepsIdealWidth);
}

TEST(WizardPanelLayout, OtherStepsDrawEveryActionButCancelInTheBody)
{
    for (Step step : {Step::mac, Step::ai, Step::plugin, Step::mcp, Step::chat}) {
        SCOPED_TRACE(ReceiverConnectionWizard::rawValue(step));
        Panel panel = panelAt(step);
        // Copying the prompt and opening a host's chats would go to the footer in the verify step;
        // in these steps they must stay in the body.
        panel.actions = {Control{Action::copyPrompt(), "문구 복사"}, Control{Action::hostConnections(Host::codex), "Codex"},
                         Control{Action::refresh(), "새로고침"}};
        panel.primary = Control{Action::next(), "다음"};
        EXPECT_TRUE(Layout::footerActions(panel).empty());
        EXPECT_EQ(titles(Layout::bodyActions(panel)), (std::vector<std::string>{"문구 복사", "Codex", "새로고침"}));
        auto footer = Layout::footer(panel);
        EXPECT_FALSE(footer.primaryKeepsIdealWidth);
        ASSERT_TRUE(footer.primary);
        EXPECT_EQ(footer.primary->title, "다음");
    }
}

TEST(WizardPanelLayout, CancellingTheMacStepIsTheFootersOnlyButton)
{
    // Everything the footer could otherwise show is filled in, so the empty results below prove
    // that the cancel control displaces it.
    Panel panel = panelAt(Step::mac);
    panel.backEnabled = true;
    panel.primary = Control{Action::next(), "다음"};
    panel.recopy = Control{Action::copyPrompt(), "다시 복사"};
    // Cancel is disabled here and still takes over the footer: its presence decides, not whether
    // it can be pressed.
    panel.actions = {Control{Action::openMac(), "열기"}, Control{Action::cancelMac(), "취소", false}};
    auto footer = Layout::footer(panel);
    ASSERT_TRUE(footer.cancel);
    EXPECT_EQ(footer.cancel->title, "취소");
    EXPECT_FALSE(footer.cancel->enabled);
    EXPECT_FALSE(footer.primary);
    EXPECT_FALSE(footer.recopy);
    EXPECT_TRUE(footer.actions.empty());
    EXPECT_EQ(titles(Layout::bodyActions(panel)), std::vector<std::string>{"열기"});
}

TEST(WizardPanelLayout, StepLabelCountsThePositionInTheFlow)
{
    // The label joins the position in panel.flow, the flow's length and a text, which is the
    // step's own title as long as no stepLabel is set.
    Panel panel = panelAt(Step::chat);
    EXPECT_EQ(Layout::stepLabel(panel), "4 / 5 · 현재 채팅·채널 연결");
    panel.stepLabel = "채팅 연결";
    EXPECT_EQ(Layout::stepLabel(panel), "4 / 5 · 채팅 연결");
    panel.step = Step::plugin;
    EXPECT_EQ(Layout::stepLabel(panel), "1 / 5 · 채팅 연결");
    // Troubleshooting replaces the whole label, dropping both the count and the stepLabel set
    // above.
    panel.troubleshooting = true;
    EXPECT_EQ(Layout::stepLabel(panel), "문제 해결");
    panel = panelAt(Step::plugin);
    // The same step reads 1 / 5 with the default flow and 3 / 6 with this one, so the number
    // depends on the flow being set to match the step.
    panel.flow = ReceiverConnectionWizard::flowSteps(true);
    EXPECT_EQ(Layout::stepLabel(panel), "3 / 6 · Claude 연결 준비");
}

TEST(WizardPanelLayout, StatusLineAndGuideDocumentFollowTheRecord)
{
    // The instruction is the first of notice, content, status and explanation that has something
    // to say. With the first two absent and the status empty, the explanation is used.
    Panel panel = panelAt(Step::verify);
    EXPECT_EQ(Layout::statusLine(panel), "설명");
    EXPECT_EQ(Layout::statusMarker(panel), "movra-wizard-critical-status-bounds");
    EXPECT_EQ(Layout::guideDocument(panel), "설명");

    panel.status = "확인 중";
    // The connection status is added to the instruction, never replacing it: after a space in the
    // status line, as a paragraph of its own in the guide document, where the summary rows follow
    // as "label: value".
    panel.connectionStatus = "채팅 2개 연결됨";
    panel.summaryRows = {{"AI", "Codex"}, {"채널", "일반"}};
    EXPECT_EQ(Layout::statusLine(panel), "확인 중 채팅 2개 연결됨");
    EXPECT_EQ(Layout::guideDocument(panel), "확인 중\n\n채팅 2개 연결됨\n\nAI: Codex\n\n채널: 일반");

    // A notice (the result of a copy, a failure) takes the instruction's place while it lasts.
    panel.content = "붙여 넣을 문구";
    panel.notice = "복사했습니다.";
    EXPECT_EQ(Layout::statusLine(panel), "복사했습니다. 채팅 2개 연결됨");
    EXPECT_EQ(Layout::statusMarker(panel), "movra-wizard-critical-notice-bounds");
    EXPECT_EQ(Layout::guideDocument(panel), "복사했습니다.\n\n채팅 2개 연결됨\n\nAI: Codex\n\n채널: 일반");
    // With the notice gone, the content comes forward ahead of the status, which is still set.
    panel.notice.reset();
    EXPECT_EQ(Layout::instruction(panel), "붙여 넣을 문구");
}

TEST(WizardPanelLayout, ColumnPagesHoldWhatFitsTheRoom)
{
    struct Case {
        const char* name;
        std::vector<double> heights;
        double room;
        std::vector<std::size_t> starts;
    };
    // The result holds the index of the first item on each page, with a gap of 4 between items and
    // one point of tolerance. Two items need 32 + 4 + 32 = 68, which passes in a room of 67; a
    // third would make 104 and opens a page at index 2. An item of 80 in a room of 60 gets a page
    // to itself rather than being dropped. No items means no pages, not one empty page.
    const Case cases[] = {
        {"nothing", {}, 60, {}},
        {"all fit", {32, 32}, 68, {0}},
        {"one point of slack", {32, 32}, 67, {0}},
        {"a part more", {32, 32, 32}, 68, {0, 2}},
        {"taller than the room", {32, 80, 32}, 60, {0, 1, 2}},
        {"AI choices on the smallest body", {60, 60}, 60, {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Layout::columnPages(c.heights, 4, c.room), c.starts);
    }
}

TEST(WizardPanelLayout, OverflowShowsTheGuideThenChatPagesThenFallbackPages)
{
    // The first argument says whether the guide is open, the second whether the controls were
    // asked for. An open guide wins over both; without it, chats are shown if there are any.
    Panel panel = panelAt(Step::chat);
    EXPECT_EQ(Layout::overflowContents(false, false, panel), Layout::Overflow::fallbackPages);
    EXPECT_EQ(Layout::overflowContents(true, false, panel), Layout::Overflow::readingGuide);
    panel.connections.push_back(Connection{.id = 1});
    EXPECT_EQ(Layout::overflowContents(false, false, panel), Layout::Overflow::connectedPages);
    EXPECT_EQ(Layout::overflowContents(true, true, panel), Layout::Overflow::readingGuide);
    // Asking for the controls leaves the chats only when there is something to press.
    EXPECT_EQ(Layout::overflowContents(false, true, panel), Layout::Overflow::connectedPages);
    panel.actions = {ReceiverConnectionWizard::Control{ReceiverConnectionWizard::Action::check(), "다시 확인"}};
    EXPECT_EQ(Layout::overflowContents(false, true, panel), Layout::Overflow::fallbackPages);
}

Connection twoRoles()
{
    Connection connection{.id = 7, .host = Host::claude, .accountName = "민지", .title = "디자인 채팅", .receiving = true};
    connection.responsibilities = {Responsibility{"일반", "디자인 검토", "시안을 봅니다.", true},
                                   Responsibility{"공지", "알림", "공지를 올립니다.", false}};
    // The key and the wake time are set only so that the paging test can show they are left
    // behind.
    connection.chatKey = "key";
    connection.lastWoken = 5;
    return connection;
}

TEST(WizardPanelLayout, EachRoleOfAChatIsAPageAndAChatWithoutRolesIsOne)
{
    // The two roles give two pages and the chat without roles one more, so three in all, in the
    // order of the input.
    auto pages = Layout::connectionPages({twoRoles(), Connection{.id = 8, .host = Host::codex}});
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[0].responsibilities, std::vector<Responsibility>{twoRoles().responsibilities[0]});
    EXPECT_EQ(pages[1].responsibilities, std::vector<Responsibility>{twoRoles().responsibilities[1]});
    EXPECT_EQ(pages[1].id, 7);
    EXPECT_EQ(pages[1].title, "디자인 채팅");
    EXPECT_TRUE(pages[1].receiving);
    // Only the identity, names and receiving state come along.
    EXPECT_FALSE(pages[0].chatKey);
    EXPECT_FALSE(pages[0].lastWoken);
    EXPECT_EQ(pages[2].id, 8);
    EXPECT_TRUE(pages[2].responsibilities.empty());
    EXPECT_TRUE(Layout::connectionPages({}).empty());
}

TEST(WizardPanelLayout, ProfileTextsFallBackForAbsentNames)
{
    Connection bare{.id = 1, .host = Host::codex};
    EXPECT_EQ(Layout::profileTitle(bare), "역할 확인 필요");
    EXPECT_EQ(Layout::profileAccountName(bare), "공개 이름 확인 필요");
    EXPECT_EQ(Layout::receivingText(bare), "연결 확인 필요");
    EXPECT_EQ(Layout::profileFallbackText(bare), "역할 확인 필요\n\n공개 이름 확인 필요\n\nCodex\n\n연결 확인 필요");
    // Each role adds a paragraph after the four fixed ones: its first two texts joined by a dot,
    // then the description on a new line.
    EXPECT_EQ(Layout::profileFallbackText(twoRoles()),
              "디자인 채팅\n\n민지\n\nClaude Code\n\n메시지 수신 가능\n\n일반 · 디자인 검토\n시안을 봅니다.\n\n"
              "공지 · 알림\n공지를 올립니다.");
    // The first role takes requests but has no public name of its own yet; the second does not
    // take requests, and that alone decides its note.
    EXPECT_EQ(Layout::responsibilityNote(twoRoles().responsibilities[0]), "공개 이름 확인 후 호출 안내를 복사할 수 있습니다.");
    EXPECT_EQ(Layout::responsibilityNote(twoRoles().responsibilities[1]), "요청을 받지 않는 역할입니다.");
}

TEST(WizardPanelViewState, StepChangeClosesTheGuideAndRewindsPagesButKeepsTheFallbackChoice)
{
    Layout::ViewState state;
    state.readingGuide = true;
    state.connectionPage = 2;
    state.showFallbackActions = true;
    // The guide and the page belong to the step being left. The choice to show the fallback
    // controls is the user's and outlives it.
    state.stepChanged();
    EXPECT_FALSE(state.readingGuide);
    EXPECT_EQ(state.connectionPage, 0);
    EXPECT_TRUE(state.showFallbackActions);
}

TEST(WizardPanelViewState, ChatPageIsClampedWhenPagesGo)
{
    Layout::ViewState state;
    // Pages count from zero, so index 4 is still valid with 5 pages, and 3 pages pull it back to
    // 2. With no pages the index rests at 0 instead of going to -1.
    state.connectionPage = 4;
    state.pagesChanged(5);
    EXPECT_EQ(state.connectionPage, 4);
    state.pagesChanged(3);
    EXPECT_EQ(state.connectionPage, 2);
    state.pagesChanged(0);
    EXPECT_EQ(state.connectionPage, 0);
}

TEST(WizardPanelViewState, MeasuresAreAdoptedOnlyWhenTheyMoveMoreThanHalfAPoint)
{
    Layout::ViewState state;
    // The starting value serves until a real measure arrives. Chrome is the total height less the
    // body's, so a body height of zero or below is not yet a measure and is refused.
    EXPECT_EQ(state.chromeHeight, 190);
    EXPECT_FALSE(state.adoptChrome(600, 0));
    EXPECT_FALSE(state.adoptChrome(600, -3));
    EXPECT_EQ(state.chromeHeight, 190);
    // 600 - 409.6 = 190.4, rounded up to 191: a move of one point.
    EXPECT_TRUE(state.adoptChrome(600, 409.6));
    EXPECT_EQ(state.chromeHeight, 191);
    // 600 - 409.2 = 190.8 rounds up to the 191 already held, so nothing changes and the caller is
    // told so.
    EXPECT_FALSE(state.adoptChrome(600, 409.2));
    EXPECT_TRUE(state.adoptChrome(600, 400));
    EXPECT_EQ(state.chromeHeight, 200);

    // The comparison is with the last adopted value, starting from 0: a move of exactly 0.5 is
    // ignored, 0.6 is adopted, and 1.0 is then only 0.4 away. Ignoring such small moves keeps
    // layout and measuring from triggering each other endlessly.
    EXPECT_FALSE(state.adoptNaturalBody(0.5));
    EXPECT_TRUE(state.adoptNaturalBody(0.6));
    EXPECT_FALSE(state.adoptNaturalBody(1.0));
    EXPECT_TRUE(state.adoptProfile(300));
    // The refused 299.5 leaves the stored 300 untouched, so small steps are measured from 300 and
    // cannot creep.
    EXPECT_FALSE(state.adoptProfile(299.5));
    EXPECT_EQ(state.profileHeight, 300);
}

TEST(WizardPanelReuse, ItemsSharingAKeyKeepTheirPlacesInOrder)
{
    using Keys = std::vector<std::string>;
    using Result = std::vector<std::optional<std::size_t>>;
    // The repeated key is the point: the nth new item with a key takes the place of the nth old
    // one, so two "hostConnections" map to 1 and 3. A third finds none left and gets no place,
    // like a key that was not there before. The result has one entry per new item.
    Keys previous{"check", "hostConnections", "copyPrompt", "hostConnections"};
    EXPECT_EQ(Layout::reuse(previous, previous), (Result{0, 1, 2, 3}));
    EXPECT_EQ(Layout::reuse(previous, Keys{"hostConnections", "hostConnections", "refresh"}),
              (Result{1, 3, std::nullopt}));
    EXPECT_EQ(Layout::reuse(previous, Keys{"hostConnections", "hostConnections", "hostConnections"}),
              (Result{1, 3, std::nullopt}));
    EXPECT_EQ(Layout::reuse(Keys{}, Keys{"check"}), (Result{std::nullopt}));
}

} // namespace

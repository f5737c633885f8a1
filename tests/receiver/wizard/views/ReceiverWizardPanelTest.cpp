/*
 * Builds wizard records, gives them to a ReceiverWizardPanel and checks what is laid out and which
 * actions come back. A record is the panel's whole input: a press only sends an action, and a
 * change of the record's contents shows once setPanel delivers the next one. The panel itself
 * keeps view state between records, such as the page, the open reading guide and the measured
 * heights. Most layout tests show the panel, let it settle, then choose a screen height that
 * leaves the body an exact limit, which decides between the natural contents and the paged forms.
 */
#include "receiver/wizard/views/ReceiverWizardPanel.h"

#include "ui-kit/UiKitTestSupport.h"
#include "receiver/wizard/views/WizardStepRecords.h"
#include "ui-kit/ReceiverAction.h"
#include "ui-kit/ReceiverDesign.h"
#include "ui-kit/ReceiverPageNavigation.h"
#include "ui-kit/ReceiverPagedText.h"
#include "ui-kit/KitTextMeasure.h"
#include "receiver/wizard/views/ReceiverWizardPanelSections.h"
#include "ui-kit/KitCardWindow.h"
#include "support/TimeScale.h"

#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>

namespace {

using namespace ReceiverConnectionWizard;
using Connection = ChatConnections::Connection;
using Responsibility = ChatConnections::Responsibility;
namespace Layout = ReceiverWizardPanelLayout;

// One chat that fills two pages, one for each role. The first role takes requests and so has an
// invocation to select; the second does not, which lets tests check that its button stays hidden.
Connection twoRoles()
{
    Connection chat{.id = 7, .host = Host::claude, .accountName = "민지", .title = "디자인 채팅", .receiving = true};
    chat.responsibilities = {
        Responsibility{"디자인", "시안 검토", "새 화면 시안을 받아 접근성과 일관성을 검토하고 고칠 점을 정리합니다.", true},
        Responsibility{"공지", "배포 알림", "배포가 끝나면 변경 사항을 요약해 공지 채널에 올립니다.", false}};
    return chat;
}

// Leaves everything but the identifier and host at its default. Such a chat still takes one page,
// and its card shows the texts that ask for a check.
Connection noRoles()
{
    return Connection{.id = 8, .host = Host::codex};
}

// Tests rely on the order of these actions: 0 and 2 are host controls that share one identifier, 1
// is the copy control and 3 is the check. At this step the first three belong to the footer and
// only the check stays in the body.
Panel verifyStep()
{
    Panel panel{.step = Step::verify, .title = "실제 준비를 확인하세요", .explanation = "연결한 채팅을 확인합니다.", .status = ""};
    panel.actions = {Control{Action::hostConnections(Host::codex), "Codex 채팅"}, Control{Action::copyPrompt(), "문구 복사"},
                     Control{Action::hostConnections(Host::claude), "Claude 채팅"}, Control{Action::check(), "다시 확인"}};
    panel.summaryRows = {{"AI", "Codex"}, {"채널", "디자인"}};
    panel.recopy = Control{Action::copyUpdate(), "다시 복사"};
    panel.primary = Control{Action::finish(), "완료"};
    return panel;
}

// Has no connected chats, so when it overflows it goes to the fallback pages and not to the chat
// pages. It also carries a command, which the verify record lacks.
Panel chatStep()
{
    Panel panel{.step = Step::chat, .title = "현재 채팅과 채널을 연결하세요",
                .explanation = "이 문구를 연결할 현재 Codex 채팅에 붙여 넣으세요. 기존 다른 채팅·채널과 꺼둔 설정은 유지합니다.",
                .status = ""};
    panel.command = Command{"codex mcp add movra", Action::copyMCP()};
    panel.summaryRows = {{"AI", "Codex"}, {"요약", "처음 정한 제목·세션 키·수신 주소는 유지하고, 업무 설명을 500자 이내로 작성합니다."}};
    panel.actions = {Control{Action::refresh(), "새로고침"}};
    panel.primary = Control{Action::copyPrompt(), "문구 복사"};
    return panel;
}

// Returns the buttons from left to right, because findChildren gives them in child order, which
// need not match the layout. Visibility is judged relative to `area`, so a hidden button left over
// from an earlier record is not counted. The x positions are relative to each button's parent and
// compare properly only among siblings.
std::vector<ReceiverAction*> visibleButtons(QWidget* area)
{
    std::vector<ReceiverAction*> result;
    for (auto* button : area->findChildren<ReceiverAction*>()) {
        if (button->isVisibleTo(area)) result.push_back(button);
    }
    std::sort(result.begin(), result.end(), [](auto* a, auto* b) { return a->x() < b->x(); });
    return result;
}

std::vector<QString> titles(const std::vector<ReceiverAction*>& buttons)
{
    std::vector<QString> result;
    for (auto* button : buttons) result.push_back(button->text());
    return result;
}

// Holds the panel together with what it is fed and what it reports: `screenHeight` is read through
// a callback and `sent` gathers the actions in the order of the presses. The usual order in a test
// is make, showPanel, then setBodyLimit, since the limit is computed from a chrome height that has
// to be measured first.
class WizardPanel : public ::testing::Test {
protected:
    static void SetUpTestSuite() { UiKitTest::useTokens(UiKitTest::shippedTokens()); }

    // The last callback reads the member on every call, so a test can change `screenHeight` after
    // the panel is built. A call to relayout is then needed before the layout follows.
    void make(const Panel& record)
    {
        panel = std::make_unique<ReceiverWizardPanel>(
            record, false, [this](const Action& action) { sent.push_back(action); }, nullptr,
            [this] { return screenHeight; });
        panel->resize(560, 400);
    }

    void showPanel()
    {
        panel->show();
        panel->activateWindow();
        QApplication::setActiveWindow(panel.get());
        // The assertion leaves only this helper when it fails, not the test that called it.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get(), TestSupport::scaledMs(std::chrono::seconds(5))));
        settle();
    }

    // Lets queued layouts and measurements run; the panel follows its content height as a window would.
    void settle()
    {
        // A resize can queue another layout that changes the wanted height again, hence several
        // rounds. The resize is skipped once the height agrees, and a height of zero or less,
        // meaning there is no answer for this width, is ignored.
        for (int i = 0; i < 5; ++i) {
            QApplication::processEvents();
            int height = panel->heightForWidth(560);
            if (height > 0 && height != panel->height()) panel->resize(560, height);
        }
        QApplication::processEvents();
    }

    // Sets the screen so that the body limit is `limit` with the chrome measured now.
    void setBodyLimit(double limit)
    {
        // Inverts the panel's own sum, in which the limit is the screen less the margin and the
        // chrome. With a chrome of 150 and a margin of 32, a limit of 200 needs a screen of 382.
        // Limits below 100 can't be reached this way, because the panel does not go under that
        // floor.
        screenHeight = limit + panel->viewState().chromeHeight + Layout::screenMargin;
        panel->relayout();
    }

    // Gives the first descendant with that object name, or null if there is none. Callers that use
    // the result directly depend on the panel having built that part.
    QWidget* named(const char* name) const { return panel->findChild<QWidget*>(QString::fromUtf8(name)); }
    // The marker is a child of the footer area, so its parent is the widget that holds the
    // buttons.
    QWidget* footer() const { return named("movra-wizard-footer-bounds")->parentWidget(); }

    // Tall enough that the natural layout is shown until a test lowers it. An empty value stands
    // for a screen whose height is unknown.
    std::optional<double> screenHeight = 2000;
    std::vector<Action> sent;
    std::unique_ptr<ReceiverWizardPanel> panel;
};

// The natural contents may exceed the limit by one point before they give way, which keeps
// rounding from flipping the layout. With a natural height of 300, a limit of 299 still shows them
// and 298 does not.
TEST_F(WizardPanel, NaturalLayoutHoldsAtOnePointOverTheLimitAndGivesWayOnePointBeyond)
{
    make(chatStep());
    showPanel();
    double natural = panel->viewState().naturalBodyHeight;
    ASSERT_GT(natural, 100);
    // The measure is the height the natural contents take when shown.
    EXPECT_EQ(natural, named("movra-wizard-natural")->height());

    setBodyLimit(natural - 1);
    EXPECT_EQ(panel->bodyLimit(), natural - 1);
    EXPECT_FALSE(panel->showsOverflow());
    EXPECT_FALSE(named("movra-wizard-natural")->isHidden());

    setBodyLimit(natural - 2);
    EXPECT_TRUE(panel->showsOverflow());
    EXPECT_TRUE(named("movra-wizard-natural")->isHidden());
    // The record has no connected chats, so the overflow takes the form of the fallback pages.
    EXPECT_EQ(panel->shownOverflow(), Layout::Overflow::fallbackPages);
    EXPECT_FALSE(named("movra-wizard-fallback-pages")->isHidden());

    // Hidden, the natural contents are still measured: a shorter record brings them back.
    Panel shorter = chatStep();
    shorter.summaryRows.clear();
    panel->setPanel(shorter);
    // Compared with the limit still in force from above, which is natural - 2. Being under it
    // explains why the overflow ends without a change of the screen.
    EXPECT_LT(panel->viewState().naturalBodyHeight, natural - 2);
    EXPECT_FALSE(panel->showsOverflow());
}

// Takes the three cases of the limit in turn: a known screen, an unknown one and one too short for
// the chrome.
TEST_F(WizardPanel, ChromeIsTheCardLessTheBodyAndSetsTheLimitWithTheScreen)
{
    make(chatStep());
    screenHeight = 1000;
    showPanel();
    QWidget* body = named("movra-wizard-body-bounds");
    // Rounded up as the panel does it, so that the body is never promised a fraction of a point
    // that the card does not have.
    double chrome = std::ceil(panel->height() - body->height());
    EXPECT_EQ(panel->viewState().chromeHeight, chrome);
    EXPECT_EQ(panel->bodyLimit(), 1000 - 32 - chrome);
    screenHeight = std::nullopt;
    // Without a screen height the panel counts on 868 points for chrome and body together, a
    // figure with the margin already taken off.
    EXPECT_EQ(panel->bodyLimit(), 868 - chrome);
    screenHeight = 100;
    // 100 less the margin and the chrome would fall below the floor, so the limit stays at 100.
    EXPECT_EQ(panel->bodyLimit(), 100);
}

// The footer keeps the record's order for the host and copy controls and puts them between back,
// which is not in the record, and the recopy and primary controls.
TEST_F(WizardPanel, VerifyStepFooterHoldsBackTheHostAndCopyControlsRecopyAndPrimary)
{
    make(verifyStep());
    showPanel();
    auto buttons = visibleButtons(footer());
    EXPECT_EQ(titles(buttons), (std::vector<QString>{QStringLiteral("뒤로"), QStringLiteral("Codex 채팅"), QStringLiteral("문구 복사"),
                                                     QStringLiteral("Claude 채팅"), QStringLiteral("다시 복사"),
                                                     QStringLiteral("완료")}));
    // Pressing them all in turn proves that each button is bound to its own action, including the
    // two host buttons with the same object name.
    for (auto* button : buttons) button->click();
    EXPECT_EQ(sent, (std::vector<Action>{Action::back(), Action::hostConnections(Host::codex), Action::copyPrompt(),
                                         Action::hostConnections(Host::claude), Action::copyUpdate(), Action::finish()}));
    EXPECT_EQ(buttons[1]->objectName(), QStringLiteral("movra-wizard-hostConnections"));
    EXPECT_EQ(buttons[4]->objectName(), QStringLiteral("movra-wizard-recopy"));
    EXPECT_EQ(buttons[5]->objectName(), QStringLiteral("movra-wizard-primary"));
    // A fixed policy keeps the primary button at its full width in this crowded footer; the other
    // steps let it shrink.
    EXPECT_EQ(buttons[5]->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    // The footer's controls are not drawn again in the body.
    EXPECT_EQ(titles(panel->guideContents()->choicesAndActions()->actions()), std::vector<QString>{QStringLiteral("다시 확인")});
    auto frames = KitBoundsMarker::frames(panel.get());
    EXPECT_TRUE(frames.count(QStringLiteral("movra-wizard-footer-copyPrompt-bounds")));
    EXPECT_TRUE(frames.count(QStringLiteral("movra-wizard-back-bounds")));
}

// Uses the same controls as the verify step and changes only the step, so the different placement
// can come from nothing else.
TEST_F(WizardPanel, OtherStepsDrawEveryControlButCancelInTheBodyAndLetThePrimaryShrink)
{
    Panel record = verifyStep();
    record.step = Step::chat;
    make(record);
    showPanel();
    EXPECT_EQ(titles(visibleButtons(footer())), (std::vector<QString>{QStringLiteral("뒤로"), QStringLiteral("다시 복사"),
                                                                      QStringLiteral("완료")}));
    // The host and copy controls that the verify step keeps in its footer join the check in the
    // body here, which makes four.
    EXPECT_EQ(panel->guideContents()->choicesAndActions()->actions().size(), 4u);
    EXPECT_EQ(named("movra-wizard-primary")->sizePolicy().horizontalPolicy(), QSizePolicy::Maximum);
}

// The record has a primary and a recopy control on purpose: the cancel control must push out both,
// and back as well.
TEST_F(WizardPanel, CancellingTheMacStepIsTheOnlyFooterButton)
{
    Panel record{.step = Step::mac, .title = "이 컴퓨터를 연결하세요", .explanation = "기다리는 중", .status = ""};
    record.actions = {Control{Action::openMac(), "앱 열기"}, Control{Action::cancelMac(), "연결 취소"}};
    record.primary = Control{Action::next(), "다음"};
    record.recopy = Control{Action::copyPrompt(), "복사"};
    make(record);
    showPanel();
    auto buttons = visibleButtons(footer());
    ASSERT_EQ(titles(buttons), std::vector<QString>{QStringLiteral("연결 취소")});
    EXPECT_EQ(buttons[0]->objectName(), QStringLiteral("movra-wizard-cancelMac"));
    // As the only button in the footer, the cancel takes the primary look, though it comes from
    // the list of actions.
    EXPECT_TRUE(buttons[0]->options().primary);
    buttons[0]->click();
    EXPECT_EQ(sent, std::vector<Action>{Action::cancelMac()});
    EXPECT_EQ(titles(panel->guideContents()->choicesAndActions()->actions()), std::vector<QString>{QStringLiteral("앱 열기")});

    // The next record without the cancel brings the usual footer back.
    record.actions.pop_back();
    // The cancel was the last action, so the pop removed just that one and left the control that
    // opens the app.
    panel->setPanel(record);
    EXPECT_EQ(titles(visibleButtons(footer())), (std::vector<QString>{QStringLiteral("뒤로"), QStringLiteral("복사"),
                                                                      QStringLiteral("다음")}));
}

// Focus, hover and text selection live in the widgets themselves. They outlast a new record only
// if the panel updates its widgets in place, so the test compares pointers as well as states.
TEST_F(WizardPanel, RebuildsKeepFocusHoverSelectionAndWidgets)
{
    make(verifyStep());
    showPanel();
    ReceiverAction* check = panel->guideContents()->choicesAndActions()->actions().front();
    auto* primary = static_cast<ReceiverAction*>(named("movra-wizard-primary"));
    check->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(check->hasFocus());
    // The enter event is sent by hand, so the hover does not depend on where the real pointer is.
    QEnterEvent enter(QPointF(5, 5), primary->mapToGlobal(QPointF(5, 5)), primary->mapToGlobal(QPointF(5, 5)));
    QApplication::sendEvent(primary, &enter);
    ASSERT_TRUE(primary->isHovered());
    // The last label of the summary is the value in its last row; the assertion below confirms
    // that before the selection relies on it.
    auto* value = panel->guideContents()->summary()->findChildren<QLabel*>().back();
    ASSERT_EQ(value->text(), QStringLiteral("디자인"));
    value->setSelection(0, 2);
    ASSERT_TRUE(value->hasSelectedText());

    // Each round changes the status and the title of the check, as a wizard that keeps polling
    // would. The rest of the record stays equal, so its widgets have no reason to change.
    for (int second = 0; second < 3; ++second) {
        Panel next = verifyStep();
        next.status = "확인 중 " + std::to_string(second);
        next.actions[3].title = "다시 확인 " + std::to_string(second);
        panel->setPanel(next);
        QApplication::processEvents();
    }
    EXPECT_EQ(panel->guideContents()->choicesAndActions()->actions().front(), check);
    EXPECT_TRUE(check->hasFocus());
    EXPECT_TRUE(check->keyboardFocused());
    EXPECT_EQ(check->text(), QStringLiteral("다시 확인 2"));
    EXPECT_EQ(named("movra-wizard-primary"), primary);
    EXPECT_TRUE(primary->isHovered());
    EXPECT_TRUE(value->hasSelectedText());
    EXPECT_EQ(panel->guideContents()->status()->text(), QStringLiteral("확인 중 2"));
    check->click();
    // The action is tested after the rebuilds, because a kept button must still be bound to the
    // current record's control.
    EXPECT_EQ(sent.back(), Action::check());
}

// Widgets are matched by identifier and then by their place among controls with the same
// identifier. The two host controls therefore trade text and action when they are swapped, while
// the buttons stay where they are.
TEST_F(WizardPanel, ControlsSharingAnIdentifierKeepTheirPlacesAndSendTheirOwnAction)
{
    make(verifyStep());
    showPanel();
    auto before = visibleButtons(footer());
    ASSERT_EQ(before[1]->text(), QStringLiteral("Codex 채팅"));
    ASSERT_EQ(before[3]->text(), QStringLiteral("Claude 채팅"));

    Panel swapped = verifyStep();
    std::swap(swapped.actions[0], swapped.actions[2]);
    panel->setPanel(swapped);
    settle();
    auto after = visibleButtons(footer());
    EXPECT_EQ(after[1], before[1]);
    EXPECT_EQ(after[3], before[3]);
    EXPECT_EQ(after[1]->text(), QStringLiteral("Claude 채팅"));
    after[1]->click();
    after[3]->click();
    // The first button now sends Claude's action and the second Codex's, so the binding moved
    // along with the titles.
    EXPECT_EQ(sent, (std::vector<Action>{Action::hostConnections(Host::claude), Action::hostConnections(Host::codex)}));

    // Dropping one of the two leaves the first widget, sending the remaining control's action.
    Panel one = verifyStep();
    // Removes the Codex control. The Claude control is now the first with its identifier and takes
    // over the first host widget, before[1]. That widget stands at index 2, after the copy button,
    // because the footer follows the record's order.
    one.actions.erase(one.actions.begin());
    panel->setPanel(one);
    settle();
    auto remaining = visibleButtons(footer());
    ASSERT_EQ(titles(remaining), (std::vector<QString>{QStringLiteral("뒤로"), QStringLiteral("문구 복사"), QStringLiteral("Claude 채팅"),
                                                       QStringLiteral("다시 복사"), QStringLiteral("완료")}));
    EXPECT_EQ(remaining[2], before[1]);
    sent.clear();
    remaining[2]->click();
    EXPECT_EQ(sent, std::vector<Action>{Action::hostConnections(Host::claude)});
}

// The page index belongs to the panel, not to the record, so each new record has to be checked
// against it: kept if it still exists, lowered if it is past the end, and set to zero when the
// step changes.
TEST_F(WizardPanel, ConnectedChatPagesSurviveRebuildsAreClampedAndResetByAStepChange)
{
    Panel record = verifyStep();
    record.connections = {twoRoles(), noRoles()};
    record.connectionStatus = "2개 채팅 연결됨";
    make(record);
    showPanel();
    setBodyLimit(200);
    ASSERT_TRUE(panel->showsOverflow());
    ASSERT_EQ(panel->shownOverflow(), Layout::Overflow::connectedPages);
    auto* navigation = panel->connectionNavigation();
    // Two pages for the chat with two roles and one for the chat without any.
    EXPECT_EQ(navigation->count(), 3);
    navigation->nextButton()->click();
    navigation->nextButton()->click();
    // The index counts from zero while the counter counts from one, so index 2 reads as "3 / 3".
    EXPECT_EQ(panel->viewState().connectionPage, 2);

    panel->setPanel(record);
    EXPECT_EQ(panel->viewState().connectionPage, 2);
    EXPECT_EQ(navigation->counter()->text(), QStringLiteral("3 / 3"));

    // The chat without roles goes: the page falls back to the new last one.
    record.connections.pop_back();
    panel->setPanel(record);
    // Two pages are left, so index 2 is lowered to 1, the last one, and not to the start.
    EXPECT_EQ(panel->viewState().connectionPage, 1);
    EXPECT_EQ(navigation->counter()->text(), QStringLiteral("2 / 2"));

    record.step = Step::chat;
    panel->setPanel(record);
    EXPECT_EQ(panel->viewState().connectionPage, 0);
}

// The reading guide is view state like the page: it lasts through a rebuild of the same step and
// is dropped when the step changes.
TEST_F(WizardPanel, ReadingGuideOpensFromTheChatPagesAndClosesOnBackOrStepChange)
{
    Panel record = verifyStep();
    record.connections = {twoRoles()};
    record.connectionStatus = "1개 채팅 연결됨";
    make(record);
    showPanel();
    setBodyLimit(200);
    ASSERT_EQ(panel->shownOverflow(), Layout::Overflow::connectedPages);
    static_cast<QAbstractButton*>(named("movra-wizard-read-guide"))->click();
    EXPECT_EQ(panel->shownOverflow(), Layout::Overflow::readingGuide);
    // The guide joins the explanation, the connection status and each summary row with blank
    // lines, which lets all of the text be read though the body has no room for it.
    EXPECT_EQ(panel->readingGuide()->text(), QStringLiteral("연결한 채팅을 확인합니다.\n\n1개 채팅 연결됨\n\nAI: Codex\n\n채널: 디자인"));
    EXPECT_FALSE(panel->readingGuide()->backButton()->isHidden());
    // A rebuild of the same step keeps it open.
    panel->setPanel(record);
    EXPECT_TRUE(panel->viewState().readingGuide);
    panel->readingGuide()->backButton()->click();
    EXPECT_EQ(panel->shownOverflow(), Layout::Overflow::connectedPages);

    static_cast<QAbstractButton*>(named("movra-wizard-read-guide"))->click();
    record.step = Step::chat;
    panel->setPanel(record);
    // The guide was reopened just before this, so it is the step change that closes it and not the
    // back button.
    EXPECT_FALSE(panel->viewState().readingGuide);
    EXPECT_EQ(panel->shownOverflow(), Layout::Overflow::connectedPages);
}

// With no chats to show, the overflow switches between two sides, the guide's text and the
// controls. Only one is visible at a time, and the switch row stays in place for both.
TEST_F(WizardPanel, FallbackPagesShowTheGuideOrTheControlsWithTheCommandAndKeepTheChoiceAcrossSteps)
{
    make(chatStep());
    showPanel();
    setBodyLimit(150);
    ASSERT_EQ(panel->shownOverflow(), Layout::Overflow::fallbackPages);
    // The natural contents are out of sight in the overflow, either by the card itself or by the
    // widget around it, so the command can't appear twice.
    EXPECT_TRUE(panel->guideContents()->commandCard()->isHidden() || !panel->guideContents()->isVisibleTo(panel.get()));
    EXPECT_FALSE(panel->fallbackGuide()->isHidden());
    EXPECT_TRUE(panel->fallbackChoicesAndActions()->isHidden());
    QString guide = panel->fallbackGuide()->text();
    EXPECT_TRUE(guide.contains(QStringLiteral("AI: Codex")));
    // The command is left out of the text because it is offered with the controls, where it can be
    // copied.
    EXPECT_FALSE(guide.contains(QStringLiteral("codex mcp add movra")));
    // The guide's pages turn with the navigation in the switch row; none stands under the text.
    EXPECT_FALSE(panel->fallbackGuide()->navigation()->isVisibleTo(panel.get()));
    // The next button has something to do only if the limit of 150 splits the guide into several
    // pages, so this is made sure of first.
    ASSERT_GT(panel->fallbackGuide()->pages().size(), 1u);
    ASSERT_TRUE(panel->fallbackNavigation()->isVisibleTo(panel.get()));
    panel->fallbackNavigation()->nextButton()->click();
    EXPECT_EQ(panel->fallbackGuide()->page(), 1);

    static_cast<QAbstractButton*>(named("movra-wizard-fallback-actions"))->click();
    EXPECT_TRUE(panel->fallbackGuide()->isHidden());
    EXPECT_FALSE(panel->fallbackChoicesAndActions()->isHidden());
    // The command waits with the controls: its copy button stays within reach.
    auto* command = panel->fallbackChoicesAndActions()->commandCard();
    ASSERT_TRUE(command->isVisibleTo(panel.get()));
    EXPECT_EQ(command->text()->text(), QStringLiteral("codex mcp add movra"));
    Panel mcp = chatStep();
    mcp.step = Step::mcp;
    panel->setPanel(mcp);
    // Unlike the page and the reading guide, the chosen side survives a change of step, so a
    // person working with the controls is not sent back to the text each time.
    EXPECT_TRUE(panel->viewState().showFallbackActions);
    EXPECT_FALSE(panel->fallbackChoicesAndActions()->isHidden());
    panel->fallbackChoicesAndActions()->actions().front()->click();
    EXPECT_EQ(sent, std::vector<Action>{Action::refresh()});
    panel->fallbackChoicesAndActions()->commandCard()->copyButton()->click();
    EXPECT_EQ(sent.back(), Action::copyMCP());
    static_cast<QAbstractButton*>(named("movra-wizard-fallback-guide"))->click();
    EXPECT_FALSE(panel->fallbackGuide()->isHidden());
}

// When chats are connected, the overflow opens on their pages, so the body's controls need a way
// in from there. The same switch that shows the guide in other records leads back to the chat
// pages here.
TEST_F(WizardPanel, TheChatPagesLeadToTheStepsControlsAndBack)
{
    Panel record = verifyStep();
    record.connections = {twoRoles()};
    make(record);
    showPanel();
    setBodyLimit(150);
    ASSERT_EQ(panel->shownOverflow(), Layout::Overflow::connectedPages);
    auto* toControls = named("movra-wizard-connected-actions");
    ASSERT_TRUE(toControls->isVisibleTo(panel.get()));
    static_cast<QAbstractButton*>(toControls)->click();
    ASSERT_EQ(panel->shownOverflow(), Layout::Overflow::fallbackPages);
    ASSERT_FALSE(panel->fallbackChoicesAndActions()->isHidden());
    auto* check = panel->fallbackChoicesAndActions()->actions().front();
    ASSERT_TRUE(check->isVisibleTo(panel.get()));
    check->click();
    // The check is the only one of the four actions left to the body at this step, so it is the
    // front one in the paged controls.
    EXPECT_EQ(sent, std::vector<Action>{Action::check()});
    static_cast<QAbstractButton*>(named("movra-wizard-fallback-guide"))->click();
    EXPECT_EQ(panel->shownOverflow(), Layout::Overflow::connectedPages);

    // A step with nothing to press in the body offers no such way.
    record.actions.pop_back();
    record.summaryRows.clear();
    panel->setPanel(record);
    // Popping the last action removed the check. The record has no choices and no command either,
    // so the controls side would be empty and the way to it is hidden.
    EXPECT_FALSE(named("movra-wizard-connected-actions")->isVisibleTo(panel.get()));
}

// A profile needs 120 points of the limit besides its own height. With a profile of 300, a limit
// of 420 still shows the card and 419 replaces it with paged text.
TEST_F(WizardPanel, ATallProfileGivesWayToItsPagedFormAtItsExactLimit)
{
    Panel record = verifyStep();
    record.connections = {twoRoles()};
    make(record);
    showPanel();
    setBodyLimit(150);
    ASSERT_EQ(panel->shownOverflow(), Layout::Overflow::connectedPages);
    double profile = panel->viewState().profileHeight;
    ASSERT_GT(profile, 0);

    // Stay in the overflow layout while moving the limit around the profile's.
    ASSERT_GT(panel->viewState().naturalBodyHeight, profile + 122);
    setBodyLimit(profile + 120);
    ASSERT_TRUE(panel->showsOverflow());
    EXPECT_FALSE(panel->showsProfileFallback());
    EXPECT_FALSE(panel->pageProfile()->isHidden());
    setBodyLimit(profile + 119);
    EXPECT_TRUE(panel->showsProfileFallback());
    EXPECT_TRUE(panel->pageProfile()->isHidden());
    // The expected text comes from the same layout function the panel is built on, so this checks
    // which page is shown rather than the wording.
    EXPECT_EQ(panel->profileFallbackText()->text(),
              QString::fromStdString(Layout::profileFallbackText(Layout::connectionPages(record.connections)[0])));

    // The first role takes requests: its invocation is offered, unselected.
    auto* select = static_cast<QAbstractButton*>(named("movra-wizard-profile-fallback-select"));
    ASSERT_FALSE(select->isHidden());
    select->click();
    // The invocation is computed from a freshly built chat; actions compare by value, so it equals
    // the one the panel derived from its own copy.
    auto invocation = twoRoles().invocation(twoRoles().responsibilities[0]);
    ASSERT_TRUE(invocation);
    EXPECT_EQ(sent, std::vector<Action>{Action::selectInvocation(*invocation)});
    // The second role takes no requests: its paged form offers no button.
    panel->connectionNavigation()->nextButton()->click();
    // The limit is set again because the second role's card has its own height, and the limit has
    // to be low enough for that card as well.
    setBodyLimit(150);
    ASSERT_TRUE(panel->showsProfileFallback());
    // The same button widget serves both pages, so hiding it shows that it follows the role on the
    // current page.
    EXPECT_TRUE(select->isHidden());
    EXPECT_TRUE(panel->profileFallbackText()->text().contains(QStringLiteral("공지 · 배포 알림")));
}

// Equal x with a growing y means stacked, equal y with a growing x means side by side. The
// comparison needs settled geometry, which is why the second record is followed by settle.
TEST_F(WizardPanel, ChoicesStackAtTheAiStepAndSitSideBySideElsewhere)
{
    Panel record{.step = Step::ai, .title = "AI를 고르세요", .explanation = "고르세요", .status = ""};
    record.choices = {Control{Action::codex(), "Codex", true, "준비됨", true}, Control{Action::claude(), "Claude Code", false}};
    make(record);
    showPanel();
    auto choices = panel->guideContents()->choicesAndActions()->choices();
    ASSERT_EQ(choices.size(), 2u);
    EXPECT_EQ(choices[0]->x(), choices[1]->x());
    EXPECT_GT(choices[1]->y(), choices[0]->y());
    EXPECT_GE(choices[1]->height(), 60);
    EXPECT_EQ(ReceiverKitText::accessibleValue(choices[0]), QStringLiteral("선택됨"));
    EXPECT_EQ(ReceiverKitText::accessibleValue(choices[1]), QStringLiteral("선택 안 됨"));
    EXPECT_FALSE(choices[1]->isEnabled());
    choices[0]->click();
    // The second choice is disabled, so this press sends nothing and only Codex's action is in the
    // list.
    choices[1]->click();
    EXPECT_EQ(sent, std::vector<Action>{Action::codex()});
    // A press does not mark the choice; the next record does.
    EXPECT_EQ(ReceiverKitText::accessibleValue(choices[0]), QStringLiteral("선택됨"));

    record.step = Step::mcp;
    record.choices = {Control{Action::mcpMissing(), "처음 연결"}, Control{Action::mcpExisting(), "이미 연결됨"}};
    panel->setPanel(record);
    settle();
    // The list is fetched again because the new record brings other choices, and the widgets held
    // from before need not be the ones in use.
    choices = panel->guideContents()->choicesAndActions()->choices();
    EXPECT_EQ(choices[0]->y(), choices[1]->y());
    EXPECT_GT(choices[1]->x(), choices[0]->x());
    // A one-line choice takes the 44-point minimum or its text with the row's padding, whichever is taller.
    EXPECT_GE(choices[0]->height(), 44);
    EXPECT_LT(choices[0]->height(), 60);
    // The height must equal what the row asks for at its actual width, so the layout neither
    // stretches nor squeezes it.
    EXPECT_EQ(choices[0]->height(), choices[0]->heightForWidth(choices[0]->width()));
}

// The primary control is not counted as a body action, since it stands in the footer. The sections
// are hidden rather than left empty, so they take no room.
TEST_F(WizardPanel, AStepWithoutChoicesOrBodyActionsDrawsNoSuchSection)
{
    Panel record{.step = Step::chat, .title = "제목", .explanation = "설명", .status = ""};
    record.primary = Control{Action::copyPrompt(), "문구 복사"};
    make(record);
    showPanel();
    EXPECT_TRUE(panel->guideContents()->choicesAndActions()->isHidden());
    EXPECT_TRUE(panel->guideContents()->commandCard()->isHidden());
    EXPECT_TRUE(panel->guideContents()->summary()->isHidden());
}

// The record's status is empty, so the line falls back to the explanation, with the connection
// status appended after a space.
TEST_F(WizardPanel, StatusLineCarriesTheConnectionStatusAndNamesItsMarker)
{
    Panel record = chatStep();
    record.connectionStatus = "2개 채팅 연결됨";
    make(record);
    showPanel();
    EXPECT_EQ(panel->guideContents()->status()->text(), QString::fromStdString(record.explanation + " 2개 채팅 연결됨"));
    EXPECT_TRUE(KitBoundsMarker::frames(panel.get()).count(QStringLiteral("movra-wizard-critical-status-bounds")));
    record.notice = "채팅창에 붙여넣고 다음을 눌러주세요.";
    panel->setPanel(record);
    // A notice takes the place of the explanation, while the connection status stays at the end.
    EXPECT_EQ(panel->guideContents()->status()->text(), QString::fromStdString(*record.notice + " 2개 채팅 연결됨"));
    auto frames = KitBoundsMarker::frames(panel.get());
    EXPECT_TRUE(frames.count(QStringLiteral("movra-wizard-critical-notice-bounds")));
    // The marker is renamed and not added, so exactly one of the two names tells which kind of
    // text is shown.
    EXPECT_FALSE(frames.count(QStringLiteral("movra-wizard-critical-status-bounds")));
}

// The first label has no spaces to break at and is wider than its 70 points, so it has to wrap
// within the word instead of being cut.
TEST_F(WizardPanel, SummaryLabelsWiderThanTheirColumnWrapWhole)
{
    Panel record = chatStep();
    record.summaryRows = {{"마켓플레이스설치위치", "movra-official"}, {"AI", "Codex"}};
    record.summaryLabelWidth = 70;
    make(record);
    showPanel();
    for (const auto& [label, value] : panel->guideContents()->summaryRows()) {
        SCOPED_TRACE(label->text().toStdString());
        EXPECT_EQ(label->width(), 70);
        // Lays the text out again with the font the label chose for this width. Joining the lines
        // and comparing them with the label shows that nothing was dropped or replaced by an
        // ellipsis.
        KitTextMeasure::Layout layout(label->text(), label->fittedFont(70), 70);
        QString drawn;
        for (const QString& line : layout.lineTexts()) drawn += line;
        EXPECT_EQ(drawn, label->text()) << "every character is drawn";
        EXPECT_LE(layout.naturalWidth(), 70.0);
        // The layout's height can be fractional while the widget's is whole, so it is rounded down
        // before the comparison.
        EXPECT_GE(label->height(), static_cast<int>(std::floor(layout.height())));
    }
    // Makes sure that the first label really wraps; if it fitted on one line, the loop above would
    // pass without testing anything.
    EXPECT_GT(panel->guideContents()->summaryRows().front().first->shownLines(70), 1);
}

// Shows the full profile cards in the natural layout, which the tall default screen allows. Each
// role has a selector, hidden when the role takes no requests.
TEST_F(WizardPanel, ProfileCardsOfferInvocationsAndShowTheSelectionFromTheRecord)
{
    Panel record = verifyStep();
    record.connections = {twoRoles(), noRoles()};
    make(record);
    showPanel();
    ASSERT_FALSE(panel->showsOverflow());
    ASSERT_EQ(panel->naturalProfiles().size(), 2u);
    auto selectors = panel->naturalProfiles()[0]->selectors();
    ASSERT_EQ(selectors.size(), 2u);
    EXPECT_FALSE(selectors[0]->isHidden());
    EXPECT_TRUE(selectors[1]->isHidden());
    EXPECT_FALSE(selectors[0]->selected());
    selectors[0]->click();
    auto invocation = *twoRoles().invocation(twoRoles().responsibilities[0]);
    EXPECT_EQ(sent, std::vector<Action>{Action::selectInvocation(invocation)});
    // The press has only sent an action. The card stays unselected until a record names the
    // invocation.
    EXPECT_FALSE(selectors[0]->selected());

    record.selectedInvocation = invocation;
    panel->setPanel(record);
    // The same selector widget must carry the new state, so a selection does not cost a person the
    // focus on it.
    EXPECT_EQ(panel->naturalProfiles()[0]->selectors()[0], selectors[0]);
    EXPECT_TRUE(selectors[0]->selected());
    EXPECT_EQ(selectors[0]->accessibleName(), QStringLiteral("공유할 호출 안내로 선택됨"));
    EXPECT_EQ(ReceiverKitText::accessibleValue(selectors[0]), QStringLiteral("선택됨"));
    auto labels = panel->naturalProfiles()[1]->findChildren<QLabel*>();
    // Looks through the card's labels for an exact text and skips hidden ones, since a hidden
    // label may still hold text.
    auto shows = [&](const char* text) {
        return std::any_of(labels.begin(), labels.end(),
                           [&](QLabel* l) { return l->text() == QString::fromUtf8(text) && !l->isHidden(); });
    };
    EXPECT_TRUE(shows("역할 확인 필요"));
    EXPECT_TRUE(shows("공개 이름 확인 필요"));
    EXPECT_TRUE(shows("채널과 역할 확인이 필요합니다."));
    EXPECT_TRUE(shows("연결 확인 필요"));
}

// The header title is a tool button with a menu when quick help is on and a plain label otherwise.
TEST_F(WizardPanel, HeaderLabelsTheStepAndOffersHelpWhenAsked)
{
    Panel record = chatStep();
    record.quickHelp = true;
    make(record);
    showPanel();
    // The pointer is kept through the later records, so the checks below also show that the label
    // is updated in place.
    auto* label = panel->findChild<ReceiverFittedText*>(QStringLiteral("movra-wizard-step-label"));
    EXPECT_EQ(label->text(), QStringLiteral("4 / 5 · 현재 채팅·채널 연결"));
    // The button and the label share one object name, so the type given to findChild decides which
    // of them is found.
    auto* help = panel->findChild<QToolButton*>(QStringLiteral("movra-wizard-header-title"));
    ASSERT_NE(help, nullptr);
    auto items = help->menu()->actions();
    ASSERT_EQ(items.size(), 3);
    // Triggering the menu's actions directly sends them without opening the menu, which would wait
    // for input.
    for (auto* item : items) item->trigger();
    EXPECT_EQ(sent, (std::vector<Action>{Action::helpStart(), Action::anotherChat(), Action::shareHelp()}));

    record.quickHelp = false;
    record.troubleshooting = true;
    panel->setPanel(record);
    EXPECT_EQ(label->text(), QStringLiteral("문제 해결"));
    EXPECT_NE(panel->findChild<QLabel*>(QStringLiteral("movra-wizard-header-title")), nullptr);
    EXPECT_TRUE(help->isHidden());

    record.showsStepProgress = false;
    panel->setPanel(record);
    EXPECT_TRUE(label->isHidden());
}

// Here the window sets the panel's height, in place of the fixture's settle. Both screen callbacks
// report the same 1000 points, so the panel's limit and the window agree.
TEST_F(WizardPanel, TheHostingWindowTakesTheCardsHeight)
{
    auto* hosted = new ReceiverWizardPanel(chatStep(), false, [](const Action&) {}, nullptr,
                                           [] { return std::optional<double>(1000); });
    KitCardWindow window(hosted, QSize(560, 400), [] { return std::optional<QSize>(QSize(1440, 1000)); });
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, TestSupport::scaledMs(std::chrono::seconds(5))));
    for (int i = 0; i < 10; ++i) QApplication::processEvents();
    // The window starts at 400 points, so a match with the height the card asks for at this width
    // shows that the window followed it.
    EXPECT_EQ(window.height(), hosted->heightForWidth(560));
    EXPECT_EQ(hosted->viewState().chromeHeight, std::ceil(hosted->height() - hosted->body()->height()));
}

} // namespace

namespace {

// The panel is rendered onto black, so any transparency mixes black into the colour. The plain
// form must match the raised colour exactly and the translucent one must differ from it.
TEST_F(WizardPanel, ReducedTransparencyDrawsThePlainRaisedColour)
{
    make(chatStep());
    showPanel();
    auto sample = [&] {
        QImage image(panel->size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::black);
        panel->render(&image);
        // Inside the card's left padding, clear of every part and of the rounded corners.
        return image.pixelColor(10, panel->height() / 2);
    };
    QColor raised = ReceiverDesign::color("raised");
    QColor translucent = sample();
    panel->setReduceTransparency(true);
    QColor plain = sample();
    EXPECT_EQ(plain.rgb(), raised.rgb());
    EXPECT_NE(translucent.rgb(), raised.rgb());
}

} // namespace

namespace {

// The callback replaces the record while the pressed button is still handling its click. The
// button is no longer wanted afterwards, so it must outlive its own handler and be deleted later.
TEST_F(WizardPanel, APressThatRebuildsThePanelWithoutItsButtonIsSafe)
{
    Panel record = verifyStep();
    Panel without = record;
    // The later index goes first. Erasing the front would move the check from index 3 to 2, and
    // begin() + 3 would no longer point at it. The copy control and Claude's host control remain.
    without.actions.erase(without.actions.begin() + 3);
    without.actions.erase(without.actions.begin());
    // Built here and not with make, because the callback has to call setPanel as well as record
    // the action.
    panel = std::make_unique<ReceiverWizardPanel>(
        record, false,
        [&](const Action& action) {
            sent.push_back(action);
            // The wizard's action may publish a new record at once.
            panel->setPanel(without);
        },
        nullptr, [] { return std::optional<double>(2000); });
    showPanel();
    // A QPointer turns null when its widget is destroyed, which makes it possible to ask later
    // whether the button is gone without touching freed memory.
    QPointer<ReceiverAction> check = panel->guideContents()->choicesAndActions()->actions().front();
    QPointer<ReceiverAction> codex = visibleButtons(footer())[1];
    ASSERT_EQ(codex->text(), QStringLiteral("Codex 채팅"));
    QTest::mouseClick(check, Qt::LeftButton);
    QApplication::processEvents();
    // processEvents does not deliver deferred deletions when no event loop is running, so they are
    // sent explicitly; without this the check button would still exist below.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(check.isNull());
    EXPECT_TRUE(panel->guideContents()->choicesAndActions()->actions().empty());
    // The first host button now stands for the one host control left.
    ASSERT_FALSE(codex.isNull());
    QTest::mouseClick(codex, Qt::LeftButton);
    // The button that first stood for Codex now sends Claude's action, so the kept widget was
    // bound anew.
    EXPECT_EQ(sent, (std::vector<Action>{Action::check(), Action::hostConnections(Host::claude)}));
}

} // namespace

namespace {

// What a person must be able to press on a screen: footer parts by their markers,
// body controls by their names.
std::set<QString> controlsOf(const Panel& record)
{
    std::set<QString> names;
    auto footer = Layout::footer(record);
    // Uses the same split into footer and body as the layout code, so the expected names follow a
    // change of the placement rules without an edit here.
    if (footer.cancel) {
        names.insert(QStringLiteral("movra-wizard-cancel-bounds"));
        return names;
    }
    names.insert(QStringLiteral("movra-wizard-back-bounds"));
    for (const auto& control : footer.actions) {
        // Controls that share an identifier give one name in the set, so the two host controls
        // count as found once either of them is seen.
        names.insert(QStringLiteral("movra-wizard-footer-") + ReceiverKitText::utf8(control.id()) + QStringLiteral("-bounds"));
    }
    if (footer.recopy) names.insert(QStringLiteral("movra-wizard-recopy-bounds"));
    if (footer.primary) names.insert(QStringLiteral("movra-wizard-primary-bounds"));
    for (const auto& control : Layout::bodyActions(record)) {
        names.insert(QStringLiteral("movra-wizard-") + ReceiverKitText::utf8(control.id()));
    }
    for (const auto& control : record.choices) {
        names.insert(QStringLiteral("movra-wizard-choice-") + ReceiverKitText::utf8(control.id()));
    }
    if (record.command) names.insert(QStringLiteral("movra-command-card-bounds"));
    return names;
}

// Every control of `names` shown now, each checked to lie inside the window.
std::set<QString> reachable(const KitCardWindow& window, const std::set<QString>& names)
{
    std::set<QString> seen;
    const QRect inside = window.rect();
    // The first pass finds parts known by a bounds marker and the second finds widgets known by
    // their object name, since the expected names mix both kinds.
    for (const auto& [name, frame] : KitBoundsMarker::frames(&window)) {
        if (!names.count(name)) continue;
        EXPECT_TRUE(inside.contains(frame)) << name.toStdString() << " lies outside the window: "
                                            << frame.y() << "+" << frame.height() << " of " << inside.height();
        // Added even when the frame lies outside, so a misplaced control is reported once for its
        // position and not again as never shown.
        seen.insert(name);
    }
    for (const QWidget* widget : window.findChildren<QWidget*>()) {
        if (!names.count(widget->objectName()) || !widget->isVisibleTo(&window)) continue;
        QRect frame(widget->mapTo(&window, QPoint(0, 0)), widget->size());
        EXPECT_TRUE(inside.contains(frame)) << widget->objectName().toStdString() << " lies outside the window: "
                                            << frame.y() << "+" << frame.height() << " of " << inside.height();
        seen.insert(widget->objectName());
    }
    return seen;
}

} // namespace

// On the shortest screen the layout allows (the body at its smallest limit) every
// control of every step stays on screen: in the natural layout, or behind the
// paged layout's "선택 및 연결 행동", a page at a time.
TEST_F(WizardPanel, EveryControlOfEveryStepIsReachableOnTheShortestScreen)
{
    for (const auto& record : WizardStepRecords::all()) {
        SCOPED_TRACE(record.name);
        // The panel and the window read the same height through their callbacks. Sharing it by
        // pointer lets the loop below change the screen for both at once.
        auto height = std::make_shared<double>(2000);
        auto* shown = new ReceiverWizardPanel(record.panel, false, [](const Action&) {}, nullptr,
                                              [height] { return std::optional<double>(*height); });
        KitCardWindow window(shown, QSize(560, 400), [height] {
            return std::optional<QSize>(QSize(1440, static_cast<int>(*height)));
        });
        window.show();
        auto settleWindow = [&] {
            for (int i = 0; i < 6; ++i) QApplication::processEvents();
        };
        settleWindow();
        // The chrome is measured with the card; the screen follows it until it settles.
        for (int round = 0; round < 3; ++round) {
            *height = shown->viewState().chromeHeight + Layout::minimumBodyLimit + Layout::screenMargin;
            // A lower limit can change the layout and with it the chrome, so the height is
            // computed again after each pass. With a chrome of 150, a minimum of 100 and a margin
            // of 32, the screen would be 282.
            shown->relayout();
            settleWindow();
        }
        // Confirms that the feedback has settled at the smallest limit; otherwise the record would
        // be tested on a taller screen than intended.
        ASSERT_DOUBLE_EQ(shown->bodyLimit(), Layout::minimumBodyLimit);

        const std::set<QString> names = controlsOf(record.panel);
        // This first look collects the footer and whatever the body shows before any switch is
        // pressed.
        std::set<QString> seen = reachable(window, names);
        auto* showActions = window.findChild<QAbstractButton*>(QStringLiteral("movra-wizard-fallback-actions"));
        // A record that fits even at this limit has no switch to press, and must show all its
        // controls in the first look.
        if (shown->showsOverflow() && showActions && showActions->isVisibleTo(&window)) {
            showActions->click();
            settleWindow();
            auto* pages = shown->fallbackNavigation();
            // Goes on until there is no navigation or its next button is disabled, which marks the
            // last page. The bound of 8 keeps a faulty navigation from looping without end.
            for (int page = 0; page < 8; ++page) {
                auto more = reachable(window, names);
                seen.insert(more.begin(), more.end());
                if (!pages->isVisibleTo(&window) || !pages->nextButton()->isEnabled()) break;
                pages->nextButton()->click();
                settleWindow();
            }
        }
        // Checked after all pages have been visited, since a control needs to appear on only one
        // of them.
        for (const QString& name : names) EXPECT_TRUE(seen.count(name)) << name.toStdString() << " never shown";
    }
}

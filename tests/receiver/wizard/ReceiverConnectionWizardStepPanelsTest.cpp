/*
 * Feeds hand-built inputs to macPanel, aiPanel and verifyPanel and compares the returned Panel
 * with the exact Korean text, controls and flags the wizard should show. The table tests run a row
 * at a time under SCOPED_TRACE, so a failure names the situation. The expected verify prompts come
 * from verificationPrompt and reconnectPrompt, called with the same sample endpoint the inputs
 * carry, so a change of prompt wording does not break these tests. Sentences written out here, by
 * contrast, have to be edited together with the panel code.
 */
#include "receiver/wizard/ReceiverConnectionWizardPrompts.h"
#include "receiver/wizard/ReceiverConnectionWizardStepPanels.h"
#include "receiver/wizard/ReceiverWizardSettings.h"
#include "receiver/wizard/WizardTestSamples.h"

#include <gtest/gtest.h>

using namespace ReceiverConnectionWizard;

namespace {

using WizardTestSamples::endpoint;
// Ends the expected explanation of the ready, connected and not-yet-checked rows. The waiting and
// reconnect rows end with receivingBasis instead. The joining space belongs to the sentence in
// front of it, not to this constant.
const std::string closing = "방금 연결한 채팅의 수신과 자동 답장 준비는 해당 채팅에서 확인해 주세요.";

} // namespace

// Each row sets only the input fields that matter to it and leaves the others at their defaults,
// so a changed default in MacPanelInput can change what a row means.
TEST(MacPanel, StateDecidesTitleStatusAndPrimary)
{
    struct Case {
        const char* name;
        MacPanelInput input;
        std::string title;
        std::string status;
        Control primary;
        bool busy;
    };
    // The busy column is true exactly in the rows with waitingForConfirmation. Pending alters the
    // status only together with that flag: both set gives the keyring sentence,
    // waitingForConfirmation alone gives the confirming one, and pending alone leaves the status
    // empty. The start button stays disabled unless canStart is set, while the signed-out row
    // keeps its button enabled with canStart false because that button opens setup instead of
    // starting anything.
    const Case cases[] = {
        {"signed out, existing", {.state = "signedOut", .existing = true, .canStart = false}, "컴퓨터 연결 확인",
         "먼저 모브라 앱에서 로그인해 주세요.", {Action::openSetup(), "모브라 로그인 화면 열기", true}, false},
        {"prepared", {.state = "prepared", .waitingForConfirmation = true}, "모브라 연결 시작",
         "이 컴퓨터의 계정 연결 정보가 확인됐습니다.", {Action::next(), "다음", true}, true},
        {"needs repair", {.state = "needsRepair", .existing = true, .canStart = false}, "모브라 연결 복구", "",
         {Action::startMac(), "기존 연결 확인", false}, false},
        {"waiting for the keyring", {.state = "preparing", .pending = true, .canStart = true, .waitingForConfirmation = true},
         "모브라 연결 시작", "키링 응답을 기다리고 있습니다.", {Action::startMac(), "이 컴퓨터에서 모브라 연결 시작", true}, true},
        {"confirming", {.state = "preparing", .waitingForConfirmation = true}, "모브라 연결 시작",
         "이 컴퓨터의 연결을 확인하고 있습니다.", {Action::startMac(), "이 컴퓨터에서 모브라 연결 시작", false}, true},
        {"pending alone says nothing", {.state = "idle", .pending = true}, "모브라 연결 시작", "",
         {Action::startMac(), "이 컴퓨터에서 모브라 연결 시작", false}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Panel panel = macPanel(c.input);
        EXPECT_EQ(panel.step, Step::mac);
        EXPECT_EQ(panel.title, c.title);
        EXPECT_EQ(panel.status, c.status);
        EXPECT_EQ(panel.primary, c.primary);
        EXPECT_EQ(panel.busy, c.busy);
        // Step progress is compared with the busy column as well, so the two flags must move
        // together on this panel.
        EXPECT_EQ(panel.showsStepProgress, c.busy);
        // Back stays disabled in every row, signed-out and repair included, and without canCancel
        // no secondary control appears.
        EXPECT_FALSE(panel.backEnabled);
        EXPECT_TRUE(panel.actions.empty());
    }
}

TEST(MacPanel, CarriesExplanationErrorAndCancel)
{
    // canCancel adds a cancel control even though waitingForConfirmation is not set. The error
    // text arrives as the notice and leaves the explanation as it was given.
    const Panel panel = macPanel({.state = "preparing", .canCancel = true, .explanation = "설명", .error = "오류"});
    EXPECT_EQ(panel.explanation, "설명");
    EXPECT_EQ(panel.notice, "오류");
    EXPECT_EQ(panel.actions, (std::vector<Control>{{Action::cancelMac(), "연결 준비 취소", true}}));
}

TEST(AIPanel, ChoicesAndNext)
{
    // Next opens only when a host is chosen, macReady is true and busy is false. For example,
    // claude with macReady and busy selects Claude but keeps next closed, and the same row without
    // busy opens it.
    struct Case { std::optional<Host> host; bool macReady; bool busy; bool codexSelected; bool claudeSelected; bool next; };
    const Case cases[] = {
        {std::nullopt, true, false, false, false, false},
        {Host::claude, true, true, false, true, false},
        {Host::claude, true, false, false, true, true},
        {Host::codex, false, false, true, false, false},
        {Host::codex, true, false, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.host.has_value() << c.macReady << c.busy);
        const Panel panel = aiPanel(c.host, "미연결", "연결됨", c.macReady, c.busy);
        // Both choices stay enabled in every row, so the user can still switch hosts while next is
        // closed. Only the selected flag follows the host, and with no host neither is selected.
        EXPECT_EQ(panel.choices,
                  (std::vector<Control>{{Action::codex(), "Codex", true, "미연결", c.codexSelected},
                                        {Action::claude(), "Claude Desktop Code", true, "연결됨", c.claudeSelected}}));
        EXPECT_EQ(panel.primary, (Control{Action::next(), "다음", c.next}));
        EXPECT_EQ(panel.title, "이용할 AI를 선택하세요");
        // The busy argument closes the next button but is not passed on to the panel's own busy
        // flag.
        EXPECT_FALSE(panel.busy);
        EXPECT_EQ(panel.notice, std::nullopt);
    }
}

TEST(VerifyPanel, ThreeCases)
{
    // Built without a host, yet expected both for the Codex row and for the unchecked Claude row,
    // so the verification text must not vary with the selected host.
    const auto verification = verificationPrompt(std::nullopt, endpoint);
    struct Case {
        const char* name;
        VerifyPanelInput input;
        std::string explanation;
        std::vector<std::string> actions;
        std::optional<std::string> content;
        Control primary;
        std::string summary;
    };
    // The summary has to match the prompt on offer: this one goes with verification, and the
    // reconnect one goes with the rows whose content is a reconnectPrompt.
    const std::string checkSummary = "현재 채팅의 수신·답장 준비 상태를 확인합니다.";
    const std::string reconnectSummary = "이 채팅을 같은 수신함으로 다시 연결합니다.";
    const std::string basis(receivingBasis);
    // An outcome counts only once checked is true: the unchecked row passes connected and still
    // reads as not confirmed. Claude rows that are ready or connected offer no prompt, whereas
    // connected Codex keeps it. Without a host there is no hostConnections control. The waiting
    // text is rowDetail, a space and the basis, so an empty detail leaves a leading space;
    // reconnect ignores rowDetail. An endpoint that could not be determined removes the content
    // but keeps the copy control.
    const Case cases[] = {
        {"ready for Claude Code",
         {.host = Host::claude, .outcome = VerifyOutcome::ready, .checked = true, .endpoint = endpoint, .aiReady = true},
         "Claude Code에 이 컴퓨터에서 실시간으로 메시지를 받을 수 있는 채팅이 연결돼 있습니다. " + closing,
         {"hostConnections"}, std::nullopt, {Action::finish(), "안내 마침", true}, checkSummary},
        {"connected for Claude Code",
         {.host = Host::claude, .outcome = VerifyOutcome::connected, .checked = true, .endpoint = endpoint},
         "방금 연결한 채팅이 이 컴퓨터에서 실시간으로 메시지를 받고 있습니다. " + closing, {"hostConnections"},
         std::nullopt, {Action::finish(), "안내 마침", true}, checkSummary},
        {"ready with no host", {.outcome = VerifyOutcome::ready, .checked = true, .endpoint = endpoint},
         "선택한 AI에 이 컴퓨터에서 실시간으로 메시지를 받을 수 있는 채팅이 연결돼 있습니다. " + closing, {}, std::nullopt,
         {Action::finish(), "안내 마침", true}, checkSummary},
        {"connected for Codex",
         {.host = Host::codex, .outcome = VerifyOutcome::connected, .checked = true, .endpoint = endpoint, .aiReady = true},
         "Codex에 메시지를 받을 수 있는 채팅이 연결돼 있습니다. " + closing, {"copyPrompt", "hostConnections"},
         verification, {Action::finish(), "안내 마침", true}, checkSummary},
        {"waiting with an empty detail",
         {.host = Host::codex, .outcome = VerifyOutcome::waiting, .checked = true, .endpoint = endpoint},
         " " + basis, {"copyReconnect", "hostConnections"}, reconnectPrompt(Host::codex, endpoint),
         {Action::check(), "다시 확인", true}, reconnectSummary},
        {"waiting with a detail",
         {.host = Host::claude, .outcome = VerifyOutcome::waiting, .checked = true, .rowDetail = "연결 대기", .endpoint = endpoint},
         "연결 대기 " + basis, {"copyReconnect", "hostConnections"}, reconnectPrompt(Host::claude, endpoint),
         {Action::check(), "다시 확인", true}, reconnectSummary},
        {"reconnect",
         {.host = Host::claude, .outcome = VerifyOutcome::reconnect, .checked = true, .rowDetail = "무시됨", .endpoint = endpoint},
         "방금 연결한 채팅의 이 컴퓨터 실시간 연결이 끊겼습니다. 다시 연결 문구를 복사해 그 채팅에 붙여 넣어 주세요. " + basis,
         {"copyReconnect", "hostConnections"}, reconnectPrompt(Host::claude, endpoint),
         {Action::check(), "다시 확인", true}, reconnectSummary},
        {"not checked while checking",
         {.host = Host::claude, .outcome = VerifyOutcome::connected, .endpoint = endpoint, .checking = true},
         "메시지를 받을 수 있는 연결을 아직 확인하지 못했습니다. " + closing, {"copyPrompt", "hostConnections"},
         verification, {Action::check(), "다시 확인", false}, checkSummary},
        {"unknown endpoint", {.host = Host::codex, .endpoint = "확인할 수 없음"},
         "메시지를 받을 수 있는 연결을 아직 확인하지 못했습니다. " + closing, {"copyPrompt", "hostConnections"},
         std::nullopt, {Action::check(), "다시 확인", true}, checkSummary},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Panel panel = verifyPanel(c.input);
        EXPECT_EQ(panel.step, Step::verify);
        EXPECT_EQ(panel.title, "연결 상태를 확인하세요");
        EXPECT_EQ(panel.explanation, c.explanation);
        std::vector<std::string> ids;
        // Only the ids are compared here; titles and enabled flags of the copy and list controls
        // are covered by the next test.
        for (const Control& control : panel.actions) ids.emplace_back(control.id());
        EXPECT_EQ(ids, c.actions);
        EXPECT_EQ(panel.content, c.content);
        EXPECT_EQ(panel.primary, c.primary);
        EXPECT_EQ(panel.promptSummary, c.summary);
        EXPECT_EQ(panel.busy, c.input.checking);
    }
}

TEST(VerifyPanel, CopyControlFollowsAIReadinessAndListOpensTheHost)
{
    // The outcome is left at its default with checked set, which must lead to the reconnect
    // controls. With aiReady false the copy control is disabled, but the chat list stays usable
    // because looking at it does not depend on readiness.
    const Panel panel = verifyPanel({.host = Host::claude, .checked = true, .endpoint = endpoint, .aiReady = false, .notice = "n"});
    // A fatal assertion, because the lines below index into the vector.
    ASSERT_EQ(panel.actions.size(), 2u);
    EXPECT_EQ(panel.actions[0], (Control{Action::copyReconnect(), "다시 연결 문구 복사", false}));
    EXPECT_EQ(panel.actions[1], (Control{Action::hostConnections(Host::claude), "연결된 채팅 보기", true}));
    EXPECT_EQ(panel.notice, "n");
}

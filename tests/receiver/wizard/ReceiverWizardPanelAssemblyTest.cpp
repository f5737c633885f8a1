/*
 * Feeds hand-built PanelInputs to assemblePanel and pins the texts, controls and flags of the
 * Panel that comes back. The on() helper supplies inputs in which everything is ready, and a test
 * then changes the few fields it is about, sometimes reassembling from the same inputs to show
 * what a single change does. One test calls dropPrimaryRepeats directly on a Panel, without
 * assembly. Texts are compared literally, so a wording change in the panels has to be repeated
 * here.
 */
#include "receiver/wizard/ReceiverConnectionWizardPrompts.h"
#include "receiver/wizard/ReceiverWizardPanelAssembly.h"
#include "receiver/wizard/ReceiverWizardSettings.h"
#include "receiver/wizard/WizardTestSamples.h"

#include <gtest/gtest.h>

using Json = nlohmann::json;
using namespace ReceiverConnectionWizard;

namespace {

using WizardTestSamples::endpoint;

// Ready flags start out true, so a test that needs a blocked control has to switch off the flag in
// question itself.
PanelInputs on(Step step, std::optional<Host> host = Host::claude)
{
    PanelInputs in;
    in.wizard.presented = true;
    in.wizard.step = step;
    in.wizard.host = host;
    in.endpoint = endpoint;
    in.environmentKnown = true;
    in.macReady = true;
    in.aiReady = true;
    // The two rows differ on purpose: Codex is not ready and Claude is, and the verify cases rely
    // on that to tell a ready row from a live connection.
    in.codexRow = {"미연결", false, "Codex 대기"};
    in.claudeRow = {"연결됨", true, "Claude 대기"};
    return in;
}

} // namespace

TEST(WizardPanelAssembly, MacStep)
{
    PanelInputs in = on(Step::mac, std::nullopt);
    in.macReady = false;
    Panel panel = assemblePanel(in);
    EXPECT_EQ(panel.title, "모브라 연결 시작");
    EXPECT_EQ(panel.status, "모브라 앱에서 로그인과 컴퓨터 연결을 먼저 확인해 주세요.");
    EXPECT_EQ(panel.primary, (Control{Action::openMac(), "이 컴퓨터에서 모브라 연결 시작", true}));
    EXPECT_FALSE(panel.backEnabled);
    EXPECT_FALSE(panel.showsStepProgress);
    EXPECT_FALSE(panel.quickHelp);

    // Flipping this one flag turns the primary from opening the app into moving on, and makes
    // quick help available.
    in.macReady = true;
    panel = assemblePanel(in);
    EXPECT_EQ(panel.status, "이 컴퓨터의 계정 연결 정보가 확인됐습니다.");
    EXPECT_EQ(panel.primary, (Control{Action::next(), "다음", true}));
    EXPECT_TRUE(panel.quickHelp);
}

TEST(WizardPanelAssembly, RefreshInFlightMakesEveryStepButTheAIChoiceBusy)
{
    for (Step step : allSteps) {
        // The preparation step takes its buttons and busy state from other inputs;
        // PreparationStepAndTroubleshooting covers it.
        if (step == Step::plugin) continue;
        SCOPED_TRACE(title(step));
        PanelInputs in = on(step);
        in.wizardChecking = true;
        in.wizardNotice = "알림";
        const Panel panel = assemblePanel(in);
        EXPECT_EQ(panel.busy, step != Step::ai);
        // The AI choice withholds the notice although the input carries one, just as it ignores
        // the running check.
        EXPECT_EQ(panel.notice, step == Step::ai ? std::nullopt : std::optional<std::string>("알림"));
        EXPECT_EQ(panel.step, step);
    }
}

TEST(WizardPanelAssembly, McpStepBeforeAndAfterTheCopy)
{
    PanelInputs in = on(Step::mcp);
    Panel panel = assemblePanel(in);
    EXPECT_EQ(panel.title, "Claude에서 모브라를 연결하세요");
    EXPECT_EQ(panel.explanation, "안내문구를 복사해 현재 Code 채팅에 붙여넣으세요. 처음 연결한다면 설정과 로그인을 안내하고, "
                                 "이미 연결돼 있다면 실제 연결과 계정을 확인합니다.");
    EXPECT_EQ(panel.content, mcpPrompt(endpoint));
    EXPECT_EQ(panel.primary, (Control{Action::copyMCPPrompt(), "안내문구 복사", true}));
    EXPECT_EQ(panel.recopy, std::nullopt);

    // The copied step equals the current one, so next becomes the primary and copying moves to the
    // recopy control.
    in.wizardCopiedStep = Step::mcp;
    // Readiness of the AI gates only the move onward: next is disabled below, while copying the
    // text again stays possible.
    in.aiReady = false;
    in.wizard.host = Host::codex;
    panel = assemblePanel(in);
    EXPECT_EQ(panel.title, "Codex에서 모브라를 연결하세요");
    EXPECT_TRUE(panel.explanation.starts_with("안내문구를 복사해 현재 Codex 채팅에 붙여넣으세요."));
    EXPECT_EQ(panel.primary, (Control{Action::next(), "다음", false}));
    EXPECT_EQ(panel.recopy, (Control{Action::copyMCPPrompt(), "문구 복사", true}));

    // Without a known environment there is no valid endpoint to put into the prompt, so the
    // content disappears and the recopy control stays visible but disabled.
    in.environmentKnown = false;
    in.endpoint = "확인할 수 없음";
    panel = assemblePanel(in);
    EXPECT_EQ(panel.content, std::nullopt);
    EXPECT_FALSE(panel.recopy->enabled);
}

TEST(WizardPanelAssembly, ChatStep)
{
    PanelInputs in = on(Step::chat, std::nullopt);
    // Here an AI that is not ready disables the first copy as well, although the prompt itself is
    // still shown.
    in.aiReady = false;
    Panel panel = assemblePanel(in);
    EXPECT_EQ(panel.title, "현재 채팅과 채널을 연결하세요");
    EXPECT_EQ(panel.explanation,
              "이 문구를 연결할 현재 AI 채팅에 붙여 넣으세요. 기존 다른 채팅·채널과 꺼둔 설정은 유지합니다.");
    EXPECT_EQ(panel.content, sessionPrompt(std::nullopt, endpoint));
    EXPECT_EQ(panel.promptSummary,
              "처음 정한 제목·세션 키·수신 주소는 유지하고, 구체적인 업무 설명을 500자 이내로 작성합니다.");
    EXPECT_EQ(panel.primary, (Control{Action::copyPrompt(), "문구 복사", false}));

    // With a host chosen, its name replaces the generic "AI" in the explanation.
    in.wizard.host = Host::codex;
    in.aiReady = true;
    in.wizardCopiedStep = Step::chat;
    panel = assemblePanel(in);
    EXPECT_TRUE(panel.explanation.starts_with("이 문구를 연결할 현재 Codex 채팅에"));
    EXPECT_EQ(panel.primary, (Control{Action::next(), "다음", true}));
    EXPECT_EQ(panel.recopy, (Control{Action::copyPrompt(), "문구 복사", true}));
}

TEST(WizardPanelAssembly, VerifyStepReadsTheLastLiveConnection)
{
    const std::int64_t since = 1'700'000'000'000;
    // Builds the status in the nesting the panel reads: hosts, then the host's name, then
    // lastConnection.
    const auto live = [](std::int64_t atMs, bool receiving) {
        return Json{{"hosts", {{"claude", {{"lastConnection", {{"atMs", atMs}, {"receiving", receiving}}}}}}}};
    };
    struct Case {
        const char* name;
        std::optional<Host> host;
        std::optional<Json> management;
        std::optional<std::int64_t> requested;
        std::optional<std::int64_t> observed;
        std::string primary;
        std::string explanationStart;
    };
    // A connection belongs to this attempt from 2000 ms before it began: since - 2000 counts,
    // since - 2001 does not. The older one still ends in the finishing button because the Claude
    // row is ready, but with another explanation. A chat of this attempt that is not receiving
    // overrides that ready row. The status is trusted only if it was observed no earlier than the
    // check was requested, so since - 1 against since keeps waiting, as does a missing request.
    const Case cases[] = {
        {"connected", Host::claude, live(since - 2000, true), since, since, "안내 마침", "방금 연결한 채팅이 이 컴퓨터에서"},
        {"seen but not receiving", Host::claude, live(since, false), since, since + 5, "다시 확인", "방금 연결한 채팅의 이 컴퓨터"},
        {"seen before this attempt: row ready", Host::claude, live(since - 2001, true), since, since, "안내 마침",
         "Claude Code에 이 컴퓨터에서"},
        {"answer not arrived", Host::claude, live(since, true), since, since - 1, "다시 확인", "메시지를 받을 수 있는 연결을"},
        {"never checked", Host::claude, live(since, true), std::nullopt, since, "다시 확인", "메시지를 받을 수 있는 연결을"},
        {"no host waits whatever the status says", std::nullopt, live(since, true), since, since, "다시 확인", "Codex 대기 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PanelInputs in = on(Step::verify, c.host);
        in.management = c.management;
        in.wizardConnectionSince = since;
        in.wizardCheckRequestedAt = c.requested;
        in.displayObservedAt = c.observed;
        const Panel panel = assemblePanel(in);
        ASSERT_TRUE(panel.primary);
        EXPECT_EQ(panel.primary->title, c.primary);
        EXPECT_TRUE(panel.explanation.starts_with(c.explanationStart)) << panel.explanation;
        EXPECT_TRUE(panel.backEnabled);
        // The control is looked up by its title, and it is offered only when there is a host whose
        // chats could be listed.
        const bool listed = std::any_of(panel.actions.begin(), panel.actions.end(),
                                        [](const Control& control) { return control.title == "연결된 채팅 보기"; });
        EXPECT_EQ(listed, c.host.has_value());
    }
}

TEST(WizardPanelAssembly, PreparationStepAndTroubleshooting)
{
    PanelInputs in = on(Step::plugin);
    // A host is selected but no preparation result is supplied, so the primary offers to check
    // again instead of starting the preparation.
    in.hostPreparation.select(Host::claude, "gen-1");
    in.busy = true;
    in.needsPreparation = true;
    in.wizard.includesPlugin = true;
    Panel panel = assemblePanel(in);
    EXPECT_EQ(panel.step, Step::plugin);
    EXPECT_EQ(panel.stepLabel, "AI 연결 준비");
    // A busy model disables the preparation's buttons.
    EXPECT_EQ(panel.primary, (Control{Action::refreshPreparation(), "다시 확인", false}));
    EXPECT_EQ(panel.flow, flowSteps(true));
    EXPECT_TRUE(panel.quickHelp);
    EXPECT_FALSE(panel.troubleshooting);

    in = on(Step::chat);
    // Troubleshooting lies over a step: the panel still reports the chat step it was opened from,
    // but shows the preparation label, and the notice is appended to the explanation.
    in.wizard.troubleshooting = true;
    in.wizard.problemReturn = Step::chat;
    in.macReady = false;
    in.wizardNotice = "알림";
    panel = assemblePanel(in);
    EXPECT_EQ(panel.step, Step::chat);
    EXPECT_TRUE(panel.troubleshooting);
    EXPECT_TRUE(panel.quickHelp);
    EXPECT_EQ(panel.stepLabel, "AI 연결 준비");
    EXPECT_TRUE(panel.explanation.ends_with(" 알림"));
    EXPECT_EQ(panel.flow, flowSteps(false));
}

TEST(WizardPanelAssembly, ActionsThatRepeatThePrimaryAreDropped)
{
    // A repeat is judged by the whole action, including its host, and not by title or enabled
    // state. So "b" and the disabled "d" go, while "c" stays because it opens the other host's
    // chats.
    Panel panel{.step = Step::verify, .title = "t", .explanation = "e", .status = ""};
    panel.primary = Control{Action::hostConnections(Host::codex), "p", true};
    panel.actions = {{Action::check(), "a", true},
                     {Action::hostConnections(Host::codex), "b", true},
                     {Action::hostConnections(Host::claude), "c", true},
                     {Action::hostConnections(Host::codex), "d", false}};
    dropPrimaryRepeats(panel);
    std::vector<std::string> left;
    for (const Control& control : panel.actions) left.push_back(control.title);
    EXPECT_EQ(left, (std::vector<std::string>{"a", "c"}));

    // Without a primary nothing can be a repeat, so the two remaining actions are kept.
    panel.primary.reset();
    dropPrimaryRepeats(panel);
    EXPECT_EQ(panel.actions.size(), 2u);
}

// Assembly must depend on its inputs alone; reading a clock or keeping state between calls could
// make these two panels differ.
TEST(WizardPanelAssembly, SameInputsGiveEqualPanels)
{
    PanelInputs in = on(Step::verify, Host::codex);
    in.wizardCheckRequestedAt = 10;
    in.displayObservedAt = 10;
    EXPECT_EQ(assemblePanel(in), assemblePanel(in));
}

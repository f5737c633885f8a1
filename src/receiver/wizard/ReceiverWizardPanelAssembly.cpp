/*
 * Builds the wizard's Panel from one PanelInputs snapshot and keeps nothing between calls.
 * assemblePanel decides first between troubleshooting, where the host preparation's panel replaces
 * the step's screen, and the normal path, where stepPanel builds the screen of the current step.
 * It then adds what belongs to every screen: the flow and quick help, and on the normal path the
 * removal of repeated buttons.
 */
#include "receiver/wizard/ReceiverWizardPanelAssembly.h"

#include "common/ShownTexts.h"
#include "receiver/wizard/ReceiverConnectionWizardPrompts.h"
#include "receiver/wizard/ReceiverConnectionWizardStepPanels.h"

#include <algorithm>

namespace ReceiverConnectionWizard {

namespace {

Panel stepPanel(const PanelInputs& in)
{
    const Step step = in.wizard.step;
    const std::optional<Host> host = in.wizard.host;
    const bool claude = host == Host::claude;

    Panel base{.step = step, .title = "", .explanation = "", .status = ""};
    // The mac, mcp and chat steps return this base. The ai and plugin builders never see it, and
    // verify takes over only backEnabled and busy, so a new shared value must be passed on to
    // those three separately.
    base.notice = in.wizardNotice;
    base.backEnabled = step != Step::mac;
    base.busy = in.busy || in.wizardChecking;
    base.quickHelp = in.macReady;

    switch (step) {
    case Step::mac:
        base.title = "모브라 연결 시작";
        base.explanation = ShownTexts::text("wizard.computer.explanation");
        if (in.macReady) {
            base.status = ShownTexts::text("wizard.computer.prepared");
            base.primary = Control{Action::next(), "다음", true};
        } else {
            base.status = ShownTexts::text("wizard.computer.notReady");
            base.primary = Control{Action::openMac(), std::string(ShownTexts::text("wizard.computer.start")), true};
        }
        base.showsStepProgress = false;
        return base;
    case Step::ai:
        return aiPanel(host, in.codexRow.label, in.claudeRow.label, in.macReady, in.busy);
    case Step::plugin:
        return in.hostPreparation.panel(in.macReady && !in.busy, in.wizardNotice, in.home);
    case Step::mcp:
        base.title = std::string(claude ? "Claude" : "Codex") + "에서 모브라를 연결하세요";
        base.explanation = std::string("안내문구를 복사해 현재 ") + (claude ? "Code 채팅" : "Codex 채팅") +
                           "에 붙여넣으세요. 처음 연결한다면 설정과 로그인을 안내하고, 이미 연결돼 있다면 실제 연결과 "
                           "계정을 확인합니다.";
        base.content = mcpPrompt(in.endpoint);
        // Only a copy made at this very step unlocks the next button: after a copy at the chat
        // step the value is Step::chat, and this screen offers copying first again.
        if (in.wizardCopiedStep == Step::mcp) {
            // Moving on needs aiReady, but copying needs only a known environment, so the text can
            // be copied again while the next button is still disabled.
            base.primary = Control{Action::next(), "다음", in.aiReady};
            base.recopy = Control{Action::copyMCPPrompt(), "문구 복사", in.environmentKnown};
        } else {
            base.primary = Control{Action::copyMCPPrompt(), "안내문구 복사", in.environmentKnown};
        }
        return base;
    case Step::chat:
        base.title = "현재 채팅과 채널을 연결하세요";
        base.explanation = "이 문구를 연결할 현재 " + std::string(host ? title(*host) : "AI") +
                           " 채팅에 붙여 넣으세요. 기존 다른 채팅·채널과 꺼둔 설정은 유지합니다.";
        base.content = sessionPrompt(host, in.endpoint);
        base.promptSummary = "처음 정한 제목·세션 키·수신 주소는 유지하고, 구체적인 업무 설명을 500자 이내로 작성합니다.";
        if (in.wizardCopiedStep == Step::chat) {
            base.primary = Control{Action::next(), "다음", in.aiReady};
            base.recopy = Control{Action::copyPrompt(), "문구 복사", in.aiReady};
        } else {
            base.primary = Control{Action::copyPrompt(), "문구 복사", in.aiReady};
        }
        return base;
    case Step::verify: {
        // Without a host this falls to the Codex row, whose detail is still shown, but the outcome
        // is then waiting whatever row.ready says.
        const HostRowView& row = claude ? in.claudeRow : in.codexRow;
        const VerifyOutcome outcome =
            host ? verifyOutcome(lastConnection(in.management ? &*in.management : nullptr, *host),
                                 in.wizardConnectionSince, row.ready)
                 : VerifyOutcome::waiting;
        // A check counts only when the display was observed at or after the request: for a request
        // at 1000, an observation at 990 leaves it unchecked and one at 1000 completes it. If
        // either time is absent it is unchecked.
        const bool checked = in.wizardCheckRequestedAt && in.displayObservedAt &&
                             *in.displayObservedAt >= *in.wizardCheckRequestedAt;
        Panel panel = verifyPanel({.host = host,
                                   .outcome = outcome,
                                   .checked = checked,
                                   .rowDetail = row.detail,
                                   .endpoint = in.endpoint,
                                   .aiReady = in.aiReady,
                                   .checking = in.wizardChecking,
                                   .notice = in.wizardNotice});
        panel.backEnabled = base.backEnabled;
        panel.busy = base.busy;
        return panel;
    }
    }
    // Each case above returns, so this is reached only by a step value outside the enumerators
    // listed.
    return base;
}

} // namespace

Panel assemblePanel(const PanelInputs& in)
{
    if (in.wizard.troubleshooting) {
        Panel panel = in.hostPreparation.panel(in.macReady && !in.busy, in.wizardNotice, in.home);
        // The wizard's real step is kept, since the layout's footerActions picks its controls by
        // it.
        panel.step = in.wizard.step;
        panel.troubleshooting = true;
        panel.quickHelp = true;
        panel.flow = in.wizard.flow(in.needsPreparation);
        return panel;
    }

    Panel panel = stepPanel(in);
    panel.flow = in.wizard.flow(in.needsPreparation);
    panel.quickHelp = in.macReady;
    dropPrimaryRepeats(panel);
    return panel;
}

void dropPrimaryRepeats(Panel& panel)
{
    if (!panel.primary)
        return;
    // The reference stays valid during the erase because the primary lives outside `actions`. The
    // recopy control is left alone as well.
    const Action& primary = panel.primary->action;
    std::erase_if(panel.actions, [&](const Control& control) { return control.action == primary; });
}

} // namespace ReceiverConnectionWizard

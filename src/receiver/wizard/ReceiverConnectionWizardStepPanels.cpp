/*
 * Builds the wizard's Mac, AI and verification screens as Panel records from the given input,
 * keeping no state of its own. Each function sets only what its screen needs and leaves the rest
 * at the Panel defaults. Which text ends up as the instruction is decided later by
 * Panel::instruction, so setting content hides the explanation there. The verification screen gets
 * its content from the prompt builders, which may return nothing.
 */
#include "receiver/wizard/ReceiverConnectionWizardStepPanels.h"

#include "common/ShownTexts.h"
#include "receiver/wizard/ReceiverConnectionWizardPrompts.h"

namespace ReceiverConnectionWizard {

Panel macPanel(const MacPanelInput& input)
{
    Panel panel{.step = Step::mac, .title = "", .explanation = input.explanation, .status = ""};
    if (input.existing)
        panel.title = input.state == "needsRepair" ? "모브라 연결 복구" : ShownTexts::text("wizard.computer.checkTitle");
    else
        panel.title = "모브라 연결 시작";

    // The order matters: "signedOut" and "prepared" win over a running check, and pending only
    // refines the waiting text. If no branch applies, status stays empty and the explanation
    // becomes the instruction.
    if (input.state == "signedOut")
        panel.status = "먼저 모브라 앱에서 로그인해 주세요.";
    else if (input.state == "prepared")
        panel.status = ShownTexts::text("wizard.computer.prepared");
    else if (input.waitingForConfirmation && input.pending)
        panel.status = ShownTexts::text("wizard.computer.keyringPending");
    else if (input.waitingForConfirmation)
        panel.status = ShownTexts::text("wizard.computer.checking");

    panel.notice = input.error;

    // Follows the same state order as the status, so button and text agree. Only the start button
    // can be disabled, through canStart.
    if (input.state == "signedOut")
        panel.primary = Control{Action::openSetup(), "모브라 로그인 화면 열기", true};
    else if (input.state == "prepared")
        panel.primary = Control{Action::next(), "다음", true};
    else
        panel.primary = Control{Action::startMac(),
                                input.existing ? "기존 연결 확인" : std::string(ShownTexts::text("wizard.computer.start")),
                                input.canStart};

    if (input.canCancel)
        panel.actions.push_back(Control{Action::cancelMac(), "연결 준비 취소", true});

    // The Mac step comes first in the wizard, so there is nothing to go back to.
    panel.backEnabled = false;
    panel.busy = input.waitingForConfirmation;
    panel.showsStepProgress = input.waitingForConfirmation;
    return panel;
}

Panel aiPanel(std::optional<Host> host, std::string_view codexLabel, std::string_view claudeLabel, bool macReady,
              bool busy)
{
    Panel panel{.step = Step::ai,
                .title = "이용할 AI를 선택하세요",
                .explanation = "현재 채팅을 연결할 AI를 선택하세요. 필요한 앱과 연결 구성요소는 다음 단계에서 준비합니다.",
                .status = ""};
    // The last value marks the current choice; an empty host equals neither, so then no choice is
    // marked.
    panel.choices = {
        Control{Action::codex(), "Codex", true, std::string(codexLabel), host == Host::codex},
        Control{Action::claude(), "Claude Desktop Code", true, std::string(claudeLabel), host == Host::claude},
    };
    // Going on needs a chosen host, a ready Mac and no work in progress; the choices themselves
    // stay enabled meanwhile.
    panel.primary = Control{Action::next(), "다음", host.has_value() && macReady && !busy};
    return panel;
}

Panel verifyPanel(const VerifyPanelInput& input)
{
    Panel panel{.step = Step::verify, .title = "연결 상태를 확인하세요", .explanation = "", .status = ""};
    panel.notice = input.notice;
    panel.busy = input.checking;

    // A settled outcome counts only together with `checked`. Before the first check even `ready`
    // leads to the last branch, which says that nothing is confirmed yet.
    const bool settled = input.outcome == VerifyOutcome::connected || input.outcome == VerifyOutcome::ready;
    if (input.checked && settled) {
        std::string lead;
        // Codex gets one sentence for both settled outcomes, while other hosts tell a live
        // connection from mere readiness. Without a host the generic "선택한 AI" stands in for its
        // name.
        if (input.host == Host::codex)
            lead = "Codex에 메시지를 받을 수 있는 채팅이 연결돼 있습니다.";
        else if (input.outcome == VerifyOutcome::connected)
            lead = ShownTexts::text("wizard.verify.connected");
        else
            lead = std::string(input.host ? title(*input.host) : "선택한 AI") +
                   std::string(ShownTexts::text("wizard.verify.readyAfterHost"));
        panel.explanation = lead + " 방금 연결한 채팅의 수신과 자동 답장 준비는 해당 채팅에서 확인해 주세요.";
        // Only Codex gets a prompt to copy here. For other hosts content stays empty, so the
        // explanation remains the instruction.
        if (input.host == Host::codex) {
            panel.actions.push_back(Control{Action::copyPrompt(), "채팅에서 확인할 문구 복사", input.aiReady});
            panel.content = verificationPrompt(input.host, input.endpoint);
        }
        panel.primary = Control{Action::finish(), "안내 마침", true};
        panel.promptSummary = "현재 채팅의 수신·답장 준비 상태를 확인합니다.";
    } else if (input.checked) {
        // After a check that did not settle, `reconnect` has a fixed text and `waiting` shows the
        // detail of the row. Both are followed by the basis on which receiving is judged.
        panel.explanation = input.outcome == VerifyOutcome::reconnect
                                ? std::string(ShownTexts::text("wizard.verify.reconnect"))
                                : input.rowDetail;
        panel.explanation += " ";
        panel.explanation += receivingBasis;
        panel.actions.push_back(Control{Action::copyReconnect(), "다시 연결 문구 복사", input.aiReady});
        // Gives nothing for an unknown endpoint, in which case the explanation above is shown as
        // the instruction.
        panel.content = reconnectPrompt(input.host, input.endpoint);
        panel.primary = Control{Action::check(), "다시 확인", !input.checking};
        panel.promptSummary = "이 채팅을 같은 수신함으로 다시 연결합니다.";
    } else {
        panel.explanation = "메시지를 받을 수 있는 연결을 아직 확인하지 못했습니다. 방금 연결한 채팅의 수신과 자동 답장 "
                            "준비는 해당 채팅에서 확인해 주세요.";
        panel.actions.push_back(Control{Action::copyPrompt(), "채팅에서 확인할 문구 복사", input.aiReady});
        panel.content = verificationPrompt(input.host, input.endpoint);
        panel.primary = Control{Action::check(), "다시 확인", !input.checking};
        panel.promptSummary = "현재 채팅의 수신·답장 준비 상태를 확인합니다.";
    }

    // Added after the branches, so it follows any copy button. The action carries the host and
    // therefore needs one to be chosen.
    if (input.host)
        panel.actions.push_back(Control{Action::hostConnections(*input.host), "연결된 채팅 보기", true});
    return panel;
}

} // namespace ReceiverConnectionWizard

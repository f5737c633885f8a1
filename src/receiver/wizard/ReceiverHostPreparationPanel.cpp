/*
 * Turns the preparation state into one wizard screen. panel first adds the rows for the items
 * found, then walks an ordered chain of cases: progress, busy, unreadable, ready, plugin reload,
 * problem and finally installation. The last two are filled in by problemPanel and installPanel,
 * which write into the same Panel. The official guide and the caller's notice are appended
 * afterwards, so they extend whichever explanation was chosen. Nothing here changes the
 * preparation; the buttons carry actions such as prepareHost for the caller to carry out.
 */
#include "receiver/wizard/ReceiverHostPreparation.h"

#include "common/ShownTexts.h"

#include <algorithm>

namespace {

using ReceiverConnectionWizard::Action;
using ReceiverConnectionWizard::Command;
using ReceiverConnectionWizard::Control;
using ReceiverConnectionWizard::Panel;
using ReceiverConnectionWizard::Step;
using Snapshot = ReceiverHostPreparation::Snapshot;
using Item = ReceiverHostPreparation::Item;

// The final sentence serves "complete" and also any phase without a line of its own.
std::string_view phaseText(std::string_view phase)
{
    if (phase == "checking") return "설치 상태를 확인하고 있습니다.";
    if (phase == "downloading") return "공식 설치 파일을 내려받고 있습니다.";
    if (phase == "installing") return "필요한 구성요소를 설치하고 있습니다.";
    if (phase == "updating") return "지원되는 구성요소로 업데이트하고 있습니다.";
    if (phase == "verifying") return "설치 결과와 지원 버전을 다시 확인하고 있습니다.";
    if (phase == "preparingPlugin") return "모브라 연결 구성요소를 준비하고 있습니다.";
    return "준비 결과를 확인하고 있습니다.";
}

// Fills the middle of the update sentence in installPanel, which is why each phrase ends with a
// space. An unknown source gives an empty phrase and the sentence still reads whole.
std::string_view sourcePhrase(const std::optional<std::string>& source)
{
    if (source == "native") return "공식 설치의 claude update로 ";
    if (source == "homebrew") return "Homebrew의 brew upgrade로 ";
    if (source == "npm") return "npm의 npm install -g @anthropic-ai/claude-code@latest로 ";
    return "";
}

// Failures that get their own title and explanation on the problem screen.
struct FailureText {
    // The views do not own their text, so each entry needs text that lives as long as the table,
    // such as a literal.
    std::string_view failure;
    std::string_view title;
    std::string_view explanation;
};

// Being constexpr, the table needs texts that are known at compile time. problemPanel searches it
// before its own failure branches, so adding a failure here that has a branch there would bypass
// that branch, including its command.
constexpr FailureText failureTexts[] = {
    {"disabled", "모브라 플러그인이 꺼져 있습니다",
     "Claude Desktop의 Code 채팅에서 /plugin → Installed를 열고 모브라 플러그인을 활성화한 뒤 다시 확인하세요."},
    {"sourceConflict", "플러그인 설치를 확인해 주세요",
     "Claude Desktop의 Code 채팅에서 /plugin → Installed와 Errors를 확인하세요. 다른 설치와 충돌하는 원인을 해결한 뒤 "
     "다시 확인하세요."},
    {"policyBlocked", "조직의 설치 허용이 필요합니다",
     "조직 관리자에게 모브라 플러그인 설치 허용을 요청하고 실제로 허용된 뒤 다시 확인하세요."},
    {"userRequired", ShownTexts::text("wizard.host.userRequired.title"), ShownTexts::text("wizard.host.userRequired.explanation")},
    {"cliSourceUnsupported", "Claude Code 설치 방식을 확인해 주세요",
     "자동 업데이트를 지원하는 설치를 확인하지 못했습니다. 공식 설치 방식별 안내에 따라 조치한 뒤 다시 확인하세요."},
    {"sourceUnsupported", "AI 앱 설치를 확인해 주세요",
     ShownTexts::text("wizard.host.sourceUnsupported.explanation")},
    {"cleanupRequired", "설치 준비를 마치지 못했습니다",
     "이전 설치 작업의 정리 결과를 확인하지 못했습니다. 현재 앱은 그대로 유지되며 설치 상태를 다시 확인할 수 있습니다."},
};

// Lets panel avoid a second button for an action that problemPanel has already added.
bool hasAction(const std::vector<Control>& controls, Action::Case kind)
{
    return std::any_of(controls.begin(), controls.end(),
                       [kind](const Control& control) { return control.action.kind() == kind; });
}

// The problem screen: title, explanation, command and the buttons beside the primary one.
void problemPanel(Panel& panel, const Snapshot& snapshot, const std::string& hostTitle, bool macReady)
{
    const Item* cli = snapshot.cli();
    const std::optional<std::string>& failure = snapshot.failure;
    panel.troubleshooting = true;

    const auto fixed = std::find_if(std::begin(failureTexts), std::end(failureTexts),
                                    [&](const FailureText& text) { return failure == text.failure; });
    // A pending system approval comes first, even when the snapshot also names a failure. An
    // absent failure matches neither the table nor the comparisons below and ends in the general
    // text.
    if (snapshot.userAction == "osApproval") {
        panel.title = ShownTexts::text("wizard.host.approval.title");
        panel.explanation = ShownTexts::text("wizard.host.approval.explanation");
    } else if (fixed != std::end(failureTexts)) {
        panel.title = fixed->title;
        panel.explanation = fixed->explanation;
    } else if (failure == "cliInstallFailed") {
        panel.title = "Claude Code 설치를 마치지 못했습니다";
        panel.explanation = "Claude Code를 설치하지 못했습니다. 공식 설치 안내에 따라 설치한 뒤 다시 준비를 누르세요.";
    } else if (failure == "cliUpdateFailed" || failure == "cliTimedOut") {
        panel.title = "Claude Code 업데이트를 마치지 못했습니다";
        if (failure == "cliTimedOut") {
            panel.explanation = "업데이트가 제한 시간 안에 끝나지 않았습니다.";
        } else {
            panel.explanation = "업데이트한 뒤에도 Claude Code가 ";
            // With minimum 2.1.0 and installed 2.0.5 the sentence reads "2.1.0 이상이 아닙니다(지금
            // 2.0.5)". Without a minimum it speaks of the supported version, and without an
            // installed version the parenthesis is left out.
            panel.explanation += cli && cli->minimumVersion ? *cli->minimumVersion : "지원 버전";
            panel.explanation += " 이상이 아닙니다";
            if (cli && cli->version)
                panel.explanation += "(지금 " + *cli->version + ")";
            panel.explanation += ".";
        }
        // The command named by the snapshot wins, then the one derived from the source. "claude
        // update" remains when there is no command-line item at all. The same text goes into the
        // explanation and the copyable command, so the two cannot differ.
        std::string command = "claude update";
        if (cli)
            command = cli->updateCommand ? *cli->updateCommand
                                         : std::string(ReceiverHostPreparation::updateCommand(cli->source));
        panel.explanation += " 터미널에서 " + command + "를 실행한 뒤 다시 준비를 누르세요.";
        panel.command = Command{command, Action::copyUpdate()};
    } else {
        panel.title = hostTitle + " 준비를 마치지 못했습니다";
        panel.explanation = snapshot.canPrepare
                                ? "현재 설치 상태를 다시 검사하고 필요한 준비를 한 번 더 시도할 수 있습니다."
                                : "설치 위치와 앱의 로그인 상태를 확인한 뒤 준비 상태를 다시 확인하세요.";
    }

    // When the snapshot forbids a preparation the button rechecks instead, since beginPrepare
    // would return nothing for an ordinary request.
    panel.primary = snapshot.canPrepare ? Control{Action::prepareHost(), "다시 준비", macReady}
                                        : Control{Action::recheckPreparation(), "조치 후 다시 확인", macReady};

    if (snapshot.cliFailed())
        panel.actions.push_back(Control{Action::openSetup(), "공식 업데이트 안내", true});
    if (snapshot.officialNeeded()) {
        // beginPrepare refuses the official installation while its path is in use, so the screen
        // explains the reason instead of offering the button.
        if (cli && cli->officialPathInUse) {
            panel.explanation += " ~/.local/bin/claude 자리에 다른 설치본이 있어 공식 설치본을 따로 설치하지 않습니다. 그 "
                                 "설치본을 확인한 뒤 다시 확인하세요.";
        } else {
            panel.explanation += " 공식 설치를 누르면 공식 설치본을 ~/.local/bin에 따로 설치하고 모브라는 그 설치본을 "
                                 "씁니다. 지금 설치본과 셸 PATH는 바꾸지 않습니다.";
            panel.actions.push_back(Control{Action::installOfficialCLI(), "공식 설치", true});
        }
    }
}

// Installing what is missing or updating what is too old.
void installPanel(Panel& panel, const Snapshot& snapshot, bool macReady)
{
    // A missing required item takes precedence over an outdated one: if the desktop app is missing
    // and the command-line tool is too old, the screen speaks of installing.
    const bool missing = std::any_of(snapshot.items.begin(), snapshot.items.end(), [](const Item& item) {
        return item.required && item.state == "missing";
    });
    const Item* cli = snapshot.cli();
    std::string buttonTitle;
    if (missing) {
        buttonTitle = "설치하고 계속";
        panel.explanation = "공식 설치 경로로 필요한 앱과 도구를 설치하고 모브라 연결 구성요소를 준비합니다. 이미 준비된 "
                            "항목은 유지합니다.";
    } else if (cli && cli->state == "needsPreparation" && cli->minimumVersion) {
        buttonTitle = "업데이트하고 계속";
        panel.explanation = "Claude Code " + *cli->minimumVersion + " 이상이 필요합니다";
        if (cli->version)
            panel.explanation += "(지금 " + *cli->version + ")";
        panel.explanation += ". 업데이트하고 계속을 누르면 ";
        panel.explanation += sourcePhrase(cli->source);
        panel.explanation += "업데이트한 뒤 모브라 플러그인을 새 판으로 다시 준비합니다.";
        const std::string command = cli->updateCommand
                                        ? *cli->updateCommand
                                        : std::string(ReceiverHostPreparation::updateCommand(cli->source));
        panel.command = Command{command, Action::copyUpdate()};
    } else {
        buttonTitle = "업데이트하고 계속";
        panel.explanation = "설치 상태와 지원 버전을 확인한 뒤 필요한 업데이트와 모브라 연결 준비를 진행합니다.";
    }
    // A running snapshot without a request identifier also ends up here. Snapshot::read has
    // cleared canPrepare for it, so the button is shown but disabled.
    panel.primary = Control{Action::prepareHost(), buttonTitle, macReady && snapshot.canPrepare};
}

std::vector<std::pair<std::string, std::string>> prerequisiteRows(const Snapshot& snapshot,
                                                                  std::optional<ReceiverConnectionWizard::Host> host,
                                                                  std::string_view home)
{
    std::vector<std::pair<std::string, std::string>> rows;
    for (const Item& item : snapshot.items)
        rows.emplace_back(item.title(host), item.summary());
    if (const Item* cli = snapshot.cli()) {
        // One installation is worth listing only while the tool is not ready; a ready tool needs
        // at least two, when it matters which was used. So a single candidate gives a row for
        // "missing" and none for "ready".
        const std::size_t shown = cli->state == "ready" ? 2 : 1;
        if (cli->candidates.size() >= shown) {
            for (const ReceiverHostPreparation::Candidate& candidate : cli->candidates)
                rows.emplace_back(candidate.selected ? "사용한 설치본" : "다른 설치본", candidate.line(home));
        }
    }
    return rows;
}

} // namespace

Panel ReceiverHostPreparation::panel(bool macReady, const std::optional<std::string>& notice,
                                     std::string_view home) const
{
    const std::string hostTitle = host ? std::string(ReceiverConnectionWizard::title(*host)) : "AI";
    Panel panel{.step = Step::plugin, .title = hostTitle + " 연결을 준비하세요", .explanation = "", .status = ""};
    panel.busy = loading || running();
    panel.summaryLabelWidth = 128;
    panel.stepLabel = "AI 연결 준비";
    if (value)
        panel.summaryRows = prerequisiteRows(*value, host, home);

    const bool progress = loading || (requestID && value && value->state == "running");
    if (progress) {
        // While loading, the stored phase may belong to an earlier answer. With a stored "ready"
        // snapshot and a new query under way, the text is that of "checking" rather than
        // "complete".
        const bool showsPhase = !loading || (value && value->state == "running");
        panel.explanation = showsPhase && value ? phaseText(value->phase) : phaseText("checking");
        panel.primary = Control{Action::refreshPreparation(), "준비 중", false};
    } else if (value && value->state == "busy") {
        panel.explanation = "다른 AI의 준비가 진행 중입니다. 준비를 마친 뒤 상태를 다시 확인하세요.";
        panel.primary = Control{Action::refreshPreparation(), "다시 확인", macReady};
    } else if (failedRead || !value || (value->state == "ready" && !value->allRequiredReady())) {
        // This test must stay ahead of the branches below, which dereference value without
        // checking it. It also catches a snapshot that claims "ready" although a required item is
        // not, so the next button is not offered for it.
        panel.title = hostTitle + " 준비 상태를 확인해 주세요";
        panel.explanation = "현재 준비 결과를 확인하지 못했습니다. 설치를 새로 시작하지 않고 상태를 다시 확인합니다.";
        panel.primary = Control{Action::refreshPreparation(), "다시 확인", macReady};
    } else if (value->state == "ready") {
        panel.explanation = std::string(ShownTexts::text("wizard.host.ready")) +
                            changeNotice(value->cliChange);
        panel.primary = Control{Action::next(), "다음", macReady};
    } else if (value->state == "userAction" && value->userAction == "reloadPlugins" && value->allRequiredReady()) {
        // This branch and the one before it offer the next step, matching the two settled cases of
        // canContinue. It must precede the problem branch only in reading order, as problem()
        // excludes this same case.
        panel.explanation = "Claude Desktop의 Code 채팅에서 아래 명령어를 실행한 뒤 다음으로 이동하세요." +
                            changeNotice(value->cliChange);
        panel.command = Command{"/reload-plugins", Action::copyReload()};
        panel.primary = Control{Action::next(), "다음", macReady};
    } else if (value->problem()) {
        problemPanel(panel, *value, hostTitle, macReady);
    } else {
        installPanel(panel, *value, macReady);
    }

    // Skipped during progress, when an older snapshot's guide could contradict the phase being
    // shown.
    if (!progress && value && value->guide) {
        panel.explanation += " " + value->guide->reason + " 설치 안내 열기에서 공식 설치 방법을 확인할 수 있습니다.";
        // problemPanel may already have added an openSetup button for a command-line failure, and
        // the screen should carry just one.
        if (!hasAction(panel.actions, Action::Case::openSetup))
            panel.actions.push_back(Control{Action::openSetup(), std::string(ReceiverOfficialGuide::Link::title), true});
    }
    if (notice && !notice->empty())
        panel.explanation += " " + *notice;
    return panel;
}

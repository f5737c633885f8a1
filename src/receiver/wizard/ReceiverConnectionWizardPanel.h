#pragma once

// The record of one wizard screen: the builders fill it, the wizard panel view
// draws it and reports each pressed control back as an Action.

#include "receiver/vocabulary/ReceiverChatConnections.h"
#include "receiver/vocabulary/ReceiverConnectionWizard.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ReceiverConnectionWizard {

struct Panel {
    // Both apps create the wizard window this tall before it fits the panel.
    static constexpr double preferredHeight = 400;
    static constexpr double defaultSummaryLabelWidth = 70;
    static constexpr std::string_view defaultPromptSummary = "보낼 문구의 내용을 확인할 수 있습니다.";

    Step step;
    std::string title;
    std::string explanation;
    std::string status;
    std::optional<std::string> notice{};
    std::optional<std::string> content{};
    std::optional<Command> command{};
    std::vector<Control> choices{};
    std::vector<Control> actions{};
    std::optional<Control> primary{};
    std::optional<Control> recopy{};
    std::vector<Step> flow = flowSteps(false);
    bool troubleshooting = false;
    bool backEnabled = true;
    bool busy = false;
    bool showsStepProgress = true;
    std::vector<std::pair<std::string, std::string>> summaryRows{};
    double summaryLabelWidth = defaultSummaryLabelWidth;
    std::string promptSummary{defaultPromptSummary};
    bool quickHelp = false;
    std::vector<ChatConnections::Connection> connections{};
    std::optional<std::string> connectionStatus{};
    std::optional<std::string> selectedInvocation{};
    std::optional<std::string> stepLabel{};

    // The screen's one instruction line: the content, else a non-empty status,
    // else the explanation.
    const std::string& instruction() const;

    bool operator==(const Panel&) const = default;
};

} // namespace ReceiverConnectionWizard

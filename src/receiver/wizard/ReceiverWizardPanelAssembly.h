#pragma once

// The wizard window's one screen, built afresh from the receiver model's values
// at one moment. Pure: equal inputs give equal panels.

#include "receiver/vocabulary/ReceiverConnectionWizard.h"
#include "receiver/wizard/ReceiverConnectionWizardNavigation.h"
#include "receiver/wizard/ReceiverConnectionWizardPanel.h"
#include "receiver/wizard/ReceiverHostPreparation.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace ReceiverConnectionWizard {

// One host's row of the tray's display snapshot, as far as the wizard reads it.
struct HostRowView {
    std::string label{};
    bool ready = false;
    std::string detail{};
};

struct PanelInputs {
    Navigation wizard{};
    bool busy = false;
    bool wizardChecking = false;
    std::optional<std::string> wizardNotice{};
    ReceiverHostPreparation hostPreparation{};
    std::optional<nlohmann::json> management{};
    // The environment's MCP endpoint, and whether the environment is known at all.
    std::string endpoint{};
    bool environmentKnown = false;
    std::optional<std::int64_t> displayObservedAt{};
    std::optional<std::int64_t> wizardCheckRequestedAt{};
    std::optional<std::int64_t> wizardConnectionSince{};
    std::optional<Step> wizardCopiedStep{};
    // Evaluated once for the build's moment.
    bool macReady = false;
    bool aiReady = false;
    bool needsPreparation = false;
    HostRowView codexRow{};
    HostRowView claudeRow{};
    std::string home{};
};

Panel assemblePanel(const PanelInputs& in);

// Removes every secondary control that repeats the primary's action (case and
// carried value), keeping the others in order.
void dropPrimaryRepeats(Panel& panel);

} // namespace ReceiverConnectionWizard

#pragma once

// Three wizard screens built from plain values, without the receiver model: the
// Mac step as the desktop app's settings window shows it, the AI choice and the
// verification screen.

#include "receiver/vocabulary/ReceiverConnectionWizard.h"
#include "receiver/wizard/ReceiverConnectionWizardNavigation.h"
#include "receiver/wizard/ReceiverConnectionWizardPanel.h"

#include <optional>
#include <string>
#include <string_view>

namespace ReceiverConnectionWizard {

struct MacPanelInput {
    std::string state{};      // the desktop app's onboarding state
    bool existing = false;    // this computer already has a connection
    bool pending = false;     // the keyring has not answered yet
    bool canStart = false;
    bool canCancel = false;
    std::string explanation{};
    std::optional<std::string> error{};
    bool waitingForConfirmation = false;
};

Panel macPanel(const MacPanelInput& input);

Panel aiPanel(std::optional<Host> host, std::string_view codexLabel, std::string_view claudeLabel, bool macReady,
              bool busy);

struct VerifyPanelInput {
    std::optional<Host> host{};
    VerifyOutcome outcome = VerifyOutcome::waiting;
    bool checked = false;     // a check the person asked for has been answered
    std::string rowDetail{};
    std::string endpoint{};
    bool aiReady = false;
    bool checking = false;    // a status refresh is in flight
    std::optional<std::string> notice{};
};

Panel verifyPanel(const VerifyPanelInput& input);

} // namespace ReceiverConnectionWizard

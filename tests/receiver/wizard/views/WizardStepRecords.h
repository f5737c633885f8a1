#pragma once

// The screens of the connection wizard as the receiver app builds them, one
// record per step and per case that draws differently, made by the wizard's own
// panel builders from service answers, so what is drawn is what people see.

#include "receiver/wizard/ReceiverConnectionWizardPanel.h"

#include <string>
#include <vector>

namespace WizardStepRecords {

struct Record {
    std::string name;
    ReceiverConnectionWizard::Panel panel;
};

std::vector<Record> all();

} // namespace WizardStepRecords

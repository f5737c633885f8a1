#pragma once

#include "receiver/wizard/ReceiverWizardSettings.h"

#include <nlohmann/json.hpp>

#include <string>

// What the wizard's tests of preparation, panels and driver share: one
// preparation's identifiers, an item of a host's preparation as the service
// reports it, and the endpoint the prompts name.
namespace WizardTestSamples {

inline const std::string request = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline const std::string operation = "11111111-2222-4333-8444-555555555555";
inline const std::string endpoint(ReceiverWizardSettings::productionConnectEndpoint());

inline nlohmann::json item(const char* kind, const char* state = "ready", bool required = true)
{
    return nlohmann::json{{"kind", kind}, {"required", required}, {"state", state}};
}

} // namespace WizardTestSamples

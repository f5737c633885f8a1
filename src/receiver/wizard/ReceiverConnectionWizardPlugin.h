#pragma once

// The wizard's reading of the Claude plugin status object. Only known states,
// action kinds and messages are taken, so no unexpected text from the service
// ever reaches the person.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace ReceiverConnectionWizard {

struct Plugin {
    std::string state{};
    bool installed = false;
    bool requiresLoad = false;
    std::optional<std::string> action{};
    std::string message{};

    // Never fails: a missing or malformed object reads as state "unknown".
    static Plugin read(const nlohmann::json* status);

    bool canInstall() const;
    bool canRecheckAfterExternalFix() const;

    bool operator==(const Plugin&) const = default;
};

} // namespace ReceiverConnectionWizard

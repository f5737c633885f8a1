#pragma once

// The receiver service child's command line and environment, and review mode.

#include "receiver/core/ReceiverPersonality.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ReceiverServiceLaunch {

inline constexpr std::string_view serviceScript = "receiver/src/desktop-service.mjs";
inline constexpr std::string_view invalidReviewText = "검수용 전용 폴더를 지정하세요.";

struct Inputs {
    std::string resources;
    std::string home;
    ReceiverPersonality::EnvironmentLookup lookup;
    std::optional<std::string> executable;    // this app's own executable
    bool integrated = false;
    std::optional<std::string> desktopBuild;  // the outer app's build, when known
    ReceiverPersonality::Arguments arguments; // this app's command line
};

struct Plan {
    ReceiverPersonality::ChildPlan child;
    bool review = false;
};

// The error is the text to show when review mode was asked with an unusable folder.
std::expected<Plan, std::string> plan(const Inputs& inputs);

} // namespace ReceiverServiceLaunch

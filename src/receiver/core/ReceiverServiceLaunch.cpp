/*
 * Builds the service child's launch plan from the given inputs and starts no process itself; an
 * unusable state folder yields an error text in place of a plan.
 */
#include "receiver/core/ReceiverServiceLaunch.h"

namespace ReceiverServiceLaunch {

std::expected<Plan, std::string> plan(const Inputs& inputs)
{
    Plan plan;
    std::string resources = inputs.resources;
    // Both paths are made by plain appending, so the folder must end in a slash; "/opt/app" gives
    // "/opt/app/receiver/src/desktop-service.mjs" for the script.
    if (resources.empty() || resources.back() != '/') resources += '/';
    plan.child.executable = resources + std::string(ReceiverPersonality::nodePath);
    plan.child.arguments = {resources + std::string(serviceScript)};
    plan.child.environment = ReceiverPersonality::nodeEnvironment(inputs.home, inputs.lookup);
    auto& environment = plan.child.environment;
    if (inputs.executable) environment.emplace_back("MOVRA_RECEIVER_EXECUTABLE", *inputs.executable);
    if (inputs.integrated) {
        environment.emplace_back("MOVRA_RECEIVER_INTEGRATED_AUTH", "1");
        if (inputs.desktopBuild) environment.emplace_back("MOVRA_DESKTOP_BUILD", *inputs.desktopBuild);
    }
    if (const auto directory = ReceiverPersonality::optionValue(inputs.arguments, "--state-directory")) {
        // Refuses the whole plan, so a review launch never falls back to running without its own
        // folder.
        if (!ReceiverPersonality::usableStateDirectory(*directory, inputs.home)) {
            return std::unexpected(std::string(invalidReviewText));
        }
        plan.review = true;
        environment.emplace_back("MOVRA_RECEIVER_STATE_DIR", *directory);
        // Read only in review mode: without a state folder, "--service-url" has no effect here.
        if (const auto url = ReceiverPersonality::optionValue(inputs.arguments, "--service-url")) {
            environment.emplace_back("MOVRA_RECEIVER_TEST_ENDPOINT", *url);
        }
    }
    return plan;
}

} // namespace ReceiverServiceLaunch

// Another process's argument area (/proc/PID/cmdline), read by the desktop
// app to tell a menu-bar receiver from the relay and host commands the same
// executable runs: any area gives one personality, by the receiver's rules.

#include "FuzzSupport.h"

#include "platform/RunningApplications.h"
#include "receiver/vocabulary/ReceiverPersonalityChoice.h"

#include <algorithm>
#include <variant>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto area = Fuzz::text(data, size);
    if (area.size() > RunningApplications::maxArgumentBytes) return 0;
    const auto arguments = RunningApplications::splitArguments(area);
    const auto choice = ReceiverPersonality::choose(arguments);
    const auto has = [&](std::string_view option) { return ReceiverPersonality::contains(arguments, option); };
    if (has("--render-status-symbols")) {
        Fuzz::require(std::holds_alternative<ReceiverPersonality::RenderStatusSymbols>(choice), "the check wins");
    } else if (has("--claude-session-relay-rpc") || has("--claude-session-relay-watch")) {
        const auto* relay = std::get_if<ReceiverPersonality::Relay>(&choice);
        Fuzz::require(relay && relay->rpc == has("--claude-session-relay-rpc"), "a relay option wins next");
    } else if (const auto* host = std::get_if<ReceiverPersonality::HostCommand>(&choice)) {
        // The arguments after the mode are not looked at.
        const auto at = std::find(arguments.begin(), arguments.end(), host->mode);
        Fuzz::require(at != arguments.end() && (host->mode.starts_with("--codex-") || host->mode.starts_with("--claude-")),
                      "a host mode of the command line");
        const std::vector<std::string> head(arguments.begin(), at + 1);
        const auto again = ReceiverPersonality::choose(head);
        const auto* same = std::get_if<ReceiverPersonality::HostCommand>(&again);
        Fuzz::require(same && same->mode == host->mode, "the first host mode is run, whatever follows");
    } else {
        Fuzz::require(std::holds_alternative<ReceiverPersonality::ProbeCodex>(choice) == has("--probe-codex"),
                      "the probe only when asked for");
    }
    return 0;
}

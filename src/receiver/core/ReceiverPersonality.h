#pragma once

// The command-line personalities of the receiver executable and the plans of
// the node children they start. Pure: the caller passes in the arguments, the
// home directory, its own environment and pid.

#include "receiver/vocabulary/ReceiverPersonalityChoice.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// An environment built key by key, in order; it replaces the child's whole.
using EnvironmentTable = std::vector<std::pair<std::string, std::string>>;

// The node environment of every node child, from this process's own variables.
EnvironmentTable receiverEnvironment(const std::string& home);

namespace ReceiverPersonality {

using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view)>;

inline constexpr std::string_view nodePath = "runtime/bin/node";
inline constexpr std::string_view claudeHostScript = "receiver/src/claude-host.mjs";
inline constexpr std::string_view codexHostScript = "receiver/src/codex-queue-host.mjs";
inline constexpr std::string_view codexProbeScript = "receiver/src/codex-probe.mjs";
inline constexpr std::string_view servicePath = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin";

EnvironmentTable nodeEnvironment(const std::string& home, const EnvironmentLookup& lookup);

// Begins with "/", is not "/" and is not exactly `home` (no normalisation).
bool usableStateDirectory(std::string_view value, std::string_view home);

struct ChildPlan {
    std::string executable;
    Arguments arguments;  // without the program name
    EnvironmentTable environment;
    std::optional<std::string> workingDirectory;
};

struct Context {
    std::string resources;
    std::string home;
    EnvironmentLookup lookup;
    int pid = 0;
    std::optional<std::string> currentDirectory;
};

// Absent when "--state-directory" has an unusable value (exit 2).
std::optional<ChildPlan> hostCommand(const std::string& mode, const Arguments& arguments, const Context& context);
// Absent without a usable state directory (exit 2).
std::optional<ChildPlan> probeCodex(const Arguments& arguments, const Context& context);

// Exit status that passes on a child's wait status. A child killed by a signal
// gives 128 + the signal, as shells report it, so it never reads as success.
int passOnStatus(int waitStatus);

// $HOME when set and absolute, else the password database's entry.
std::string userHome();
std::optional<std::string> environmentValue(std::string_view key);

} // namespace ReceiverPersonality

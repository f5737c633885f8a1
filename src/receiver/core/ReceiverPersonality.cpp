/*
 * Turns command-line arguments and a Context into a ChildPlan for a node process, without starting
 * anything. hostCommand and probeCodex check the state directory, pick a script under the resource
 * directory and extend the table from nodeEnvironment. Since that table replaces the child's
 * environment, a variable of this process reaches the child only if it is added here.
 * environmentValue and userHome are the parts that consult the real system.
 */
#include "receiver/core/ReceiverPersonality.h"

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

namespace ReceiverPersonality {

namespace {

std::string joined(std::string_view directory, std::string_view name)
{
    // A separator is added only when needed: "/a" and "/a/" both give "/a/home", and an empty
    // directory gives "/home".
    std::string path(directory);
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    return path;
}

} // namespace

EnvironmentTable nodeEnvironment(const std::string& home, const EnvironmentLookup& lookup)
{
    EnvironmentTable table{{"HOME", home}, {"PATH", std::string(servicePath)}, {"LANG", "ko_KR.UTF-8"}};
    // An empty CODEX_HOME counts as unset and is left out.
    if (const auto codexHome = lookup("CODEX_HOME"); codexHome && !codexHome->empty()) {
        table.emplace_back("CODEX_HOME", *codexHome);
    }
    return table;
}

bool usableStateDirectory(std::string_view value, std::string_view home)
{
    // The empty test must come first, because front() on an empty view is undefined.
    return !value.empty() && value.front() == '/' && value != "/" && value != home;
}

std::optional<ChildPlan> hostCommand(const std::string& mode, const Arguments& arguments, const Context& context)
{
    std::optional<std::string> stateDirectory;
    // A missing option just leaves MOVRA_RECEIVER_STATE_DIR out of the environment; only an
    // unusable value cancels the plan.
    if (const auto value = optionValue(arguments, "--state-directory")) {
        if (!usableStateDirectory(*value, context.home)) return std::nullopt;
        stateDirectory = value;
    }
    const std::string_view script = mode.starts_with("--claude-") ? claudeHostScript : codexHostScript;
    ChildPlan plan;
    plan.executable = joined(context.resources, nodePath);
    plan.arguments = {joined(context.resources, script), mode};
    plan.environment = nodeEnvironment(context.home, context.lookup);
    if (const auto thread = context.lookup("CODEX_THREAD_ID")) plan.environment.emplace_back("CODEX_THREAD_ID", *thread);
    plan.environment.emplace_back("MOVRA_RECEIVER_HOST_PARENT_PID", std::to_string(context.pid));
    if (const auto session = context.lookup("CLAUDE_CODE_SESSION_ID")) {
        plan.environment.emplace_back("CLAUDE_CODE_SESSION_ID", *session);
    }
    if (stateDirectory) plan.environment.emplace_back("MOVRA_RECEIVER_STATE_DIR", *stateDirectory);
    plan.workingDirectory = context.currentDirectory;
    return plan;
}

std::optional<ChildPlan> probeCodex(const Arguments& arguments, const Context& context)
{
    const auto stateDirectory = optionValue(arguments, "--state-directory");
    if (!stateDirectory || !usableStateDirectory(*stateDirectory, context.home)) return std::nullopt;
    ChildPlan plan;
    plan.executable = joined(context.resources, nodePath);
    plan.arguments = {joined(context.resources, codexProbeScript), "--probe-codex"};
    // HOME points inside the state directory, not at the user's home: for "/s" the child gets HOME
    // "/s/home" and MOVRA_RECEIVER_PROBE_ROOT "/s".
    plan.environment = nodeEnvironment(joined(*stateDirectory, "home"), context.lookup);
    plan.environment.emplace_back("MOVRA_RECEIVER_PROBE_ROOT", *stateDirectory);
    return plan;
}

// An exit with 3 stays 3, a kill by signal 9 gives 137, and any other wait status gives 2.
int passOnStatus(int waitStatus)
{
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return 2;
}

std::optional<std::string> environmentValue(std::string_view key)
{
    const char* value = std::getenv(std::string(key).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::string userHome()
{
    if (const auto home = environmentValue("HOME"); home && !home->empty() && home->front() == '/') return *home;
    std::array<char, 4096> buffer{};
    struct passwd entry {};
    struct passwd* result = nullptr;
    // The entry's strings lie in buffer, so the directory is returned as a copy. A failed lookup,
    // including a record too large for 4096 bytes, ends in an empty string.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr
        && result->pw_dir != nullptr) {
        return result->pw_dir;
    }
    return {};
}

} // namespace ReceiverPersonality

EnvironmentTable receiverEnvironment(const std::string& home)
{
    return ReceiverPersonality::nodeEnvironment(home, ReceiverPersonality::environmentValue);
}

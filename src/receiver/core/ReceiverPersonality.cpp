#include "receiver/core/ReceiverPersonality.h"

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

namespace ReceiverPersonality {

namespace {

constexpr std::array<std::string_view, 9> hostModes{
    "--codex-status", "--codex-connect", "--codex-inbox", "--codex-classify", "--codex-reply",
    "--claude-mcp", "--claude-watch", "--claude-hook", "--claude-host-probe"};

std::string joined(std::string_view directory, std::string_view name)
{
    std::string path(directory);
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    return path;
}

} // namespace

EnvironmentTable nodeEnvironment(const std::string& home, const EnvironmentLookup& lookup)
{
    EnvironmentTable table{{"HOME", home}, {"PATH", std::string(servicePath)}, {"LANG", "ko_KR.UTF-8"}};
    if (const auto codexHome = lookup("CODEX_HOME"); codexHome && !codexHome->empty()) {
        table.emplace_back("CODEX_HOME", *codexHome);
    }
    return table;
}

bool contains(const Arguments& arguments, std::string_view option)
{
    for (const auto& argument : arguments) {
        if (argument == option) return true;
    }
    return false;
}

std::optional<std::string> optionValue(const Arguments& arguments, std::string_view option)
{
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == option) {
            if (i + 1 < arguments.size()) return arguments[i + 1];
            return std::nullopt;
        }
    }
    return std::nullopt;
}

bool usableStateDirectory(std::string_view value, std::string_view home)
{
    return !value.empty() && value.front() == '/' && value != "/" && value != home;
}

Choice choose(const Arguments& arguments)
{
    if (contains(arguments, "--render-status-symbols")) return RenderStatusSymbols{};
    const bool rpc = contains(arguments, "--claude-session-relay-rpc");
    if (rpc || contains(arguments, "--claude-session-relay-watch")) return Relay{rpc};
    for (const auto& argument : arguments) {
        for (const auto mode : hostModes) {
            if (argument == mode) return HostCommand{argument};
        }
    }
    if (!contains(arguments, "--probe-codex")) return MenuBar{};
    return ProbeCodex{};
}

std::optional<ChildPlan> hostCommand(const std::string& mode, const Arguments& arguments, const Context& context)
{
    std::optional<std::string> stateDirectory;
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
    plan.environment = nodeEnvironment(joined(*stateDirectory, "home"), context.lookup);
    plan.environment.emplace_back("MOVRA_RECEIVER_PROBE_ROOT", *stateDirectory);
    return plan;
}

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

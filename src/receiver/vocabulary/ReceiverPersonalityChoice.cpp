/*
 * Maps a command line to one personality by looking for exact option strings in a fixed order,
 * where the first test that matches wins. The whole argument list is scanned each time, so an
 * option counts wherever it stands. A line that matches nothing becomes MenuBar.
 */
#include "receiver/vocabulary/ReceiverPersonalityChoice.h"

#include <array>

namespace ReceiverPersonality {

namespace {

constexpr std::array<std::string_view, 9> hostModes{
    "--codex-status", "--codex-connect", "--codex-inbox", "--codex-classify", "--codex-reply",
    "--claude-mcp", "--claude-watch", "--claude-hook", "--claude-host-probe"};

} // namespace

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
            // The following argument is returned as it is, even if it looks like another option;
            // an option in last place has no value.
            if (i + 1 < arguments.size()) return arguments[i + 1];
            return std::nullopt;
        }
    }
    return std::nullopt;
}

Choice choose(const Arguments& arguments)
{
    if (contains(arguments, "--render-status-symbols")) return RenderStatusSymbols{};
    const bool rpc = contains(arguments, "--claude-session-relay-rpc");
    if (rpc || contains(arguments, "--claude-session-relay-watch")) return Relay{rpc};
    // The outer loop runs over the arguments, so with two host modes present the one typed first
    // wins, not the one listed first in the table: "--claude-hook --codex-status" gives
    // "--claude-hook".
    for (const auto& argument : arguments) {
        for (const auto mode : hostModes) {
            if (argument == mode) return HostCommand{argument};
        }
    }
    if (!contains(arguments, "--probe-codex")) return MenuBar{};
    return ProbeCodex{};
}

} // namespace ReceiverPersonality

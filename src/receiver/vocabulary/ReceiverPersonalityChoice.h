#pragma once

// Which personality a command line of the receiver executable asks for. Apart
// from the rest of the personalities so that the desktop app, which must tell
// a menu-bar receiver from the relay watchers and host commands the same
// executable runs, reads the command line by the receiver's own rules.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ReceiverPersonality {

using Arguments = std::vector<std::string>;

bool contains(const Arguments& arguments, std::string_view option);
// The argument right after the first occurrence of `option`, when there is one.
std::optional<std::string> optionValue(const Arguments& arguments, std::string_view option);

struct RenderStatusSymbols {};
struct Relay {
    bool rpc = false;
};
struct HostCommand {
    std::string mode;
};
struct ProbeCodex {};
struct MenuBar {};
using Choice = std::variant<RenderStatusSymbols, Relay, HostCommand, ProbeCodex, MenuBar>;

// The personality of a command line whose first element is the program path.
Choice choose(const Arguments& arguments);

} // namespace ReceiverPersonality

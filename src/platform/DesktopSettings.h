#pragma once

// The running desktop's own settings program, opened at one of its pages.
// No portal or common command opens a settings page, so each desktop's
// program is known by name: XDG_CURRENT_DESKTOP says which desktops the
// session runs, and a page counts only where that desktop's program is
// installed. Where none is, the caller offers no control for the page.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace DesktopSettings {

enum class Page : std::uint8_t { notifications };

struct Command {
    std::string program; // an absolute path
    std::vector<std::string> arguments;
    bool operator==(const Command&) const = default;
};

// The first desktop of `currentDesktop` (XDG_CURRENT_DESKTOP: names separated
// by ':', compared without case) whose settings program `locate` finds.
// `locate` gives a bare program name's absolute path, or none.
std::optional<Command> find(Page page, std::string_view currentDesktop,
                            const std::function<std::optional<std::string>(std::string_view)>& locate);

// The same for this session: its XDG_CURRENT_DESKTOP and the programs on PATH.
std::optional<Command> find(Page page);

// Starts the program detached, as the desktop would; true once it has loaded.
bool open(const Command& command);

} // namespace DesktopSettings

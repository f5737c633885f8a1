/*
 * Maps the session's desktop names to an installed settings program and the argument that opens
 * one of its pages. The one-argument find passes the environment's desktop list and the program
 * lookup to the general find, which walks a fixed table; open then launches the resulting command.
 */
#include "platform/DesktopSettings.h"

#include "platform/Workspace.h"

#include <array>
#include <cstdlib>

namespace DesktopSettings {

namespace {

struct Known {
    std::string_view desktop;
    Page page;
    std::string_view program;
    std::string_view argument; // empty: the program opens at the page itself
};

// Plasma 6 names its program systemsettings, Plasma 5 systemsettings5.
constexpr std::array known{
    Known{"GNOME", Page::notifications, "gnome-control-center", "notifications"},
    Known{"KDE", Page::notifications, "systemsettings", "kcm_notifications"},
    Known{"KDE", Page::notifications, "systemsettings5", "kcm_notifications"},
    Known{"XFCE", Page::notifications, "xfce4-notifyd-config", ""},
};

// Folds ASCII letters only, so the result does not depend on the locale.
bool sameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

} // namespace

std::optional<Command> find(Page page, std::string_view currentDesktop,
                            const std::function<std::optional<std::string>(std::string_view)>& locate)
{
    std::size_t position = 0;
    // The bound is inclusive and position steps past each separator: for "ubuntu:GNOME" (12
    // characters) it goes 0, 7, 13 and the loop ends. An empty list yields one empty name, which
    // matches no entry.
    while (position <= currentDesktop.size()) {
        auto end = currentDesktop.find(':', position);
        if (end == std::string_view::npos) end = currentDesktop.size();
        const std::string_view desktop = currentDesktop.substr(position, end - position);
        position = end + 1;
        for (const Known& entry : known) {
            if (entry.page != page || desktop.empty() || !sameName(desktop, entry.desktop)) continue;
            // A match whose program is not found does not end the search: on KDE, systemsettings5
            // is tried after systemsettings, then the later desktops.
            if (auto program = locate(entry.program)) {
                Command command{std::move(*program), {}};
                if (!entry.argument.empty()) command.arguments.emplace_back(entry.argument);
                return command;
            }
        }
    }
    return std::nullopt;
}

std::optional<Command> find(Page page)
{
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    return find(page, desktop != nullptr ? std::string_view(desktop) : std::string_view(), Platform::findProgram);
}

bool open(const Command& command) { return Platform::launchProgram(command.program, command.arguments); }

} // namespace DesktopSettings

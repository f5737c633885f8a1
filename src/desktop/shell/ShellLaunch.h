#pragma once

// How this launch came about (the person, a login launch marked by its
// argument, a relaunch after an update) and what a second launch hands the
// running app over its local socket.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ShellLaunch {
    static constexpr std::string_view loginArgument = "--movra-login-launch";
    static constexpr std::string_view updateRelaunchArgument = "--movra-update-relaunch";
    // Beside the relaunch argument: the person asked for the install.
    static constexpr std::string_view updateForegroundArgument = "--movra-update-foreground";

    bool atLogin = false;          // the autostart entry started us
    bool updateRelaunch = false;   // the install helper did
    bool updateForeground = false; // ... after an install the person asked for
    std::vector<std::string> urls;

    // argv without argument zero; other "--" options are left to Qt.
    static ShellLaunch fromArguments(const std::vector<std::string>& arguments);
    // A relaunch after the person's own install comes back with its window,
    // as the announcement promised; any other relaunch stays hidden.
    bool background() const { return atLogin || (updateRelaunch && !updateForeground); }
};

// One line a second launch writes to the running app: "open" with its URLs,
// or a reopen when it has none.
namespace ShellHandOver {

inline constexpr std::size_t maxLineBytes = 64 * 1024;
inline constexpr std::size_t maxUrls = 32;
inline constexpr std::size_t maxUrlBytes = 4096;

struct Message {
    std::vector<std::string> urls; // empty: reopen
    bool operator==(const Message&) const = default;
};

// What this launch hands a running app: its URLs, or a reopen when it has
// none; nothing for a login launch, which must not bring the app forward.
std::optional<Message> forLaunch(const ShellLaunch& launch);

std::string encode(const Message& message); // JSON text plus "\n"
// The line without its "\n": {"urls": [text, ...]} with exact keys and bounds.
std::optional<Message> decode(std::string_view line);

} // namespace ShellHandOver

#pragma once

// `DesktopUpdateLocation`: the app runs from a place an update cannot replace.
// Linux has no translocation; a bundle on a read-only file system, or in a
// folder this user cannot write (the swap renames inside it), takes its place.

#include <optional>
#include <string>
#include <string_view>

namespace DesktopUpdateLocation {

struct Notice {
    std::string title;
    std::string detail;
    std::string button;
    bool operator==(const Notice&) const = default;
};

// The read-only flag of the file system holding `path`; none when it cannot be read.
std::optional<bool> readOnlyVolume(const std::string& path);
// Whether the folder holding the bundle lets this user rename in it; none when it cannot be checked.
std::optional<bool> replaceable(const std::string& bundlePath);

std::optional<Notice> notice(std::optional<bool> readOnlyVolume, std::optional<bool> replaceable, bool interactive);

} // namespace DesktopUpdateLocation

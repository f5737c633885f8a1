#pragma once

// Start at login on a Linux desktop: one XDG autostart entry,
// "<config home>/autostart/<name>.desktop", that runs the app's executable
// with a launch argument marking a login launch. Our entries carry a marker
// key naming the app; a file under our name without it was written by the
// person (or copied there by a desktop tool) and is never replaced or removed.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace XdgAutostart {

// The key that marks an entry as ours; its value is the app's identifier.
inline constexpr std::string_view markerKey = "X-Movra-Login-Item";

// The XDG config home: $XDG_CONFIG_HOME when set and absolute, else
// $HOME/.config with $HOME absolute; none when neither holds.
std::optional<std::string> configHome(std::optional<std::string_view> xdgConfigHome,
                                      std::optional<std::string_view> home);

enum class Presence : std::uint8_t {
    absent,        // no entry under our name
    ours,          // our entry, running `executable` with the login argument
    oursDisabled,  // our entry, switched off by the desktop's own settings
    oursElsewhere, // our entry, but it runs another executable or lacks the argument
    foreign,       // a file under our name that we did not write (or cannot read)
};

enum class Error : std::uint8_t {
    unusable, // the config or autostart folder cannot be used
    foreign,  // the file under our name is not ours: left as it is
    io,
};

class Autostart final {
public:
    // `folder` is the autostart folder itself; `name` the entry's file name
    // without ".desktop"; `identifier` the marker's value.
    Autostart(std::string folder, std::string name, std::string identifier, std::string displayName,
              std::string executable, std::string argument);

    std::expected<Presence, Error> inspect() const;
    // Writes our entry, replacing only an entry of ours.
    std::expected<void, Error> install() const;
    // Removes our entry; a missing one is success, a foreign one is kept.
    std::expected<void, Error> remove() const;

    std::string path() const;
    const std::string& folder() const { return folder_; }
    // The file's text as install() writes it.
    std::string render() const;

private:
    std::string folder_;
    std::string fileName_;
    std::string identifier_;
    std::string displayName_;
    std::string executable_;
    std::string argument_;
};

} // namespace XdgAutostart

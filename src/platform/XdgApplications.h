#pragma once

// An application's place on a Linux desktop: its desktop entry,
// "<data home>/applications/<identifier>.desktop", which declares the URL
// schemes it handles as x-scheme-handler types, and the default-handler lines
// for those schemes in "<config home>/mimeapps.list". Linux has no registry
// that learns this from the app bundle, so the app writes both itself at
// launch. Our entry carries a marker key naming the app; a file under our
// name without it belongs to someone else and is never replaced.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace XdgApplications {

inline constexpr std::string_view markerKey = "X-Movra-Application";
// Largest mimeapps.list read; the file of a long-used desktop holds a few
// hundred lines.
inline constexpr std::size_t maxMimeAppsBytes = 256 * 1024;
// Largest number of schemes one entry declares.
inline constexpr std::size_t maxSchemes = 8;

// The XDG data home: $XDG_DATA_HOME when set and absolute, else
// $HOME/.local/share with $HOME absolute; none when neither holds.
std::optional<std::string> dataHome(std::optional<std::string_view> xdgDataHome, std::optional<std::string_view> home);

struct Application {
    std::string identifier;           // the bundle identifier; the entry is <identifier>.desktop
    std::string name;                 // Name=
    std::string executable;           // absolute path; Exec= runs it with the URL
    std::vector<std::string> schemes; // lower-case URL schemes it handles
    // The class of the app's X11 windows (WM_CLASS), by which an X11 desktop
    // ties them to the entry (StartupWMClass=); on Wayland the app id, the
    // entry's own name, does. Empty: the entry names none.
    std::string windowClass;
    // An app a person never starts from a menu (a helper that another app
    // launches): its entry only ties its windows and its scheme to it.
    bool noDisplay = false;
};

// Absent when a field cannot be written into an entry: an identifier that is
// no valid desktop file id, a name or window class with control characters, a
// relative executable, a scheme outside RFC 3986's letters or too many of them.
std::optional<Application> make(std::string identifier, std::string name, std::string executable,
                                std::vector<std::string> schemes, std::string windowClass = {}, bool noDisplay = false);

// An app whose own bundle carries its entry (the desktop app's embedded
// receiver): that entry's schemes, window class and menu listing, with the
// executable where the bundle now lies. Absent when the entry is not one.
std::optional<Application> bundled(std::string_view entry, std::string identifier, std::string name,
                                   std::string executable);

std::string fileName(const Application& app);
std::vector<std::string> mimeTypes(const Application& app);
// The entry's text as the app writes it.
std::string render(const Application& app);

enum class EntryState : std::uint8_t {
    absent,  // nothing under our name
    current, // ours, running this executable and declaring exactly our schemes, window class and menu listing
    stale,   // ours, but naming another location, other schemes, another window class or listing
    foreign, // a file under our name that we did not write, or cannot read
};
// Judges the bytes of the file under our name (absent: no file).
EntryState inspect(std::optional<std::string_view> bytes, const Application& app);

enum class MimeAppsError : std::uint8_t { tooLarge, malformed };
// The mimeapps.list text (empty for a missing file) with `desktopFile` first
// among the defaults and the added associations of each of `mimeTypes`, every
// other line kept as it was. Absent when nothing needs to change.
std::expected<std::optional<std::string>, MimeAppsError>
makeDefault(std::string_view existing, std::string_view desktopFile, const std::vector<std::string>& mimeTypes);

enum class Step : std::uint8_t {
    written,
    unchanged,
    foreign,  // another's file (entry), or a link or special file (mimeapps.list): left alone
    unusable, // no usable folder, or an unreadable or oversize file
    failed,   // writing failed
};
struct Outcome {
    Step entry = Step::unusable;
    Step defaults = Step::unusable; // not tried unless the entry is ours
    bool operator==(const Outcome&) const = default;
};

// Writes the entry when it is missing or stale and then makes the app the
// default handler of its schemes. Plain file work; callers keep it off any
// event loop.
Outcome install(const Application& app, const std::string& dataHome, const std::string& configHome);

} // namespace XdgApplications

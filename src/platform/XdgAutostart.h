#pragma once

// Start at login on a Linux desktop: one XDG autostart entry,
// "<config home>/autostart/<name>.desktop", that runs the app's executable
// with a launch argument marking a login launch. Our entries carry a marker
// key naming the app; a file under our name without it was written by the
// person (or copied there by a desktop tool) and is never replaced or removed.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace XdgAutostart {

// Largest entry file read; an autostart entry is a few hundred bytes.
inline constexpr std::size_t maxFileBytes = 64 * 1024;

// An absolute path with no NUL: what an XDG base directory variable must hold.
bool absolute(std::optional<std::string_view> path);
// Without the spaces and tabs a desktop-entry line may carry around its parts.
std::string_view trim(std::string_view text);
// Largest number of arguments taken from an Exec line.
inline constexpr std::size_t maxArguments = 64;

// The key that marks an entry as ours; its value is the app's identifier.
inline constexpr std::string_view markerKey = "X-Movra-Login-Item";

// The XDG config home: $XDG_CONFIG_HOME when set and absolute, else
// $HOME/.config with $HOME absolute; none when neither holds.
std::optional<std::string> configHome(std::optional<std::string_view> xdgConfigHome,
                                      std::optional<std::string_view> home);

// What one [Desktop Entry] group says, as far as autostart cares.
struct Entry {
    std::optional<std::string> type;
    std::vector<std::string> exec; // the Exec line split into arguments
    bool hidden = false;           // Hidden=true: the desktop treats the entry as deleted
    bool gnomeDisabled = false;    // X-GNOME-Autostart-enabled=false
    std::optional<std::string> marker;
    std::vector<std::string> mimeTypes; // MimeType, split at ';', empty parts dropped
};

enum class ParseError : std::uint8_t { tooLarge, malformed };

// Reads an entry file's text; the first [Desktop Entry] group counts, other
// groups are skipped. A duplicate key, a line that is neither a group, a
// comment nor a key, a bad escape or an unbalanced quote in Exec is malformed.
// `marker` names the key whose value is the entry's marker (the app's entry
// and the login item mark theirs with different keys).
std::expected<Entry, ParseError> parse(std::string_view bytes, std::string_view marker = markerKey);

// The key file's escapes of a string value (\\, \n, \t, \r; \s for a space
// at either end), which parse() undoes.
std::string escapeValue(std::string_view value);

// An Exec value (after the key file's own escapes) split into arguments by the
// Desktop Entry quoting rules. Field codes (%f, %u, ...) are dropped, "%%" is
// a percent sign.
std::optional<std::vector<std::string>> splitExec(std::string_view value);
// The Exec value of the file for these arguments, quoted and escaped so that
// parse() gives them back.
std::string execValue(const std::vector<std::string>& arguments);

// Reads the regular file `name` in `dirFd`, never through a link, of at most
// `maxBytes`: its bytes and permission bits, or absent when there is no such file.
struct EntryFile {
    std::string bytes;
    unsigned mode = 0;
};
enum class ReadError : std::uint8_t {
    notPlain, // a link or a special file
    tooLarge, // over `maxBytes`
    unusable, // any other failure
};
std::expected<std::optional<EntryFile>, ReadError> readEntryFile(int dirFd, const std::string& name,
                                                                 std::size_t maxBytes);
// Writes `text` to a fresh temporary beside `name` (of `mode`) and renames it
// over `name`; with `noReplace` a file that appeared meanwhile is kept.
enum class WriteResult : std::uint8_t { written, exists, failed };
WriteResult replaceEntryFile(int dirFd, const std::string& name, std::string_view text, unsigned mode, bool noReplace);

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

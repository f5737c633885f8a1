#pragma once

// The desktop-entry key files of the XDG rules ("*.desktop", and the
// "mimeapps.list" lists written the same way): the one reader of an entry's
// [Desktop Entry] group, the quoting of its Exec line, and the read and the
// atomic replace of such a file in a folder, never through a link.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace XdgDesktopEntry {

// Largest entry file read; a desktop entry is a few hundred bytes.
inline constexpr std::size_t maxFileBytes = 64 * 1024;

// An absolute path with no NUL: what an XDG base directory variable must hold.
bool absolute(std::optional<std::string_view> path);
// Without the spaces and tabs a desktop-entry line may carry around its parts.
std::string_view trim(std::string_view text);
// Largest number of arguments taken from an Exec line.
inline constexpr std::size_t maxArguments = 64;

// What one [Desktop Entry] group says, as far as this system cares.
struct Entry {
    std::optional<std::string> type;
    std::vector<std::string> exec; // the Exec line split into arguments
    bool hidden = false;           // Hidden=true: the desktop treats the entry as deleted
    bool noDisplay = false;        // NoDisplay=true: menus do not list it; it still opens URLs
    bool gnomeDisabled = false;    // X-GNOME-Autostart-enabled=false
    std::optional<std::string> marker;
    std::vector<std::string> mimeTypes; // MimeType, split at ';', empty parts dropped
    std::optional<std::string> startupWMClass;
};

enum class ParseError : std::uint8_t { tooLarge, malformed };

// Reads an entry file's text; the first [Desktop Entry] group counts, other
// groups are skipped. A duplicate key, a line that is neither a group, a
// comment nor a key, a bad escape or an unbalanced quote in Exec is malformed.
// `marker` names the key whose value is the entry's marker (the app's entry
// and the login item mark theirs with different keys); none is read without it.
std::expected<Entry, ParseError> parse(std::string_view bytes, std::string_view marker = {});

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

} // namespace XdgDesktopEntry

/*
 * Builds an application's desktop entry and its default-handler lines, and brings the copies on
 * disk in line with them. make and bundled validate the raw fields into an Application, which
 * render turns into text and inspect compares with the bytes already on disk. install runs the
 * whole path: it opens the folder, judges the entry, writes it if absent or stale, and only then
 * lets makeDefault edit the list of defaults. That order matters, because the defaults name the
 * entry's file. The text functions touch no file, so the disk work stays in install and its folder
 * helper.
 */
#include "platform/XdgApplications.h"

#include "common/TextRules.h"
#include "common/UniqueFd.h"
#include "platform/XdgDesktopEntry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace XdgApplications {

using XdgDesktopEntry::absolute;
using XdgDesktopEntry::escapeValue;
using XdgDesktopEntry::trim;

namespace {

constexpr std::string_view defaultsGroup = "[Default Applications]";
constexpr std::string_view addedGroup = "[Added Associations]";
constexpr std::size_t maxEntryBytes = XdgDesktopEntry::maxFileBytes;

bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

// RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), here lower-case.
bool validScheme(std::string_view scheme)
{
    // The first character may pass alpha in upper case, but the check below then refuses it:
    // "Http" fails at the "H", while "web+x" passes.
    if (scheme.empty() || scheme.size() > 64 || !alpha(scheme.front())) return false;
    return std::ranges::all_of(scheme, [](char c) {
        return (c >= 'a' && c <= 'z') || digit(c) || c == '+' || c == '-' || c == '.';
    });
}

// A desktop file id: dot-separated parts of letters, digits, "-" and "_",
// none empty and none starting with a digit.
bool validIdentifier(std::string_view identifier)
{
    if (identifier.empty() || identifier.size() > 255) return false;
    std::size_t part = 0;
    for (std::size_t i = 0; i < identifier.size(); ++i) {
        const char c = identifier[i];
        if (c == '.') {
            // Here i equals part when the current part has no characters yet, which catches both a
            // leading dot and two dots in a row: in "a..b" the second dot is at 2, where part
            // already stands.
            if (i == part) return false;
            part = i + 1;
            continue;
        }
        // Only the first character of a part is barred from being a digit, so "org.app2" passes
        // and "org.2app" does not.
        if (i == part && digit(c)) return false;
        if (!alpha(c) && !digit(c) && c != '-' && c != '_') return false;
    }
    // A trailing dot leaves part equal to the size, so an identifier ending in an empty part is
    // refused here.
    return part < identifier.size();
}

// Splits a semicolon-separated value into trimmed items, dropping empty ones: "a.desktop;;
// b.desktop" gives two items. The items are views into the caller's text and must not outlive it.
std::vector<std::string_view> listValue(std::string_view value)
{
    std::vector<std::string_view> items;
    while (!value.empty()) {
        const auto semicolon = value.find(';');
        const std::string_view item = trim(value.substr(0, semicolon));
        if (!item.empty()) items.push_back(item);
        // The last item may lack its semicolon. That case needs its own branch, since npos + 1
        // wraps to 0, nothing would be removed and the loop would never end.
        value.remove_prefix(semicolon == std::string_view::npos ? value.size() : semicolon + 1);
    }
    return items;
}

// Puts the desktop file at the front and keeps the others in their order, removing its later
// mentions: "b.desktop;a.desktop" with a.desktop becomes "a.desktop;b.desktop;". The result is in
// one normal form, so applying it again changes nothing.
std::string withFirst(std::string_view value, std::string_view desktopFile)
{
    std::string list(desktopFile);
    list.push_back(';');
    for (const std::string_view item : listValue(value)) {
        if (item == desktopFile) continue;
        list.append(item);
        list.push_back(';');
    }
    return list;
}

} // namespace

// A relative or unset data home falls through to the home folder. A home of "/" gives
// "/.local/share" and "/home/u" gives "/home/u/.local/share", without a doubled slash.
std::optional<std::string> dataHome(std::optional<std::string_view> xdgDataHome, std::optional<std::string_view> home)
{
    if (absolute(xdgDataHome)) return std::string(*xdgDataHome);
    if (!absolute(home)) return std::nullopt;
    std::string path(*home);
    if (path.back() != '/') path.push_back('/');
    return path + ".local/share";
}

// The gate for values that end up in the entry's text or file name; render and install rely on its
// checks and do not repeat them. An empty window class is accepted, an empty name is not.
std::optional<Application> make(std::string identifier, std::string name, std::string executable,
                                 std::vector<std::string> schemes, std::string windowClass, bool noDisplay)
{
    if (!validIdentifier(identifier)) return std::nullopt;
    const auto plainText = [](const std::string& text) {
        return text.size() <= 256 && TextRules::validUtf8(text) && !TextRules::hasControlOrFormat(text);
    };
    if (name.empty() || !plainText(name) || !plainText(windowClass)) return std::nullopt;
    if (!absolute(executable) || !TextRules::validUtf8(executable) || TextRules::hasControlOrFormat(executable)) {
        return std::nullopt;
    }
    if (schemes.size() > maxSchemes || !std::ranges::all_of(schemes, validScheme)) return std::nullopt;
    // Sorting comes first because unique only drops neighbouring duplicates. The order also
    // matters later: inspect sorts the types it reads and compares them with mimeTypes, which
    // keeps this order.
    std::ranges::sort(schemes);
    schemes.erase(std::ranges::unique(schemes).begin(), schemes.end());
    return Application{std::move(identifier), std::move(name), std::move(executable), std::move(schemes),
                       std::move(windowClass), noDisplay};
}

// Takes the schemes, window class and listing from the bundle's entry, but the identifier, name
// and executable from the caller. An entry marked hidden counts as none.
std::optional<Application> bundled(std::string_view entry, std::string identifier, std::string name,
                                   std::string executable)
{
    const auto parsed = XdgDesktopEntry::parse(entry);
    if (!parsed || parsed->type != "Application" || parsed->hidden) return std::nullopt;
    constexpr std::string_view handler = "x-scheme-handler/";
    std::vector<std::string> schemes;
    for (const auto& type : parsed->mimeTypes) {
        // MIME types of other kinds are skipped. What follows the prefix is not checked here; make
        // refuses the whole application if one scheme is invalid.
        if (type.starts_with(handler)) schemes.push_back(type.substr(handler.size()));
    }
    return make(std::move(identifier), std::move(name), std::move(executable), std::move(schemes),
                parsed->startupWMClass.value_or(""), parsed->noDisplay);
}

std::string fileName(const Application& app) { return app.identifier + ".desktop"; }

std::vector<std::string> mimeTypes(const Application& app)
{
    std::vector<std::string> types;
    for (const auto& scheme : app.schemes) types.push_back("x-scheme-handler/" + scheme);
    return types;
}

// Optional keys are left out rather than written empty. inspect reads a missing window class as an
// empty string, so such an entry still matches its application.
std::string render(const Application& app)
{
    std::string text;
    text += "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Version=1.4\n";
    text += "Name=" + escapeValue(app.name) + "\n";
    // The URL arrives as the one argument; a running app gets it handed over.
    text += "Exec=" + XdgDesktopEntry::execValue({app.executable}) + " %u\n";
    text += "Terminal=false\n";
    if (app.noDisplay) text += "NoDisplay=true\n";
    text += "Categories=Network;\n";
    if (!app.windowClass.empty()) text += "StartupWMClass=" + escapeValue(app.windowClass) + "\n";
    if (!app.schemes.empty()) {
        text += "MimeType=";
        for (const auto& type : mimeTypes(app)) text += type + ";";
        text += "\n";
    }
    // Without the marker, inspect would take our own entry for a foreign one at the next launch
    // and it could no longer be updated.
    text += std::string(markerKey) + "=" + escapeValue(app.identifier) + "\n";
    return text;
}

// Ownership is settled before content: a file that does not parse or carries another marker is
// foreign whatever else it says. Only then can a difference make it stale and so open to
// replacement.
EntryState inspect(std::optional<std::string_view> bytes, const Application& app)
{
    if (!bytes) return EntryState::absent;
    const auto entry = XdgDesktopEntry::parse(*bytes, markerKey);
    if (!entry || entry->marker != app.identifier) return EntryState::foreign;
    auto declared = entry->mimeTypes;
    std::ranges::sort(declared);
    const std::string windowClass = entry->startupWMClass.value_or("");
    if (entry->type != "Application" || entry->exec != std::vector<std::string>{app.executable} || declared != mimeTypes(app) ||
        windowClass != app.windowClass || entry->noDisplay != app.noDisplay) {
        return EntryState::stale;
    }
    return EntryState::current;
}

// Works in two passes over the lines: the first checks the syntax and rewrites the entries that
// exist, the second inserts those that are missing. A malformed line fails the whole call, so no
// half-edited text is returned. For type t and a.desktop, "t=b.desktop" in the defaults becomes
// "t=a.desktop;b.desktop;", and a missing associations group is appended with "t=a.desktop;".
std::expected<std::optional<std::string>, MimeAppsError>
makeDefault(std::string_view existing, std::string_view desktopFile, const std::vector<std::string>& types)
{
    if (existing.size() > maxMimeAppsBytes) return std::unexpected(MimeAppsError::tooLarge);
    if (existing.find('\0') != std::string_view::npos || !TextRules::validUtf8(existing)) {
        return std::unexpected(MimeAppsError::malformed);
    }
    std::vector<std::string> lines;
    {
        std::string_view rest = existing;
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            lines.emplace_back(rest.substr(0, end));
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        }
    }
    const std::array<std::string_view, 2> groups = {defaultsGroup, addedGroup};
    // Per group: whether it exists, the line after its last entry, the types found.
    struct Group {
        std::optional<std::size_t> end;
        std::vector<std::string> found;
    };
    std::array<Group, 2> seen;
    bool changed = false;
    constexpr std::size_t none = 2; // in no group of ours
    std::size_t current = none;
    bool inAnyGroup = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        // Only the view loses the carriage return; the stored line keeps it unless the entry is
        // rewritten.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::string_view trimmed = trim(line);
        if (trimmed.empty() || trimmed.front() == '#') continue;
        if (trimmed.front() == '[') {
            if (trimmed.back() != ']') return std::unexpected(MimeAppsError::malformed);
            inAnyGroup = true;
            current = none;
            for (std::size_t g = 0; g < groups.size(); ++g) {
                if (trimmed == groups[g]) {
                    current = g;
                    // For a group without entries the insertion point is right below its header.
                    if (!seen[g].end) seen[g].end = i + 1;
                }
            }
            continue;
        }
        const auto equals = line.find('=');
        // Entries of other groups are checked too, although they are not edited. An entry before
        // the first group header also makes the text malformed.
        if (equals == std::string_view::npos || !inAnyGroup || trim(line.substr(0, equals)).empty()) {
            return std::unexpected(MimeAppsError::malformed);
        }
        if (current == none) continue;
        // Moves past each entry but not past comments or blank lines, so added types land directly
        // after the last entry and not below the gap before the next group.
        seen[current].end = i + 1;
        const std::string key(trim(line.substr(0, equals)));
        if (std::ranges::find(types, key) == types.end()) continue;
        seen[current].found.push_back(key);
        const std::string value = withFirst(line.substr(equals + 1), desktopFile);
        const std::string rewritten = key + "=" + value;
        // Compares with the normal form, so a value that already has our file first but lacks the
        // final semicolon is still rewritten once.
        if (trim(line.substr(equals + 1)) != value) {
            lines[i] = rewritten;
            changed = true;
        }
    }
    // Types a group lacks go after its last entry; a missing group goes last.
    // Inserting from the bottom keeps the earlier positions valid.
    std::array<std::size_t, 2> order = {0, 1};
    // A missing group sorts as lines.size() + 1, beyond any real position, so it is appended
    // before insertions shift the lines. With ends 3 and 8, the group at 8 is filled first and
    // position 3 stays valid.
    std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
        return seen[a].end.value_or(lines.size() + 1) > seen[b].end.value_or(lines.size() + 1);
    });
    for (const std::size_t g : order) {
        std::vector<std::string> missing;
        for (const auto& type : types) {
            if (std::ranges::find(seen[g].found, type) == seen[g].found.end()) {
                missing.push_back(type + "=" + std::string(desktopFile) + ";");
            }
        }
        if (missing.empty()) continue;
        changed = true;
        if (seen[g].end) {
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*seen[g].end), missing.begin(), missing.end());
        } else {
            // Separates the new group from the text above with one blank line, unless the text is
            // empty or already ends in one.
            if (!lines.empty() && !trim(lines.back()).empty()) lines.emplace_back();
            lines.emplace_back(groups[g]);
            lines.insert(lines.end(), missing.begin(), missing.end());
        }
    }
    // The empty optional tells install to skip the write, so an unchanged list keeps its file as
    // it is.
    if (!changed) return std::optional<std::string>{};
    std::string text;
    // Each line gets a newline, so a last line that had none gains one when the text is rewritten.
    for (const auto& line : lines) text += line + "\n";
    return std::optional<std::string>{std::move(text)};
}

namespace {

// Opens an absolute folder, making the missing ones (0700, as the XDG rules say).
UniqueFd openFolder(const std::string& path)
{
    if (!absolute(path)) return {};
    // Walks the path one prefix at a time: "/a/b" tries "/a", then "/a/b". Starting the search at
    // 1 skips the root slash, which would give an empty prefix. An existing folder is no error.
    for (std::size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return {};
        if (slash == std::string::npos) break;
    }
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// A file that exists where none was expected appeared after we looked, so it is reported as
// another's.
Step written(XdgDesktopEntry::WriteResult result)
{
    switch (result) {
    case XdgDesktopEntry::WriteResult::written: return Step::written;
    case XdgDesktopEntry::WriteResult::exists: return Step::foreign;
    case XdgDesktopEntry::WriteResult::failed: break;
    }
    return Step::failed;
}

} // namespace

// Both steps start out as unusable, so an early return reports that for whatever was not reached.
Outcome install(const Application& app, const std::string& dataHome, const std::string& configHome)
{
    Outcome outcome;
    const UniqueFd applications = openFolder(dataHome + "/applications");
    if (!applications) return outcome;
    const std::string name = fileName(app);
    const auto entry = XdgDesktopEntry::readEntryFile(applications.get(), name, maxEntryBytes);
    if (!entry) {
        // A link, a special file or one we cannot read is not ours to replace.
        outcome.entry = Step::foreign;
        return outcome;
    }
    // This flag also goes to the write below: a new entry must not replace a file that turned up
    // since the read, while a stale one of ours may be replaced.
    const bool absent = !*entry;
    switch (inspect(absent ? std::nullopt : std::optional<std::string_view>((*entry)->bytes), app)) {
    case EntryState::foreign: outcome.entry = Step::foreign; return outcome;
    case EntryState::current: outcome.entry = Step::unchanged; break;
    case EntryState::absent:
    case EntryState::stale:
        outcome.entry = written(XdgDesktopEntry::replaceEntryFile(applications.get(), name, render(app), 0644, absent));
        // Without our entry in place the defaults would point to a file that is missing or
        // outdated, so they are not tried.
        if (outcome.entry != Step::written) return outcome;
        break;
    }

    // With no schemes there is nothing to register, and the config folder is neither opened nor
    // created.
    if (app.schemes.empty()) {
        outcome.defaults = Step::unchanged;
        return outcome;
    }
    const UniqueFd config = openFolder(configHome);
    if (!config) return outcome;
    const std::string listName = "mimeapps.list";
    const auto list = XdgDesktopEntry::readEntryFile(config.get(), listName, maxMimeAppsBytes);
    if (!list) {
        if (list.error() == XdgDesktopEntry::ReadError::notPlain) outcome.defaults = Step::foreign;
        return outcome;
    }
    // A list the person keeps private stays so.
    const unsigned listMode = *list ? (*list)->mode : 0644;
    const auto updated = makeDefault(*list ? (*list)->bytes : std::string(), name, mimeTypes(app));
    // An oversize or malformed list is left untouched and the defaults stay unusable; the entry's
    // own result still stands.
    if (!updated) return outcome;
    if (!*updated) {
        outcome.defaults = Step::unchanged;
        return outcome;
    }
    outcome.defaults = written(XdgDesktopEntry::replaceEntryFile(config.get(), listName, **updated, listMode, false));
    return outcome;
}

} // namespace XdgApplications

/*
 * Turns desktop-entry text into an Entry and back, and moves such files to and from disk. parse()
 * walks the text line by line, passes string values through unescapeValue() and an Exec value on
 * to splitExec(). execValue() and escapeValue() apply the same two layers in the opposite order,
 * so a change to one side needs its match on the other. readEntryFile() and replaceEntryFile()
 * work relative to a folder descriptor that stays the caller's, and do not look at what the text
 * means. No state is kept between calls.
 */
#include "platform/XdgDesktopEntry.h"

#include "common/Crypto.h"
#include "common/PrivateFiles.h"
#include "common/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>

namespace XdgDesktopEntry {

// An unset path, an empty one and a relative one all give false. The NUL test matters because a
// view can carry one, while a C path call would stop there and use a shorter path.
bool absolute(std::optional<std::string_view> path)
{
    return path && !path->empty() && path->front() == '/' && path->find('\0') == std::string_view::npos;
}

// The result is a view into the caller's text and must not outlive it. A '\r' is not trimmed,
// which is why parse() takes it off first.
std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

namespace {

constexpr std::string_view entryGroup = "[Desktop Entry]";

bool keyCharacter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// A key, optionally with a locale in brackets ("Name[ko]").
bool validKey(std::string_view key)
{
    const auto bracket = key.find('[');
    // Without a bracket the count is npos, so the base is the whole key.
    const std::string_view base = key.substr(0, bracket);
    if (base.empty()) return false;
    for (const char c : base)
        if (!keyCharacter(c)) return false;
    if (bracket == std::string_view::npos) return true;
    // At least one character must stand between the brackets: "Name[]" leaves 2 from the bracket
    // on and is refused, "Name[k]" leaves 3 and passes.
    if (key.back() != ']' || key.size() - bracket < 3) return false;
    // The cast keeps the bytes of non-ASCII text from turning negative where char is signed, which
    // would make them look like control characters.
    for (const char c : key.substr(bracket + 1, key.size() - bracket - 2))
        if (c == '[' || c == ']' || c == '=' || static_cast<unsigned char>(c) < 0x20) return false;
    return true;
}

// The key file's escapes of string values: \s \n \t \r \\.
std::optional<std::string> unescapeValue(std::string_view value)
{
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            out.push_back(value[i]);
            continue;
        }
        // Steps onto the escaped character; a backslash that ends the value has none and fails.
        if (++i == value.size()) return std::nullopt;
        // In an Exec value, \" and \\" in the file both come out as \" here, so splitExec() sees
        // the same text for either spelling.
        switch (value[i]) {
        case 's': out.push_back(' '); break;
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case 'r': out.push_back('\r'); break;
        case '\\': out.push_back('\\'); break;
        // Exec's own quoting escapes pass through to splitExec.
        case '"': case '`': case '$': out.append({'\\', value[i]}); break;
        default: return std::nullopt;
        }
    }
    return out;
}

// Matches the exact lowercase words. "True" or "1" gives nothing, which parse() reports as
// malformed.
std::optional<bool> boolean(std::string_view value)
{
    if (value == "true") return true;
    if (value == "false") return false;
    return std::nullopt;
}

// Shared by both directions: splitExec() refuses these characters outside quotes and execValue()
// quotes an argument that holds one. The percent sign is absent because both handle it separately,
// by doubling.
bool reserved(char c)
{
    static constexpr std::string_view set = " \t\n\"'\\><~|&;$*?#()`";
    return set.find(c) != std::string_view::npos;
}

// Letters that may follow a percent sign. splitExec() drops these codes and fails on a letter not
// listed.
constexpr std::string_view fieldCodes = "fFuUdDnNickvm";

} // namespace

std::string escapeValue(std::string_view value)
{
    std::string escaped;
    for (const char c : value) {
        switch (c) {
        case '\\': escaped.append("\\\\"); break;
        case '\n': escaped.append("\\n"); break;
        case '\t': escaped.append("\\t"); break;
        case '\r': escaped.append("\\r"); break;
        default: escaped.push_back(c);
        }
    }
    // Spaces at either end would be trimmed by the reader.
    if (!escaped.empty() && escaped.back() == ' ') escaped.replace(escaped.size() - 1, 1, "\\s");
    // A value of one space is already \s at this point, so its front is a backslash and it is not
    // replaced twice. One escape at each end is enough, since trim() stops at the backslash and
    // leaves further spaces alone.
    if (!escaped.empty() && escaped.front() == ' ') escaped.replace(0, 1, "\\s");
    return escaped;
}

// One pass with two flags: `quoted` is true between quotes, `inArgument` once an argument has
// begun, even an empty one. So "" yields one empty argument while a run of blanks yields none. The
// value app "a b" %u gives the two arguments app and a b.
std::optional<std::vector<std::string>> splitExec(std::string_view value)
{
    std::vector<std::string> arguments;
    std::string current;
    bool inArgument = false;
    bool quoted = false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (quoted) {
            if (c == '"') {
                // Only the quote ends here; the argument runs on to the next blank.
                quoted = false;
            } else if (c == '\\') {
                if (++i == value.size()) return std::nullopt;
                const char next = value[i];
                if (next != '"' && next != '`' && next != '$' && next != '\\') return std::nullopt;
                current.push_back(next);
            } else if (c == '%') {
                // No field code inside quotes; "%%" is still a percent sign.
                if (++i == value.size() || value[i] != '%') return std::nullopt;
                current.push_back('%');
            } else {
                current.push_back(c);
            }
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n') {
            if (inArgument) {
                // Checked before adding, so 64 arguments fit and a 65th fails the whole value
                // instead of being cut off.
                if (arguments.size() == maxArguments) return std::nullopt;
                arguments.push_back(std::move(current));
                // A moved-from string has an unspecified value, so it is emptied before the next
                // argument uses it.
                current.clear();
                inArgument = false;
            }
            continue;
        }
        if (c == '"') {
            // A quote opens only at the start of an argument.
            if (inArgument) return std::nullopt;
            quoted = true;
            inArgument = true;
            continue;
        }
        // A dropped field code leaves `inArgument` as it was: %u on its own adds no empty
        // argument, while --url=%u becomes --url=.
        if (c == '%') {
            if (++i == value.size()) return std::nullopt;
            if (value[i] == '%') {
                current.push_back('%');
                inArgument = true;
            } else if (fieldCodes.find(value[i]) == std::string_view::npos) {
                return std::nullopt;
            }
            continue;
        }
        if (reserved(c)) return std::nullopt;
        current.push_back(c);
        inArgument = true;
    }
    // The end of the value does not close a quote.
    if (quoted) return std::nullopt;
    // The last argument has no blank after it to push it. A blank value gets past here with an
    // empty list, which is not a failure.
    if (inArgument) {
        if (arguments.size() == maxArguments) return std::nullopt;
        arguments.push_back(std::move(current));
    }
    return arguments;
}

std::string execValue(const std::vector<std::string>& arguments)
{
    std::string exec;
    for (const auto& argument : arguments) {
        if (!exec.empty()) exec.push_back(' ');
        // An empty argument needs quotes, or splitExec() would see only blanks and lose it. This
        // also means the first argument always leaves text in `exec`, so the separator test above
        // holds.
        bool quote = argument.empty();
        for (const char c : argument) quote = quote || reserved(c);
        if (quote) exec.push_back('"');
        for (const char c : argument) {
            // Doubled with or without quotes, because splitExec() reads %% as a percent sign in
            // both states.
            if (c == '%') {
                exec.append("%%");
                continue;
            }
            // The argument a$b becomes "a\$b" here and "a\\$b" after escapeValue(); reading undoes
            // the two steps in turn.
            if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) exec.push_back('\\');
            exec.push_back(c);
        }
        if (quote) exec.push_back('"');
    }
    // The key file's own escapes come last, so that the reader undoes them first.
    return escapeValue(exec);
}

// Stops at the first error and returns no partial entry. Size and NUL are checked before any line
// is looked at.
std::expected<Entry, ParseError> parse(std::string_view bytes, std::string_view marker)
{
    if (bytes.size() > maxFileBytes) return std::unexpected(ParseError::tooLarge);
    if (bytes.find('\0') != std::string_view::npos) return std::unexpected(ParseError::malformed);
    Entry entry;
    enum class Place { beforeGroups, inEntry, otherGroup } place = Place::beforeGroups;
    bool entrySeen = false;
    std::set<std::string, std::less<>> keys;
    while (!bytes.empty()) {
        const auto end = bytes.find('\n');
        std::string_view line = bytes.substr(0, end);
        // The last line may lack its newline; then the rest is consumed and the loop ends.
        bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::string_view trimmed = trim(line);
        if (trimmed.empty() || trimmed.front() == '#') continue;
        if (trimmed.front() == '[') {
            if (trimmed.back() != ']') return std::unexpected(ParseError::malformed);
            // Only the first [Desktop Entry] counts; a second one is another group.
            if (trimmed == entryGroup && !entrySeen) {
                entrySeen = true;
                place = Place::inEntry;
            } else {
                place = Place::otherGroup;
            }
            continue;
        }
        // Splits at the first '=', so a value may hold more of them.
        const auto equals = line.find('=');
        if (equals == std::string_view::npos || place == Place::beforeGroups)
            return std::unexpected(ParseError::malformed);
        const std::string_view key = trim(line.substr(0, equals));
        const std::string_view raw = trim(line.substr(equals + 1));
        // Key syntax is checked in skipped groups too, so a bad key there still rejects the file.
        // Duplicates and values are checked only in the entry group.
        if (!validKey(key)) return std::unexpected(ParseError::malformed);
        if (place != Place::inEntry) continue;
        // The locale is part of the key, so Name and Name[ko] are not duplicates.
        if (!keys.emplace(key).second) return std::unexpected(ParseError::malformed);
        if (key == "Type") {
            auto value = unescapeValue(raw);
            if (!value) return std::unexpected(ParseError::malformed);
            entry.type = std::move(*value);
        } else if (key == "Exec") {
            auto value = unescapeValue(raw);
            // The file's escapes must be undone before the Exec quoting is read.
            auto arguments = value ? splitExec(*value) : std::nullopt;
            if (!arguments) return std::unexpected(ParseError::malformed);
            entry.exec = std::move(*arguments);
        } else if (key == "Hidden") {
            const auto value = boolean(raw);
            if (!value) return std::unexpected(ParseError::malformed);
            entry.hidden = *value;
        } else if (key == "NoDisplay") {
            const auto value = boolean(raw);
            if (!value) return std::unexpected(ParseError::malformed);
            entry.noDisplay = *value;
        } else if (key == "X-GNOME-Autostart-enabled") {
            const auto value = boolean(raw);
            if (!value) return std::unexpected(ParseError::malformed);
            // Stored inverted, so that a missing key leaves the entry enabled.
            entry.gnomeDisabled = !*value;
        } else if (key == "MimeType") {
            auto value = unescapeValue(raw);
            if (!value) return std::unexpected(ParseError::malformed);
            // Views into `value`, which lives until the end of this branch.
            // "text/html;;text/plain;" adds two types.
            std::string_view rest = *value;
            while (!rest.empty()) {
                const auto semicolon = rest.find(';');
                const std::string_view part = rest.substr(0, semicolon);
                if (!part.empty()) entry.mimeTypes.emplace_back(part);
                rest.remove_prefix(semicolon == std::string_view::npos ? rest.size() : semicolon + 1);
            }
        } else if (key == "StartupWMClass") {
            auto value = unescapeValue(raw);
            if (!value) return std::unexpected(ParseError::malformed);
            entry.startupWMClass = std::move(*value);
        } else if (key == marker) {
            // An empty marker cannot match, since validKey() has refused empty keys. A marker that
            // equals one of the keys above is not seen here, because the earlier branch takes it.
            auto value = unescapeValue(raw);
            if (!value) return std::unexpected(ParseError::malformed);
            entry.marker = std::move(*value);
        }
    }
    if (!entrySeen) return std::unexpected(ParseError::malformed);
    return entry;
}

std::expected<std::optional<EntryFile>, ReadError> readEntryFile(int dirFd, const std::string& name,
                                                                 std::size_t maxBytes)
{
    // O_NOFOLLOW makes a link as the last path part fail with ELOOP. O_NONBLOCK keeps the open of
    // a FIFO from waiting for a writer, so the type check below can refuse it.
    UniqueFd file(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) {
        if (errno == ENOENT) return std::optional<EntryFile>{};
        if (errno == ELOOP) return std::unexpected(ReadError::notPlain);
        return std::unexpected(ReadError::unusable);
    }
    struct stat info {};
    // Asks the open descriptor, not the name, so type, size and mode belong to the file that is
    // read even if the name is replaced meanwhile.
    if (::fstat(file.get(), &info) != 0) return std::unexpected(ReadError::unusable);
    if (!S_ISREG(info.st_mode)) return std::unexpected(ReadError::notPlain);
    if (static_cast<std::uint64_t>(info.st_size) > maxBytes) return std::unexpected(ReadError::tooLarge);
    // The limit is passed on as well, because the file may grow after fstat().
    auto bytes = PrivateFiles::readAll(file.get(), maxBytes, static_cast<std::size_t>(info.st_size));
    if (!bytes) {
        return std::unexpected(bytes.error() == PrivateFiles::Error::tooLarge ? ReadError::tooLarge : ReadError::unusable);
    }
    return EntryFile{std::move(*bytes), info.st_mode & 0777U};
}

WriteResult replaceEntryFile(int dirFd, const std::string& name, std::string_view text, unsigned mode, bool noReplace)
{
    const auto random = Crypto::randomHex(8);
    if (!random) return WriteResult::failed;
    // The temporary sits in the same folder because a rename cannot cross file systems.
    const std::string temporary = "." + name + "." + *random;
    UniqueFd file(::openat(dirFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return WriteResult::failed;
    // The umask does not cut fchmod(), as it would a mode given to openat(). Until then the file
    // is open to its owner only.
    bool written = ::fchmod(file.get(), static_cast<mode_t>(mode)) == 0;
    // A write may take only part of the text, so the view shrinks by what was taken. An
    // interrupted call is repeated; a result of 0 counts as failure, or the loop might not end.
    while (written && !text.empty()) {
        const ssize_t put = ::write(file.get(), text.data(), text.size());
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) written = false;
        else text.remove_prefix(static_cast<std::size_t>(put));
    }
    file.reset();
    if (written && ::renameat2(dirFd, temporary.c_str(), dirFd, name.c_str(), noReplace ? RENAME_NOREPLACE : 0U) == 0) {
        return WriteResult::written;
    }
    // Saved before unlinkat() can overwrite it. It tells of the rename only when `written` is
    // true, so the result below tests both.
    const int error = errno;
    ::unlinkat(dirFd, temporary.c_str(), 0);
    return written && error == EEXIST ? WriteResult::exists : WriteResult::failed;
}

} // namespace XdgDesktopEntry

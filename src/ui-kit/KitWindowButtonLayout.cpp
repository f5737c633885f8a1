/*
 * Turns a desktop's button settings into the order of close and minimise at each side. forSession
 * chooses the source, takes values out of settings text with settingsValue and hands them to kde
 * or gtk, which add buttons through place. A parser that returns none lets the next source try,
 * while a parsed layout, even one without buttons, ends the search. No state is kept between
 * calls, and the settings arrive as text from the caller.
 */
#include "ui-kit/KitWindowButtonLayout.h"

#include <algorithm>

namespace KitWindowButtonLayout {

namespace {

constexpr std::string_view kdeDefaultLeft = "MS";
constexpr std::string_view kdeDefaultRight = "HIAX";

// Returns a view into the caller's text, empty when it is blank. Only spaces and tabs are removed,
// so settingsValue drops a carriage return itself.
std::string_view trim(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Without the cast, bytes of 0x80 and above would be negative where char is signed, and UTF-8 text
// would count as control characters.
bool control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

bool plain(std::string_view text)
{
    // The size is tested first, so an overlong text is not scanned. A tab counts as a control
    // character here.
    return text.size() <= maxLayoutBytes && std::ranges::none_of(text, control);
}

bool has(const Layout& layout, Button button)
{
    return std::ranges::find(layout.left, button) != layout.left.end() ||
           std::ranges::find(layout.right, button) != layout.right.end();
}

// A button named twice stays where it was named first.
void place(Layout& layout, std::vector<Button>& side, Button button)
{
    if (!has(layout, button)) side.push_back(button);
}

void gtkSide(Layout& layout, std::vector<Button>& side, std::string_view names)
{
    while (!names.empty()) {
        const auto comma = names.find(',');
        const std::string_view name = trim(names.substr(0, comma));
        if (name == "close") place(layout, side, Button::close);
        else if (name == "minimize") place(layout, side, Button::minimize);
        // The last name has no comma after it; the view is then emptied, which ends the loop.
        names.remove_prefix(comma == std::string_view::npos ? names.size() : comma + 1);
    }
}

void kdeSide(Layout& layout, std::vector<Button>& side, std::string_view letters)
{
    for (const char letter : letters) {
        if (letter == 'X') place(layout, side, Button::close);
        else if (letter == 'I') place(layout, side, Button::minimize);
    }
}

// Compares whole names between colons, case-sensitively: "ubuntu:GNOME" matches "GNOME", but
// "GNOME-Classic" alone does not.
bool names(const std::optional<std::string>& currentDesktop, std::initializer_list<std::string_view> wanted)
{
    if (!currentDesktop || currentDesktop->size() > maxLayoutBytes) return false;
    std::string_view rest = *currentDesktop;
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::string_view name = rest.substr(0, colon);
        if (std::ranges::find(wanted, name) != wanted.end()) return true;
        rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
    }
    return false;
}

} // namespace

Layout fallback() { return {{}, {Button::minimize, Button::close}}; }

std::optional<Layout> gtk(std::string_view text)
{
    if (!plain(text) || trim(text).empty()) return std::nullopt;
    Layout layout;
    // Only the first colon divides; GTK reads nothing after a second one as a side.
    const auto colon = text.find(':');
    // The left side is read first, so "close:close" puts the button at the left only. Without a
    // colon the whole text is the left side.
    gtkSide(layout, layout.left, text.substr(0, colon));
    if (colon != std::string_view::npos) gtkSide(layout, layout.right, text.substr(colon + 1));
    return layout;
}

std::optional<Layout> kde(std::optional<std::string_view> left, std::optional<std::string_view> right)
{
    if ((left && !plain(*left)) || (right && !plain(*right))) return std::nullopt;
    Layout layout;
    // A side given as an empty string stays without buttons; only an absent one takes the default.
    // With left "X" and right absent, close goes left and the right side keeps just minimise.
    kdeSide(layout, layout.left, left.value_or(kdeDefaultLeft));
    kdeSide(layout, layout.right, right.value_or(kdeDefaultRight));
    return layout;
}

std::optional<std::string> settingsValue(std::string_view text, std::string_view group, std::string_view key)
{
    if (text.size() > maxSettingsBytes || text.find('\0') != std::string_view::npos) return std::nullopt;
    std::optional<std::string> found;
    bool inGroup = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Moves on before the line is examined, so that every `continue` below goes to the next
        // line.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trim(line);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        if (line.front() == '[') {
            // Any other header ends the group, including a nested one: "[a][b]" is compared as
            // "a][b" and so does not match "a".
            inGroup = line.size() >= 2 && line.back() == ']' && line.substr(1, line.size() - 2) == group;
            continue;
        }
        const auto equals = line.find('=');
        if (!inGroup || equals == std::string_view::npos) continue;
        std::string_view name = trim(line.substr(0, equals));
        // KDE marks keys with flags after them: "Key[$i]" is Key, locked.
        if (const auto flags = name.find("[$"); flags != std::string_view::npos && name.back() == ']') {
            name = trim(name.substr(0, flags));
        }
        if (name != key) continue;
        std::string_view value = trim(line.substr(equals + 1));
        // The length test keeps a value that is a single quote mark from being taken as a pair.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        // The scan goes on after a match, so a later entry replaces this one, even from a repeated
        // group.
        found = std::string(value);
    }
    return found;
}

bool kdeDesktop(const std::optional<std::string>& currentDesktop) { return names(currentDesktop, {"KDE"}); }

bool gnomeDesktop(const std::optional<std::string>& currentDesktop)
{
    return names(currentDesktop, {"GNOME", "GNOME-Classic", "GNOME-Flashback", "Unity", "Budgie"});
}

Layout forSession(const Session& session)
{
    std::optional<Layout> layout;
    if (kdeDesktop(session.currentDesktop)) {
        constexpr std::string_view group = "org.kde.kdecoration2";
        // `left` and `right` own their strings and must outlive the call to kde, which receives
        // only views of them.
        const auto left = session.kwinrc ? settingsValue(*session.kwinrc, group, "ButtonsOnLeft") : std::nullopt;
        const auto right = session.kwinrc ? settingsValue(*session.kwinrc, group, "ButtonsOnRight") : std::nullopt;
        layout = kde(left ? std::optional<std::string_view>(*left) : std::nullopt,
                     right ? std::optional<std::string_view>(*right) : std::nullopt);
    }
    // A KDE session gets this far without a layout only when a value was too long or held control
    // characters, since missing keys or a missing kwinrc yield the defaults.
    if (!layout && session.gnomeLayout) layout = gtk(*session.gnomeLayout);
    if (!layout && session.gtkSettings) {
        if (const auto value = settingsValue(*session.gtkSettings, "Settings", "gtk-decoration-layout")) layout = gtk(*value);
    }
    Layout chosen = layout.value_or(fallback());
    // Applies to every source: "minimize:" ends up with minimise at the left and close at the
    // right.
    if (!has(chosen, Button::close)) chosen.right.push_back(Button::close);
    return chosen;
}

} // namespace KitWindowButtonLayout

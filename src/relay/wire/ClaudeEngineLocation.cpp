/*
 * Turns an engine's executable path into its kind and version by matching the text after the home
 * directory against two fixed layouts. The path must first be well formed and come back unchanged
 * from the resolver; only then are the prefixes tried, the rest split up and the version component
 * checked. Any mismatch along the way gives an absent result without a reason.
 */
#include "relay/wire/ClaudeEngineLocation.h"

#include <vector>

namespace {

constexpr std::string_view desktopPrefix = "/Library/Application Support/Claude/claude-code/";
constexpr std::string_view cliPrefix = "/.local/share/claude/versions/";

// The views point into the caller's text and must not outlive it. Empty components are kept, so
// "a//b" gives "a", "" and "b", which is how wellFormed notices a doubled slash.
std::vector<std::string_view> pieces(std::string_view text)
{
    std::vector<std::string_view> result;
    for (;;) {
        const auto slash = text.find('/');
        result.push_back(text.substr(0, slash));
        if (slash == std::string_view::npos) return result;
        text.remove_prefix(slash + 1);
    }
}

// Steps of the canonical form that need no file system.
bool wellFormed(std::string_view path)
{
    if (path.empty() || path.front() != '/' || path.back() == '/') return false;
    if (path.find('\0') != std::string_view::npos || path.find('\n') != std::string_view::npos) return false;
    if (path.size() > 4095) return false;
    for (const auto piece : pieces(path.substr(1))) {
        if (piece.empty() || piece == "." || piece == "..") return false;
    }
    return true;
}

} // namespace

std::optional<std::string> ClaudeEngineLocation::version(std::string_view text)
{
    std::array<std::uint32_t, 3> parts{};
    std::string_view rest = text;
    for (std::size_t index = 0; index < parts.size(); ++index) {
        const auto dot = rest.find('.');
        const bool last = index + 1 == parts.size();
        if (last != (dot == std::string_view::npos)) return std::nullopt;
        const std::string_view number = last ? rest : rest.substr(0, dot);
        // Nine digits reach at most 999999999, so the 32-bit value below cannot overflow.
        if (number.empty() || number.size() > 9) return std::nullopt;
        if (number.size() > 1 && number.front() == '0') return std::nullopt;
        std::uint32_t value = 0;
        for (const char c : number) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
        }
        parts[index] = value;
        if (!last) rest.remove_prefix(dot + 1);
    }
    // Arrays compare from the left, number by number: 2.2.0 passes, while 2.1.99 fails because 99
    // is below 328.
    if (parts < minimum) return std::nullopt;
    return std::string(text);
}

bool ClaudeEngineLocation::canonical(const std::string& path, const Resolver& resolver)
{
    return wellFormed(path) && resolver && resolver(path) == path;
}

std::optional<ClaudeEngineLocation> ClaudeEngineLocation::classify(const std::string& path, const std::string& home,
                                                                   const Resolver& resolver)
{
    // The home is checked as text only, so it must already be spelled the way the resolver spells
    // paths for a prefix to match.
    if (!wellFormed(home) || !canonical(path, resolver)) return std::nullopt;
    const std::string_view text = path;
    if (text.starts_with(home + std::string(desktopPrefix))) {
        const auto parts = pieces(text.substr(home.size() + desktopPrefix.size()));
        if (parts.size() != 6 || parts[2] != "claude.app" || parts[3] != "Contents" || parts[4] != "MacOS"
            || parts[5] != "claude") {
            return std::nullopt;
        }
        auto accepted = version(parts[0]);
        if (!accepted) return std::nullopt;
        return desktop(std::move(*accepted));
    }
    if (text.starts_with(home + std::string(cliPrefix))) {
        const std::string_view rest = text.substr(home.size() + cliPrefix.size());
        if (rest.find('/') != std::string_view::npos) return std::nullopt;
        auto accepted = version(rest);
        if (!accepted) return std::nullopt;
        return cli(std::move(*accepted));
    }
    return std::nullopt;
}

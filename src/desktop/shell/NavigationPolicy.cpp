/*
 * Sorts a web address into one of three destinations by comparing its scheme, host and port with
 * the home address. The text forms parse first and treat an address that does not parse as not
 * home, or as denied. The methods are const and read nothing but home_ and their arguments, so
 * they can be called in any order.
 */
#include "desktop/shell/NavigationPolicy.h"

#include <algorithm>
#include <optional>

namespace {

std::string lowered(std::string text)
{
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool pathStarts(const WebAddress& url, std::string_view prefix) { return url.path.starts_with(prefix); }

} // namespace

bool NavigationPolicy::isHome(const WebAddress& url) const
{
    return url.scheme == home_.scheme && url.host == home_.host && url.effectivePort() == home_.effectivePort();
}

bool NavigationPolicy::isHome(std::string_view url) const
{
    const auto parsed = WebAddress::parse(url);
    return parsed && isHome(*parsed);
}

bool NavigationPolicy::isHomeOrigin(std::string_view scheme, std::string_view host, std::uint32_t port) const
{
    // With port 0, "https" gives 443 and every other scheme gives 80.
    if (port == 0) port = scheme == "https" ? 443 : 80;
    if (home_.scheme.empty() || home_.scheme != scheme || !home_.host || *home_.host != host) return false;
    return home_.effectivePort() == port;
}

bool NavigationPolicy::microphoneAllowed(std::string_view scheme, std::string_view host, std::uint32_t port,
                                         bool mainFrame, bool microphoneOnly) const
{
    return mainFrame && microphoneOnly && isHomeOrigin(scheme, host, port);
}

NavigationPolicy::Destination NavigationPolicy::destination(std::string_view text, bool authentication) const
{
    const auto url = WebAddress::parse(text);
    if (!url || url->scheme.empty()) return Destination::denied;
    // Checked before isHome, which does not look at user or password: a home address carrying
    // either is denied here although isHome accepts it.
    if (url->user || url->password) return Destination::denied;
    // Home comes before the scheme list, so a home address with plain http stays embedded instead
    // of going external.
    if (isHome(*url)) return Destination::embedded;
    const std::string scheme = lowered(url->scheme);
    // During a sign-in another https host stays in the window.
    if (scheme == "https") return authentication ? Destination::embedded : Destination::external;
    if (scheme == "http" || scheme == "mailto" || scheme == "tel" || scheme == "movra-desktop-receiver") {
        return Destination::external;
    }
    return Destination::denied;
}

bool NavigationPolicy::isAuthentication(std::string_view text) const
{
    const auto url = WebAddress::parse(text);
    return url && isHome(*url) && (pathStarts(*url, "/auth/") || pathStarts(*url, "/legacy-link/"));
}

bool NavigationPolicy::isSignInPage(std::string_view text) const
{
    const auto url = WebAddress::parse(text);
    return url && isHome(*url)
           && (pathStarts(*url, "/login") || pathStarts(*url, "/auth/") || pathStarts(*url, "/legacy-link/"));
}

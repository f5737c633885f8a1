/*
 * Matches addresses of the app's own scheme against one table of pages. route picks a page for a
 * whole open request, and refusal explains in words why a single address gets none. Both use fits
 * and skip the integrations page without a shell, so a change to the matching has to keep the two
 * in step.
 */
#include "desktop/shell/ShellRoutes.h"

#include "desktop/onboarding/WebAddress.h"

namespace ShellRoutes {

namespace {

struct Rule {
    Route route;
    std::string_view host;
    bool plain;     // no user, password, query or fragment, empty path
    bool portAllowed;
};

// The order is the priority: an earlier row wins over a later one, whatever the order of the URLs.
constexpr Rule rules[] = {
    {Route::startupSettings, "startup-settings", true, false},
    {Route::onboarding, "onboarding", true, false},
    {Route::integrations, "integrations", true, false},
    {Route::settings, "settings", true, true},
    {Route::update, "update", true, false},
    {Route::receiver, "receiver", false, true},
};

bool fits(const WebAddress& url, const Rule& rule)
{
    // The comparison is exact, and an address without a host matches no rule.
    if (url.host != rule.host) return false;
    // A rule that is not plain accepts whatever follows the host, so its portAllowed is never
    // consulted.
    if (!rule.plain) return true;
    if (url.user || url.password || url.query || url.fragment || !url.path.empty()) return false;
    return rule.portAllowed || !url.port;
}

} // namespace

std::optional<Route> route(const std::vector<std::string>& urls, const std::optional<std::string>& scheme, bool hasShell)
{
    if (!scheme) return std::nullopt;
    std::vector<WebAddress> candidates;
    for (const auto& text : urls) {
        auto url = WebAddress::parse(text);
        if (url && url->scheme == *scheme) candidates.push_back(std::move(*url));
    }
    // Rules are the outer loop. If a request names the settings page first and the onboarding page
    // second, onboarding is returned, because its row comes first.
    for (const Rule& rule : rules) {
        if (rule.route == Route::integrations && !hasShell) continue;
        for (const auto& url : candidates) {
            if (fits(url, rule)) return rule.route;
        }
    }
    return std::nullopt;
}

std::optional<std::string> refusal(const std::string& url, const std::optional<std::string>& scheme, bool hasShell)
{
    if (!scheme) return "this app routes no page of its own scheme (no receiver)";
    const auto address = WebAddress::parse(url);
    if (!address) return std::string("not a URL");
    if (address->scheme != *scheme) return "not of the app's scheme " + *scheme + "://";
    std::string pages;
    for (const Rule& rule : rules) {
        if (rule.route == Route::integrations && !hasShell) continue;
        if (fits(*address, rule)) return std::nullopt;
        // Host names in the table are distinct, so once the host matches, no later rule can fit
        // and the extra parts must be the reason.
        if (address->host == rule.host) {
            return "the page \"" + std::string(rule.host) + "\" takes no "
                   + (rule.portAllowed ? "path, query, fragment or user" : "port, path, query, fragment or user");
        }
        pages += (pages.empty() ? "" : ", ") + std::string(rule.host);
    }
    // Page names are compared exactly: "Settings" is no page.
    return "no page \"" + address->host.value_or("") + "\" (the pages: " + pages + ")";
}

} // namespace ShellRoutes

/*
 * Maps URLs to the receiver page they ask for. schemes() derives the accepted texts from the
 * service description, and route() compares a set of URLs, such as the one launchURLs() filters
 * from the arguments, with them. The comparison is exact, so an added slash or query matches
 * nothing.
 */
#include "receiver/core/ReceiverUrlRoutes.h"

#include "common/StrictJson.h"
#include "receiver/core/ReceiverEndpoints.h"

#include <algorithm>

namespace ReceiverUrlRoutes {

namespace {

constexpr std::string_view productionOpen = "movra-receiver-prod://open";
constexpr std::string_view developmentOpen = "movra-desktop-receiver://open";
// URLs are compared whole; anything longer than this is no page of ours.
constexpr std::size_t maxURLBytes = 2048;

bool contains(const std::vector<std::string>& urls, std::string_view wanted)
{
    return std::ranges::find(urls, wanted) != urls.end();
}

} // namespace

std::optional<Schemes> schemes(const nlohmann::json& description)
{
    if (!description.is_object()) return std::nullopt;
    const auto endpoint = StrictJson::text(StrictJson::member(description, "endpoint"));
    if (!endpoint) return std::nullopt;
    Schemes found;
    if (ReceiverEndpoints::isProduction(*endpoint)) {
        found.open = productionOpen;
        found.page = "movra-prod://receiver";
    } else if (ReceiverEndpoints::isDevelopment(*endpoint)) {
        found.open = developmentOpen;
        found.page = "movra-dev://receiver";
    } else {
        return std::nullopt;
    }
    found.scheme = found.open.substr(0, found.open.find(':'));
    // A missing or non-text value falls back to the open URL, which route() accepts as a tray
    // page.
    found.returnURL = StrictJson::text(StrictJson::member(description, "returnURL")).value_or(found.open);
    return found;
}

std::optional<Route> route(const Schemes& schemes, const std::vector<std::string>& urls)
{
    const std::string prefix = schemes.scheme + "://";
    // The order of the rules decides, not that of the URLs: with both "notifications" and
    // "onboarding" in the set, onboarding wins.
    if (contains(urls, prefix + "onboarding")) return Route{Page::onboarding, std::nullopt};
    if (contains(urls, prefix + "notifications")) return Route{Page::notifications, std::nullopt};
    for (const auto host : ReceiverConnectionWizard::allHosts) {
        if (contains(urls, ReceiverConnectionWizard::connectionListURL(host, schemes.scheme))) {
            return Route{Page::connectionList, host};
        }
    }
    // A description that returns elsewhere leaves the tray to that page.
    if ((schemes.returnURL == schemes.open || schemes.returnURL == schemes.page)
        && (contains(urls, schemes.open) || contains(urls, schemes.returnURL))) {
        return Route{Page::open, std::nullopt};
    }
    return std::nullopt;
}

std::vector<std::string> launchURLs(const std::vector<std::string>& arguments)
{
    std::vector<std::string> urls;
    // Index 0 is skipped, as it holds the program's name.
    for (std::size_t index = 1; index < arguments.size(); ++index) {
        const auto& argument = arguments[index];
        // An argument of exactly 2048 bytes still passes; a longer one is dropped and the rest are
        // still looked at.
        if (argument.size() > maxURLBytes) continue;
        for (const std::string_view open : {productionOpen, developmentOpen}) {
            const std::string_view prefix = open.substr(0, open.find(':') + 3);
            if (argument.starts_with(prefix)) {
                urls.push_back(argument);
                break;
            }
        }
    }
    return urls;
}

} // namespace ReceiverUrlRoutes

/*
 * Builds the shell's configuration from two texts of a property list, or refuses with one error
 * value that doesn't tell the causes apart. The environment text decides which hosts the start
 * address may name and which title and badge go with it. The constructor is private and checks
 * nothing, so make is where the rules are enforced, and the address methods build on the home it
 * accepted.
 */
#include "desktop/shell/ShellConfiguration.h"

std::string_view ShellConfiguration::developmentHost() { return MOVRA_WEB_APP_HOST_DEVELOPMENT; }

const std::set<std::string, std::less<>>& ShellConfiguration::productionHosts()
{
    static const std::set<std::string, std::less<>> hosts{MOVRA_WEB_APP_HOST_PRODUCTION,
                                                          MOVRA_WEB_APP_HOST_PRODUCTION_CONNECT};
    return hosts;
}

std::expected<ShellConfiguration, ShellConfiguration::ConfigError> ShellConfiguration::make(
    const PropertyList::Dictionary& information)
{
    const auto refuse = std::unexpected(ConfigError::invalid);
    // A missing key becomes an empty text, which matches no environment below and is refused
    // there.
    const std::string environment = PropertyList::text(information, "MovraEnvironment").value_or("");
    const auto start = PropertyList::text(information, "MovraStartURL");
    if (!start) return refuse;
    auto home = WebAddress::parse(*start);
    // A path or query in the start address is accepted.
    if (!home || home->user || home->password || home->fragment) return refuse;
    // Host names compare exactly; a host with upper-case letters is another host.
    if (home->scheme != "https" || !home->host || home->port) return refuse;
    std::string title;
    std::string badge;
    if (environment == "dev") {
        if (*home->host != developmentHost()) return refuse;
        title = "Movra Desktop · DEV";
        badge = "DEV";
    } else if (environment == "production" || environment == "internal") {
        if (!productionHosts().contains(*home->host)) return refuse;
        title = environment == "production" ? "Movra Desktop" : "Movra Desktop · 상용 내부";
        badge = environment == "production" ? "" : "내부";
    } else {
        return refuse;
    }
    return ShellConfiguration(environment, std::move(*home), std::move(title), std::move(badge));
}

std::string ShellConfiguration::origin() const
{
    std::string text = home_.scheme + "://" + home_.host.value_or("");
    if (home_.port) text += ":" + std::to_string(*home_.port);
    return text;
}

// Starting from the origin drops home's own path and query.
std::string ShellConfiguration::externalConnections() const { return origin() + "/m/settings?tab=integrations#mcp"; }

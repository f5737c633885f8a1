#pragma once

// Which copy of the web service the desktop app serves, from two information
// keys of its own bundle, validated strictly; a build whose keys fail refuses
// to run.

#include "desktop/onboarding/WebAddress.h"
#include "platform/PropertyList.h"

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>

class ShellConfiguration final {
public:
    enum class ConfigError : std::uint8_t { invalid };

    static std::expected<ShellConfiguration, ConfigError> make(const PropertyList::Dictionary& information);

    // The production web-app host and the production connect host.
    static const std::set<std::string, std::less<>>& productionHosts();
    static std::string_view developmentHost();

    const std::string& environment() const { return environment_; }
    const WebAddress& home() const { return home_; }
    const std::string& title() const { return title_; }
    // No dock on Linux; kept because the title and the tests name it.
    const std::string& badge() const { return badge_; }
    // The web app's external-connections page: home with path "/m/settings",
    // query "tab=integrations" and fragment "mcp".
    std::string externalConnections() const;
    // scheme://host[:port] of home, as the page's own location.origin reads.
    std::string origin() const;

private:
    ShellConfiguration(std::string environment, WebAddress home, std::string title, std::string badge)
        : environment_(std::move(environment)), home_(std::move(home)), title_(std::move(title)),
          badge_(std::move(badge)) {}

    std::string environment_;
    WebAddress home_;
    std::string title_;
    std::string badge_;
};

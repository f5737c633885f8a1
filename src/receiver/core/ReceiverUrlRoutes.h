#pragma once

// The URLs of the receiver's own scheme: which page a set of URLs asks for,
// judged against the bundle's service description (its endpoint picks the
// scheme, its "returnURL" the page that shows the tray). Pure.

#include "receiver/vocabulary/ReceiverConnectionWizard.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ReceiverUrlRoutes {

struct Schemes {
    std::string open;       // "<scheme>://open"
    std::string page;       // the desktop app's receiver page
    std::string scheme;     // the open URL up to its first ":"
    std::string returnURL;  // "returnURL" of the description when text, else `open`

    bool operator==(const Schemes&) const = default;
};

// Absent for a description that is no object or has an unknown or missing endpoint.
std::optional<Schemes> schemes(const nlohmann::json& description);

enum class Page { onboarding, notifications, connectionList, open };
struct Route {
    Page page = Page::open;
    std::optional<ReceiverConnectionWizard::Host> host;  // connectionList only

    bool operator==(const Route&) const = default;
};

// The first rule any of the URLs meets, compared by exact text; absent when none does.
std::optional<Route> route(const Schemes& schemes, const std::vector<std::string>& urls);

// The arguments of a launch that are URLs of either receiver scheme, in order;
// a desktop file's "%u" hands them over this way.
std::vector<std::string> launchURLs(const std::vector<std::string>& arguments);

} // namespace ReceiverUrlRoutes

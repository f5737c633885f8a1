#pragma once

// Links to the AI vendors' official install and update pages, offered when the
// service reports an installation problem it could not fix itself.

#include "receiver/vocabulary/ReceiverConnectionWizard.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace ReceiverOfficialGuide {

struct Link {
    ReceiverConnectionWizard::Host host = ReceiverConnectionWizard::Host::codex;
    // A sentence saying what went wrong.
    std::string reason{};
    // A short label of the problem.
    std::string shortText{};

    // The label of the button that opens the link.
    static constexpr std::string_view title = "설치 안내 열기";

    // The vendor page of the link's host; never an address from the service.
    const std::string& url() const;

    bool operator==(const Link&) const = default;
};

// The official Claude Code setup page and the official Codex app page, on the
// vendors' documentation hosts (settings of the build).
const std::string& claudeSetup();
const std::string& codexApp();

// The setup page at its manual-update section, or nothing when the built
// address is not a usable https URL.
std::optional<std::string> claudeManualUpdate();

// An absolute https URL with a host name and no white space or control bytes.
bool isWebURL(std::string_view text);

// The service's guide object for `host`; nothing unless host and reason are known.
std::optional<Link> link(const nlohmann::json* value, ReceiverConnectionWizard::Host host);

} // namespace ReceiverOfficialGuide

#pragma once

// The wizard's position, the live-connection check of the verification step and
// the desktop app's one-shot Mac hand-over. Every change of position goes
// through the transitions here.

#include "receiver/vocabulary/ReceiverConnectionWizard.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace ReceiverConnectionWizard {

struct Navigation {
    bool presented = false;
    Step step = Step::mac;
    std::optional<Host> host{};
    bool waitingForMac = false;
    // Reserved: no transition sets these three.
    bool sharing = false;
    std::optional<Host> sharingHost{};
    std::optional<Step> beforeSharing{};
    std::optional<Step> problemReturn{};
    bool troubleshooting = false;
    bool includesPlugin = false;
    // Set directly by the driver when the person says whether the AI has MCP.
    bool existingMCP = false;

    void open(bool macReady, bool additional);
    void select(Host chosen);
    void restart();
    void next(bool allowed, bool pluginNeeded);
    void back();
    void observePluginProblem(bool problem, bool resolved);
    void observedMacReady(bool ready);
    void close();
    void resetAccount();

    std::vector<Step> flow(bool pluginNeeded) const;

    bool operator==(const Navigation&) const = default;
};

// When the chosen host's chat was last seen live on this Mac.
struct ConnectionCheck {
    std::int64_t atMs = 0;
    bool receiving = false;

    bool operator==(const ConnectionCheck&) const = default;
};

enum class VerifyOutcome : std::uint8_t { connected, ready, waiting, reconnect };

// management → "hosts" → host → "lastConnection"; any missing level or bad
// value gives nothing.
std::optional<ConnectionCheck> lastConnection(const nlohmann::json* management, Host host);

// `sinceMs` is when this attempt began, in milliseconds since 1970.
VerifyOutcome verifyOutcome(const std::optional<ConnectionCheck>& lastConnection,
                            std::optional<std::int64_t> sinceMs, bool rowReady);

// The desktop settings window's hand-over: a prepared Mac is taken at most once
// per opening.
struct MacHandoff {
    bool active = false;

    void open() { active = true; }
    void close() { active = false; }
    bool takePrepared(bool prepared);
};

} // namespace ReceiverConnectionWizard

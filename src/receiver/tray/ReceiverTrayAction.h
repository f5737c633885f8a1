#pragma once

// What the person pressed in the tray panel, and the record that binds each
// press to one operation of the receiver model.

#include "receiver/vocabulary/ReceiverConnectionWizard.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

struct ReceiverTrayAction {
    using Host = ReceiverConnectionWizard::Host;

    enum class Kind : std::uint8_t {
        host, acknowledgeAttention, rewake, guide, detail, card, reattach, copyConnection,
        help, copy, open, quit, copyReload, dismissEnded, update, reconnectLegacy, back,
    };

    Kind kind = Kind::back;
    // The payload of the host cases.
    std::optional<Host> host{};
    // The payload of `detail`.
    std::string text{};

    static ReceiverTrayAction of(Kind kind) { return {kind, std::nullopt, {}}; }
    static ReceiverTrayAction of(Kind kind, Host host) { return {kind, host, {}}; }
    static ReceiverTrayAction detail(std::string text) { return {Kind::detail, std::nullopt, std::move(text)}; }

    bool operator==(const ReceiverTrayAction&) const = default;
};

// Sixteen closures; the first five must be given, the others default to doing nothing.
struct ReceiverTrayActions {
    using Host = ReceiverConnectionWizard::Host;
    using HostAction = std::function<void(Host)>;
    using Plain = std::function<void()>;

    HostAction host;
    Plain help;
    Plain copy;
    Plain open;
    Plain quitCompletely;
    HostAction acknowledgeAttention = [](Host) {};
    HostAction rewake = [](Host) {};
    HostAction guide = [](Host) {};
    Plain copyReload = [] {};
    Plain dismissEnded = [] {};
    Plain update = [] {};
    std::function<void(const std::string&)> detail = [](const std::string&) {};
    Plain reconnectLegacy = [] {};
    std::function<void(std::optional<Host>)> card = [](std::optional<Host>) {};
    HostAction reattach = [](Host) {};
    HostAction copyConnection = [](Host) {};

    // Runs the member of the action's case; a host case without a host runs nothing.
    void perform(const ReceiverTrayAction& action) const;
};

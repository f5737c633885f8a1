#pragma once

// The desktop app's login-item state as its login-item channel reports it to
// the receiver app, with the web-login state carried along.

#include <cstdint>
#include <optional>
#include <string>

namespace ReceiverLoginItem {

enum class Operation : std::uint8_t { status, enable, disable };

struct State {
    bool enabled = false;
    bool canChange = false;
    bool needsSettings = false;
    // The raw web-login state and when it was set, milliseconds since 1970.
    std::optional<std::string> authentication{};
    std::optional<double> authenticationCheckedAtMs{};

    bool operator==(const State&) const = default;
};

} // namespace ReceiverLoginItem

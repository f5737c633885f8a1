#pragma once

// Where each address the web-app window meets goes: inside the window, to the
// person's default browser, or nowhere; and whether a page may be offered the
// microphone.

#include "desktop/onboarding/WebAddress.h"

#include <cstdint>
#include <string_view>

class NavigationPolicy final {
public:
    enum class Destination : std::uint8_t { embedded, external, denied };

    explicit NavigationPolicy(WebAddress home) : home_(std::move(home)) {}

    const WebAddress& home() const { return home_; }
    bool isHome(const WebAddress& url) const;
    bool isHome(std::string_view url) const;
    static std::uint32_t effectivePort(const WebAddress& url) { return url.effectivePort(); }
    // Port 0 stands for the scheme's default port.
    bool isHomeOrigin(std::string_view scheme, std::string_view host, std::uint32_t port) const;
    bool microphoneAllowed(std::string_view scheme, std::string_view host, std::uint32_t port, bool mainFrame,
                           bool microphoneOnly) const;
    Destination destination(std::string_view url, bool authentication) const;
    // A home address whose path begins with "/auth/" or "/legacy-link/".
    bool isAuthentication(std::string_view url) const;
    // isAuthentication, or a home address whose path begins with "/login".
    bool isSignInPage(std::string_view url) const;

private:
    WebAddress home_;
};

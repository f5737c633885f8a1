#pragma once

// A consent request of the receiver service, accepted only when its page is
// exactly an OAuth 2 authorization-code request with PKCE (S256) for the web
// app's own origin, its MCP resource and a loopback redirect on this machine;
// the classification of every navigation in the consent window against it;
// and the lease that shows one request at a time and never one identifier twice.
// Times are milliseconds since 1970.

#include "desktop/onboarding/WebAddress.h"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

enum class ReceiverConsentNavigation : std::uint8_t { consent, callback, signedOut, denied };
enum class ReceiverConsentOutcome : std::uint8_t { callback, cancelled, failed, signedOut };

class ReceiverConsentRequest final {
public:
    enum class Invalid : std::uint8_t { request };
    static constexpr std::int64_t maximumLifetimeMs = 180000;

    static std::expected<ReceiverConsentRequest, Invalid> make(std::string_view id, std::string_view authorizationURL,
                                                               std::string_view home, std::int64_t expiresAtMs,
                                                               std::int64_t nowMs);

    const std::string& id() const { return id_; }
    const WebAddress& authorizationURL() const { return authorization_; }
    const WebAddress& redirectURI() const { return redirect_; }
    const std::string& state() const { return state_; }
    std::int64_t expiresAtMs() const { return expiresAtMs_; }
    const WebAddress& home() const { return home_; }

    ReceiverConsentNavigation navigation(std::string_view url, bool mainFrame, std::string_view method) const;

    // Rules on single fields, shared with the tests.
    static bool base64URL(std::string_view text, std::size_t minimum, std::size_t maximum);
    static bool scopes(std::string_view text);

private:
    ReceiverConsentRequest(std::string id, WebAddress authorization, WebAddress redirect, std::string state,
                           std::int64_t expiresAtMs, WebAddress home)
        : id_(std::move(id)), authorization_(std::move(authorization)), redirect_(std::move(redirect)),
          state_(std::move(state)), expiresAtMs_(expiresAtMs), home_(std::move(home)) {}

    std::string id_;
    WebAddress authorization_;
    WebAddress redirect_;
    std::string state_;
    std::int64_t expiresAtMs_ = 0;
    WebAddress home_;
};

class ReceiverConsentLease final {
public:
    static constexpr std::size_t maximumRemembered = 255;

    bool begin(const ReceiverConsentRequest& request, bool sourceIsCurrent, std::int64_t nowMs);
    bool finish(std::string_view id);
    void invalidate() { current_.reset(); }
    const std::optional<ReceiverConsentRequest>& current() const { return current_; }

private:
    std::optional<ReceiverConsentRequest> current_;
    std::map<std::string, std::int64_t, std::less<>> consumed_;
};

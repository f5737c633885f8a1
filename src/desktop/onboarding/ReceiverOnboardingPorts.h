#pragma once

// What the consent channel and the onboarding are given instead of reaching
// for the system themselves: the owning thread's clock and timers, the web
// calls made inside the signed-in page, and the receiver coordinator's checks.
// The desktop app fills these from its event loop, its web window and its
// coordinator; tests fill them with a manual clock and stand-ins.

#include "desktop/supervision/ReceiverConsentOwner.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

// The owning thread's clock and timers. `after` runs a function on the owning
// thread once the delay has passed (a delay of 0 posts it); it never runs it
// inline. Every callback handed to a port must arrive through `after` or
// another hop onto the owning thread. `work` runs a function on a worker
// thread, for checks that take seconds (both bundles' signatures); the
// function hands its result back with `after` and a delay of 0. Without
// `work` such a check gets a thread of its own.
struct ReceiverOnboardingLoop {
    std::function<std::int64_t()> nowMs; // milliseconds since 1970
    std::function<void(std::chrono::milliseconds, std::function<void()>)> after;
    std::function<void(std::function<void()>)> work;
};

// How a web call made from the signed-in page failed.
struct ReceiverWebFailure {
    enum class Kind : std::uint8_t {
        http,        // the service answered with `status` outside 200 to 299
        unavailable, // not admitted, page not usable, answer malformed or too large
        script,      // the page script threw (context changed, abort, network, redirect)
    };
    Kind kind = Kind::unavailable;
    int status = 0;
    bool operator==(const ReceiverWebFailure&) const = default;
};

// One call through the signed-in page: path, method, payload; the answer's
// body (at most 32768 bytes) or its failure, delivered on the owning thread.
using ReceiverWebCall = std::function<void(const std::string& path, const std::string& method,
                                           const nlohmann::json& payload,
                                           std::function<void(std::expected<std::string, ReceiverWebFailure>)> done)>;

// The receiver coordinator as the consent channel and the onboarding see it.
struct ReceiverCoordinatorPorts {
    std::string consentStateRoot;
    std::string consentEndpoint;
    std::function<bool(std::int32_t)> isCurrentConsentProcess;
    std::function<std::optional<std::int32_t>()> currentConsentProcessIdentifier;
    // Reads both bundles and the owner's running code: called on a worker thread.
    std::function<std::expected<void, ReceiverConsentOwner::BootstrapOwnerFailure>(std::int32_t)> verifyBootstrapOwner;
    std::function<std::optional<std::string>(const std::optional<std::string>&)> accountGeneration;
    std::function<std::optional<std::string>()> bootstrapDeviceID;

    // The real checks: the process lock, the account file and the signatures.
    static ReceiverCoordinatorPorts from(ReceiverConsentOwner owner, ReceiverPrivateFiles files);
};

// The account signed in to the web app.
struct ReceiverShellAccount {
    std::string id;
    std::string label;
    bool operator==(const ReceiverShellAccount&) const = default;
};

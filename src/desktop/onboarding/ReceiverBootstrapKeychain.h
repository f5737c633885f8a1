#pragma once

// The device identity kept in one keychain item of the desktop app: service
// "<bundle identifier>.receiver-installation.v1", account
// "receiver-installation-v1", labelled "Movra installation key". The value is
// {"version": 1, "deviceID": lowercase UUID, "privateKey": the 32-byte P-256
// scalar in padded standard Base64}.
//
// An item that exists is never replaced, overwritten or deleted: one that
// cannot be read or does not match reads as `invalid`. Only a missing item
// with no expected device is created, and only when interaction is allowed.
// Blocking; run only on the identity worker, never on the main thread.

#include "desktop/onboarding/ReceiverBootstrapIdentity.h"
#include "platform/Keychain.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

class ReceiverBootstrapKeychain final {
public:
    enum class Failure : std::uint8_t { unavailable, invalid, missing, setupRequired, approvalRequired, cancelledOrDenied };
    static const char* message(Failure failure);
    static Failure classify(Platform::Keychain::Error error);

    static constexpr std::string_view account = "receiver-installation-v1";
    static constexpr std::string_view label = "Movra installation key";
    static constexpr std::size_t maximumStoredBytes = 1024;
    // How long one keychain call may take; a service that never answers ends here.
    static constexpr std::chrono::seconds callLimit{120};

    // `bundleIdentifier` absent: the service is "invalid.receiver-installation.v1".
    ReceiverBootstrapKeychain(std::shared_ptr<Platform::Keychain> keychain, const std::optional<std::string>& bundleIdentifier);

    const std::string& service() const { return service_; }

    std::expected<ReceiverBootstrapIdentity, Failure> identity(const std::optional<std::string>& expectedDeviceID,
                                                              bool interactive) const;
    // The same with an explicit deadline for each keychain call.
    std::expected<ReceiverBootstrapIdentity, Failure> identity(const std::optional<std::string>& expectedDeviceID,
                                                              bool interactive,
                                                              Platform::Keychain::Clock::time_point deadline) const;

    // The stored value's format.
    static std::optional<std::string> encode(const ReceiverBootstrapIdentity& identity);
    static std::optional<ReceiverBootstrapIdentity> decode(std::string_view stored);

private:
    std::expected<std::optional<ReceiverBootstrapIdentity>, Failure> read(bool interactive,
                                                                          Platform::Keychain::Clock::time_point deadline) const;

    std::shared_ptr<Platform::Keychain> keychain_;
    std::string service_;
};

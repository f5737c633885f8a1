#pragma once

// The desktop app's start at login: what the system reports, what the person
// chose, and the two seams the model drives (the system's login items and the
// stored choice), so that the model can be tested without a desktop.

#include <cstdint>
#include <expected>
#include <optional>

enum class LoginItemStatus : std::uint8_t { notRegistered, enabled, requiresApproval, notFound, unavailable };

// A raw status of the system service: 0 to 3 are the first four cases,
// anything else is `unavailable`.
LoginItemStatus loginItemStatus(std::int64_t raw);

enum class LoginItemServiceError : std::uint8_t { failed };

class LoginItemService {
public:
    virtual ~LoginItemService() = default;
    virtual LoginItemStatus status() = 0;
    virtual std::expected<void, LoginItemServiceError> registerItem() = 0;
    virtual std::expected<void, LoginItemServiceError> unregisterItem() = 0;
    virtual void openSettings() = 0;
};

class LoginItemPreferences {
public:
    virtual ~LoginItemPreferences() = default;
    // Absent: the person never chose.
    virtual std::optional<bool> requested() const = 0;
    virtual void setRequested(std::optional<bool> value) = 0;
    // The default registration has already been considered.
    virtual bool attempted() const = 0;
    virtual void setAttempted(bool value) = 0;
};

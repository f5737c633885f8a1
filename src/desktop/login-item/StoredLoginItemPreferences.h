#pragma once

// The person's start-at-login choice in the app's user defaults.

#include "desktop/login-item/DesktopUserDefaults.h"
#include "desktop/login-item/LoginItemStatus.h"

class StoredLoginItemPreferences final : public LoginItemPreferences {
public:
    static constexpr std::string_view requestedKey = "MovraLoginItemRequested.v1";
    static constexpr std::string_view attemptedKey = "MovraLoginItemAttempted.v1";

    explicit StoredLoginItemPreferences(DesktopUserDefaults defaults) : defaults_(std::move(defaults)) {}

    // A stored value of another type than a Boolean reads as no choice.
    std::optional<bool> requested() const override;
    void setRequested(std::optional<bool> value) override;
    bool attempted() const override;
    void setAttempted(bool value) override;

private:
    DesktopUserDefaults defaults_;
};

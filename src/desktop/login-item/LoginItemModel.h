#pragma once

// The start-at-login model: combines the system's login-item status with the
// person's stored choice into what the settings section shows and what the
// receiver's login-item channel may do. Main thread only.

#include "desktop/login-item/LoginItemStatus.h"

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

class LoginItemModel final {
public:
    enum class Failure : std::uint8_t { registerFailed, unregisterFailed };

    // Refreshes once.
    LoginItemModel(std::unique_ptr<LoginItemService> service, std::unique_ptr<LoginItemPreferences> preferences,
                   bool supported);

    void refresh();
    // Launch-time default: at login only notes how the app was started; on the
    // first ordinary launch registers unless the person had refused.
    void configureDefault(bool atLogin);
    void setEnabled(bool on);
    void retryRegistration();
    void openSettings();

    bool supported() const { return supported_; }
    LoginItemStatus status() const { return status_; }
    std::optional<Failure> failure() const { return failure_; }
    bool legacyLoginObserved() const { return legacyLoginObserved_; }

    bool requested() const;
    bool isOn() const;
    bool canChange() const;
    bool needsSettings() const;
    bool canRetryRegistration() const;
    std::string_view message() const;

    // Called after every refresh and after a login launch was noted.
    std::function<void()> didChange;

private:
    void changed() const;

    std::unique_ptr<LoginItemService> service_;
    std::unique_ptr<LoginItemPreferences> preferences_;
    bool supported_;
    LoginItemStatus status_ = LoginItemStatus::unavailable;
    std::optional<Failure> failure_;
    bool legacyLoginObserved_ = false;
};

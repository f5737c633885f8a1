/*
 * Keeps the person's stored choice and the service's actual status side by side, and derives from
 * both what the settings show. `refresh` reads the status; `setEnabled` stores the choice,
 * registers or unregisters, then refreshes again. `configureDefault` applies the first-run default
 * through that same path. The getters work on the status of the last refresh but read the
 * preferences anew.
 */
#include "desktop/login-item/LoginItemModel.h"

#include "common/ShownTexts.h"

namespace {

bool registrable(LoginItemStatus status)
{
    return status == LoginItemStatus::notRegistered || status == LoginItemStatus::notFound;
}

} // namespace

LoginItemModel::LoginItemModel(std::unique_ptr<LoginItemService> service,
                               std::unique_ptr<LoginItemPreferences> preferences, bool supported)
    : service_(std::move(service)), preferences_(std::move(preferences)), supported_(supported)
{
    refresh();
}

void LoginItemModel::changed() const
{
    if (didChange) didChange();
}

void LoginItemModel::refresh()
{
    // An unsupported build never asks the service for its status.
    status_ = supported_ ? service_->status() : LoginItemStatus::unavailable;
    const std::optional<bool> choice = preferences_->requested();
    // An absent choice counts as yes, since an empty optional differs from false. A failure is
    // forgotten only once status and choice agree: if registering fails and the status stays
    // `notRegistered` with choice true, the failure survives the refresh that ends `setEnabled`.
    const bool agrees =
        (choice != false && (status_ == LoginItemStatus::enabled || status_ == LoginItemStatus::requiresApproval)) ||
        (choice == false && status_ == LoginItemStatus::notRegistered);
    if (agrees) failure_.reset();
    // Reported even when nothing changed, so a `didChange` handler that calls `refresh` would
    // recurse without end.
    changed();
}

void LoginItemModel::configureDefault(bool atLogin)
{
    if (!supported_) return;
    refresh();
    if (atLogin) {
        // Started at login while our own entry is missing: the person added
        // the app to the login items by hand. Nothing is registered at login.
        legacyLoginObserved_ = status_ == LoginItemStatus::notRegistered;
        preferences_->setAttempted(true);
        changed();
        return;
    }
    // The default is applied once. A person who later removes the entry does not get it back at
    // the next ordinary start.
    if (preferences_->attempted()) return;
    preferences_->setAttempted(true);
    if (preferences_->requested() != false && registrable(status_)) setEnabled(true);
}

void LoginItemModel::setEnabled(bool on)
{
    if (!supported_) return;
    // The choice is stored before the service is called, so it stands even when registering fails
    // and `retryRegistration` can still act on it.
    preferences_->setRequested(on);
    preferences_->setAttempted(true);
    failure_.reset();
    refresh();
    // With `requiresApproval`, turning on only records the choice, because an entry already
    // exists. Turning off at `notRegistered` likewise has nothing to remove.
    if (on && registrable(status_)) {
        if (!service_->registerItem()) failure_ = Failure::registerFailed;
    } else if (!on && (status_ == LoginItemStatus::enabled || status_ == LoginItemStatus::requiresApproval ||
                       status_ == LoginItemStatus::notFound)) {
        if (!service_->unregisterItem()) failure_ = Failure::unregisterFailed;
    }
    refresh();
}

void LoginItemModel::retryRegistration()
{
    if (canRetryRegistration()) setEnabled(true);
}

void LoginItemModel::openSettings()
{
    if (supported_) service_->openSettings();
}

bool LoginItemModel::requested() const { return preferences_->requested().value_or(true); }

bool LoginItemModel::isOn() const
{
    // The status outranks the choice: an entry still enabled after a failed unregister shows as on
    // although the stored choice is false.
    if (status_ == LoginItemStatus::enabled || status_ == LoginItemStatus::requiresApproval) return true;
    if (preferences_->requested() == false) return false;
    switch (status_) {
    case LoginItemStatus::notFound: return true;
    case LoginItemStatus::notRegistered: return legacyLoginObserved_;
    default: return false;
    }
}

bool LoginItemModel::canChange() const { return supported_ && status_ != LoginItemStatus::unavailable; }

bool LoginItemModel::needsSettings() const
{
    if (!supported_) return false;
    switch (status_) {
    case LoginItemStatus::requiresApproval:
    case LoginItemStatus::notFound: return true;
    // Stays true after the person turns the item off, because an entry the app did not make is not
    // removed by `unregisterItem` here.
    case LoginItemStatus::notRegistered: return legacyLoginObserved_;
    default: return false;
    }
}

bool LoginItemModel::canRetryRegistration() const
{
    return supported_ && preferences_->requested() != false && registrable(status_);
}

std::string_view LoginItemModel::message() const
{
    // Failures come before the status, so a failed unregister is not hidden behind the text for
    // `enabled`.
    const bool refused = preferences_->requested() == false;
    if (failure_ == Failure::unregisterFailed)
        return ShownTexts::text("loginItem.unregisterFailed");
    if (failure_ == Failure::registerFailed)
        return ShownTexts::text("loginItem.registerFailed");
    switch (status_) {
    case LoginItemStatus::enabled:
        return ShownTexts::text("loginItem.enabled");
    case LoginItemStatus::requiresApproval:
        return ShownTexts::text("loginItem.disabledByDesktop");
    case LoginItemStatus::notFound:
        if (refused) return ShownTexts::text("loginItem.notFoundRefused");
        return ShownTexts::text("loginItem.notFound");
    case LoginItemStatus::notRegistered:
        if (legacyLoginObserved_) {
            if (refused) return ShownTexts::text("loginItem.ownEntryRefused");
            return ShownTexts::text("loginItem.ownEntry");
        }
        // Registration was tried and not refused, yet no entry exists; without an attempt or after
        // a refusal, the plain off text below applies.
        if (!refused && preferences_->attempted())
            return ShownTexts::text("loginItem.missing");
        return "로그인 시 자동으로 시작하지 않습니다. 모브라는 직접 열어 사용할 수 있습니다.";
    case LoginItemStatus::unavailable: break;
    }
    return "이 빌드에서는 로그인 시 시작 설정을 사용할 수 없습니다.";
}

/*
 * Reconciles the stored choice about starting at login with the state the system service reports.
 * refresh() re-reads the service and notifies through didChange; configureDefault() makes the
 * automatic registration at start-up, and setEnabled() carries out a choice and refreshes before
 * and after the service call. The queries and message() combine the status of the last refresh
 * with preferences read at call time, so a status changed outside the app shows only after another
 * refresh().
 */
#include "desktop/shell/LoginItemModel.h"

namespace {

// notFound counts as well, so registration can also be tried when the service does not find the
// item.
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
    status_ = supported_ ? service_->status() : LoginItemStatus::unavailable;
    const std::optional<bool> choice = preferences_->requested();
    // An unset choice differs from false and so counts as wanting the item: unset with enabled
    // agrees, while false with enabled does not and keeps an earlier failure.
    const bool agrees =
        (choice != false && (status_ == LoginItemStatus::enabled || status_ == LoginItemStatus::requiresApproval)) ||
        (choice == false && status_ == LoginItemStatus::notRegistered);
    if (agrees) failure_.reset();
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
    if (preferences_->attempted()) return;
    // Marked before registering, so that a failed first try is not repeated by the next
    // configureDefault(), which returns at the check above.
    preferences_->setAttempted(true);
    if (preferences_->requested() != false && registrable(status_)) setEnabled(true);
}

void LoginItemModel::setEnabled(bool on)
{
    if (!supported_) return;
    // Stored before the refresh, whose agreement check must see the new choice, and kept even when
    // the service call below fails.
    preferences_->setRequested(on);
    preferences_->setAttempted(true);
    failure_.reset();
    refresh();
    if (on && registrable(status_)) {
        if (!service_->registerItem()) failure_ = Failure::registerFailed;
    } else if (!on && (status_ == LoginItemStatus::enabled || status_ == LoginItemStatus::requiresApproval ||
                       status_ == LoginItemStatus::notFound)) {
        if (!service_->unregisterItem()) failure_ = Failure::unregisterFailed;
    }
    // The reported state has the last word: if registerItem() returned false but the status now
    // reads enabled, this clears the failure again.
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
    // What the system reports outranks the stored choice: an enabled item shows as on even after a
    // refusal, for instance when unregistering failed.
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
    const bool refused = preferences_->requested() == false;
    // A failure comes before the status texts, and stays until a refresh finds status and choice
    // in agreement or setEnabled() starts anew.
    if (failure_ == Failure::unregisterFailed)
        return "앱의 로그인 시 시작 선택은 껐지만 macOS 등록 해제를 확인하지 못했습니다. 시스템 설정에서 로그인 항목을 확인해 주세요.";
    if (failure_ == Failure::registerFailed)
        return "macOS에 로그인 시 시작을 등록하지 못했습니다. 등록 다시 시도 또는 macOS 로그인 항목 열기로 확인해 주세요.";
    switch (status_) {
    case LoginItemStatus::enabled:
        return "다음 Mac 로그인부터 모브라 수신기를 조용히 시작합니다. 수신 동의·일시 중지·자동 답장 설정은 그대로 유지됩니다.";
    case LoginItemStatus::requiresApproval:
        return "macOS 승인이 필요하거나 시스템 설정에서 실행이 해제되었습니다. 로그인 항목에서 이 모브라 앱을 허용해 주세요.";
    case LoginItemStatus::notFound:
        if (refused) return "앱의 로그인 시 시작 선택은 꺼져 있습니다. macOS 등록 상태는 로그인 항목에서 확인할 수 있습니다.";
        return "로그인 시 시작을 선택했지만 macOS 등록 상태를 확인하지 못했습니다. 등록 다시 시도 또는 macOS 로그인 항목 열기로 확인해 주세요.";
    case LoginItemStatus::notRegistered:
        if (legacyLoginObserved_) {
            if (refused) return "수신기 자동 시작을 껐습니다. macOS에 직접 추가한 로그인 항목은 시스템 설정에서 관리할 수 있습니다.";
            return "이번 Mac 로그인에서 모브라가 시작되었습니다. 기존 macOS 로그인 항목을 사용하며, 앱의 자동 시작 등록은 아직 없습니다.";
        }
        if (!refused && preferences_->attempted())
            return "앱에 등록된 로그인 시작 항목이 없습니다. 다시 켜거나 macOS의 기존 로그인 항목을 확인해 주세요.";
        return "로그인 시 자동으로 시작하지 않습니다. 모브라는 직접 열어 사용할 수 있습니다.";
    case LoginItemStatus::unavailable: break;
    }
    return "이 빌드에서는 로그인 시 시작 설정을 사용할 수 없습니다.";
}

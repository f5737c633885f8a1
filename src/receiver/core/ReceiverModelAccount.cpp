// The receiver model's account side: the display snapshot and readiness of the
// account, the receiving toggle and the way to the desktop app's pages.

#include "receiver/core/ReceiverModel.h"

#include "common/StrictJson.h"
#include "handshakes/ReceiverWebAuthentication.h"
#include "receiver/core/ReceiverBundle.h"
#include "receiver/core/ReceiverServiceDescription.h"
#include "receiver/tray/ReceiverManagedPresentation.h"

#include <algorithm>
#include <array>
#include <utility>

namespace {

// The desktop app's pages the receiver may open; no other page is ever opened.
constexpr std::array<std::string_view, 5> desktopPages{"settings", "integrations", "onboarding", "startup-settings",
                                                       "update"};

} // namespace

// Without a displayed snapshot the answer is false. Both displaySnapshot and wizardMacReady depend
// on this window, so changing it moves the freshness of the rows and the readiness of the wizard
// together.
bool ReceiverModel::snapshotRecent(std::int64_t nowMs) const
{
    // From one second ahead of the snapshot's time to fifteen seconds after it.
    if (!displayObservedAt_) return false;
    const std::int64_t age = nowMs - *displayObservedAt_;
    // Both ends are included: for a snapshot taken at 10000, the times 9000 and 25000 still pass,
    // while 8999 and 25001 do not.
    return age >= -1000 && age <= 15000;
}

// Passes the recorded login state on only while the process that owns it is still running.
// Otherwise the label is built from an empty state, though the time of the last check is handed
// over either way.
std::string ReceiverModel::webLoginLabel(const std::optional<ReceiverLoginItem::State>& status,
                                         std::optional<std::int32_t> ownerPID,
                                         const std::function<bool(std::int32_t)>& running, std::int64_t nowMs)
{
    std::optional<std::string_view> state;
    // The order matters: the optionals are tested before they are read, and the function is tested
    // before the call, because calling an empty std::function throws.
    if (status && status->authentication && ownerPID && running && running(*ownerPID)) state = *status->authentication;
    const std::optional<double> checkedAt = status ? status->authenticationCheckedAtMs : std::nullopt;
    return std::string(ReceiverWebAuthentication::label(state, checkedAt, nowMs));
}

ReceiverHostPresentation::Snapshot ReceiverModel::displaySnapshot(std::int64_t nowMs) const
{
    // A recent snapshot is not enough; the service must be ready at this moment too.
    const bool fresh = serviceReady_ && snapshotRecent(nowMs);
    const auto workspace = system_.workspace;
    const std::string webLogin = webLoginLabel(
        loginItem_.status(), loginItem_.ownerPID(),
        [workspace](std::int32_t pid) { return workspace && workspace->isRunningApplication(pid); }, nowMs);
    // An absent reading is handed on as a null pointer, here and for the plugin display below.
    const auto& management = account_.management();
    return ReceiverHostPresentation::snapshot(management ? &*management : nullptr, hostInstallations_,
                                              claudePluginDisplay_ ? &*claudePluginDisplay_ : nullptr,
                                              account_.signedIn(), account_.appAccountMatch(),
                                              account_.appAccountState(), fresh, webLogin);
}

void ReceiverModel::openMainPage(std::string_view page)
{
    if (isPreview_) return;
    // This comes before the page check, so outside integrated mode even an unlisted page name
    // leads to openMovra instead of being ignored.
    if (!system_.integratedMode || !system_.bundleIdentifier || !system_.bundle) {
        openMovra();
        return;
    }
    if (std::find(desktopPages.begin(), desktopPages.end(), page) == desktopPages.end()) return;
    const std::string_view scheme = system_.bundleIdentifier->ends_with(".prod") ? "movra-prod" : "movra-dev";
    if (system_.workspace) {
        system_.workspace->openURLs({std::string(scheme) + "://" + std::string(page)},
                                    ReceiverBundle::parentPath(*system_.bundle, 3));
    }
}

void ReceiverModel::openMovra()
{
    if (isPreview_ || !system_.workspace) return;
    // An integrated receiver never falls through to the web address: when the mode or the bundle
    // is not set, nothing opens at all.
    if (integrated_) {
        if (system_.integratedMode && system_.bundle) {
            system_.workspace->openApplication(ReceiverBundle::parentPath(*system_.bundle, 3));
        }
        return;
    }
    if (const auto address = serviceWebAddress(system_.resources)) system_.workspace->openURL(*address);
}

// Gives no address when the description cannot be read or its endpoint is missing or not a string,
// and openMovra then does nothing.
std::optional<std::string> ReceiverModel::serviceWebAddress(std::string_view resources)
{
    const auto description = ReceiverServiceDescription::read(resources);
    if (!description) return std::nullopt;
    const auto* endpoint = StrictJson::member(*description, "endpoint");
    if (endpoint == nullptr || !endpoint->is_string()) return std::nullopt;
    return ReceiverServiceLink::webAddress(endpoint->get<std::string>());
}

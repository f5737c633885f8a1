#pragma once

// The wiring between the consent channel and the onboarding that the app
// delegate makes at start-up: account changes and heartbeats drive the
// onboarding, the onboarding confirms its account through the channel, and
// the end of a consent window lets a waiting preparation resume.

#include "desktop/onboarding/ReceiverAccountOnboarding.h"
#include "desktop/onboarding/ReceiverConsentBridge.h"

namespace ReceiverOnboardingHooks {

// For `ReceiverAccountOnboarding::Ports::refreshIdentity`; the bridge must outlive the onboarding.
inline ReceiverAccountOnboarding::RefreshIdentity refreshIdentity(ReceiverConsentBridge& bridge)
{
    return [&bridge](std::function<void(std::optional<ReceiverShellAccount>)> done) { bridge.confirmedAccount(std::move(done)); };
}

inline void connect(ReceiverConsentBridge& bridge, ReceiverAccountOnboarding& onboarding)
{
    bridge.accountDidChange = [&onboarding](const std::optional<ReceiverShellAccount>& account) {
        onboarding.update(account, false);
    };
    bridge.consentDidEnd = [&onboarding] { onboarding.consentEnded(); };
}

} // namespace ReceiverOnboardingHooks

/*
 * Binds one consent owner and one private-files object into the plain functions that the consent
 * channel and the onboarding call.
 */
#include "desktop/onboarding/ReceiverOnboardingPorts.h"

#include <memory>

ReceiverCoordinatorPorts ReceiverCoordinatorPorts::from(ReceiverConsentOwner owner, ReceiverPrivateFiles files)
{
    // `std::function` needs copyable closures and the ports may be copied, so all copies share one
    // owner and one files object, which live until the last closure goes.
    auto sharedOwner = std::make_shared<ReceiverConsentOwner>(std::move(owner));
    auto sharedFiles = std::make_shared<ReceiverPrivateFiles>(std::move(files));
    ReceiverCoordinatorPorts ports;
    // Root and endpoint are read once here, while the closures below ask again on each call.
    ports.consentStateRoot = sharedFiles->stateRoot();
    ports.consentEndpoint = sharedFiles->endpoint();
    ports.isCurrentConsentProcess = [sharedOwner](std::int32_t pid) { return sharedOwner->isCurrentConsentProcess(pid); };
    ports.currentConsentProcessIdentifier = [sharedOwner] { return sharedOwner->currentConsentProcessIdentifier(); };
    ports.verifyBootstrapOwner = [sharedOwner](std::int32_t pid) { return sharedOwner->verifyBootstrapOwner(pid); };
    ports.accountGeneration = [sharedFiles](const std::optional<std::string>& account) {
        return sharedFiles->accountGeneration(account);
    };
    ports.bootstrapDeviceID = [sharedFiles] { return sharedFiles->bootstrapDeviceID(); };
    return ports;
}

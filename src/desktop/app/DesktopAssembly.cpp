#include "desktop/app/DesktopAssembly.h"

#include "desktop/app/DesktopAccountWiring.h"
#include "desktop/supervision/ReceiverCoordinator.h"
#include "desktop/supervision/views/ReceiverMainThreadLoop.h"
#include "desktop/updates/views/DesktopUpdatesApp.h"

#include <QApplication>

DesktopAssembly::DesktopAssembly(std::optional<Bundle> bundle, const ShellLaunch& launch) : bundle_(std::move(bundle))
{
    const Bundle* found = bundle_ ? &*bundle_ : nullptr;
    PropertyList::Dictionary information = found ? found->information() : PropertyList::Dictionary{};
    DesktopApp::Hooks hooks;
    // The embedded receiver: launched at start, re-opened when it ends, shown on request.
    if (found && PropertyList::boolean(information, "MovraEmbeddedReceiver").value_or(false)) {
        auto system = ReceiverCoordinator::System::live();
        ReceiverMainThreadLoop::bind(system, qApp);
        coordinator_ = std::make_unique<ReceiverCoordinator>(ReceiverCoordinator::Configuration::from(*found),
                                                             std::move(system));
    }
    if (coordinator_ && coordinator_->enabled()) {
        hooks.callbackScheme = coordinator_->callbackScheme();
        // The receiver app's start (the stray pass, the launch) does not hold the home page back.
        hooks.startReceiver = [this](DesktopApp& app) { app.afterHomeRequested([this] { coordinator_->openAtLaunch(); }); };
        hooks.openReceiver = [this](bool show, bool userInitiated) { coordinator_->open(show, userInitiated); };
        hooks.showConnectionStart = [this] { coordinator_->openConnectionWizard(); };
    }
    // Login item, consent bridge, onboarding and settings window.
    account_ = std::make_unique<DesktopAccountWiring>(found, coordinator_.get());
    account_->install(hooks);
    // Self-update and the quit gate (every quit passes through it).
    updates_ = DesktopUpdatesApp::wire(hooks, found, coordinator_.get(), launch);
    account_->installHandOver(updates_->updates());
    desktop_ = std::make_unique<DesktopApp>(std::move(information), launch, std::move(hooks));
    updates_->attach(*desktop_);
}

// Reverse order of making: the app first, the coordinator it calls last.
DesktopAssembly::~DesktopAssembly()
{
    desktop_.reset();
    updates_.reset();
    account_.reset();
    coordinator_.reset();
}

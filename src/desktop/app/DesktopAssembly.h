#pragma once

#include "desktop/shell/DesktopApp.h"
#include "desktop/shell/ShellLaunch.h"
#include "platform/Bundle.h"

#include <memory>
#include <optional>

class DesktopAccountWiring;
class DesktopUpdatesApp;
class ReceiverCoordinator;

// The desktop app as the product runs it: the embedded receiver's coordinator,
// the account wiring, self-update and the quit gate around one `DesktopApp`.
// The executable and the start benchmark assemble it the same way.
class DesktopAssembly final {
public:
    // Needs a running QApplication. Without a bundle there is no receiver, login item or update.
    DesktopAssembly(std::optional<Bundle> bundle, const ShellLaunch& launch);
    ~DesktopAssembly();
    DesktopAssembly(const DesktopAssembly&) = delete;
    DesktopAssembly& operator=(const DesktopAssembly&) = delete;

    DesktopApp& desktop() { return *desktop_; }
    // Ends the process once the update reads allow it (see `DesktopUpdatesApp::exit`).
    DesktopUpdatesApp& updates() { return *updates_; }

private:
    std::optional<Bundle> bundle_;
    std::unique_ptr<ReceiverCoordinator> coordinator_;
    std::unique_ptr<DesktopAccountWiring> account_;
    std::unique_ptr<DesktopUpdatesApp> updates_;
    std::unique_ptr<DesktopApp> desktop_;
};

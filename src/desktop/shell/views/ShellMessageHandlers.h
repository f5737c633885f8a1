#pragma once

// The page's script messages to one shell: each read without trust, then
// acted on only from the main frame of the home origin and within its
// window (identity refresh and connection help are throttled).

#include "desktop/shell/ShellPageMessages.h"

#include <QString>

#include <optional>

class Shell;

class ShellMessageHandlers final {
public:
    explicit ShellMessageHandlers(Shell& shell) : shell_(shell) {}
    ShellMessageHandlers(const ShellMessageHandlers&) = delete;
    ShellMessageHandlers& operator=(const ShellMessageHandlers&) = delete;

    // `isolatedOrigin` is the isolated world's own location, from the engine.
    void handle(const QString& name, const QString& isolatedOrigin, const QString& text);
    // The connection-help message counts only once the app installs its handler.
    void installConnectionHelp() { connectionHelpInstalled_ = true; }
    const std::optional<ShellPageMessages::ChromeGeometry>& chromeGeometry() const { return geometry_; }

private:
    Shell& shell_;
    bool connectionHelpInstalled_ = false;
    std::optional<ShellPageMessages::ChromeGeometry> geometry_;
    ShellMessageThrottle connectionThrottle_;
    ShellMessageThrottle identityThrottle_;
};

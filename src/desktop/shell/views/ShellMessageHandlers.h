#pragma once

// The page's script messages to one shell: each read without trust, then
// acted on only from the main frame of the home origin and within its
// window (identity refresh and connection help are throttled).

#include "desktop/shell/NavigationPolicy.h"
#include "desktop/shell/ShellConfiguration.h"
#include "desktop/shell/ShellPageMessages.h"

#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <optional>

class ShellDocument;
class ShellNavigation;

class ShellMessageHandlers final {
public:
    struct Context {
        const ShellConfiguration& config;
        const NavigationPolicy& policy;
        // The root window (not a pop-up), and the consent window.
        bool root = true;
        bool consent = false;
        // The page's address now.
        std::function<QUrl()> address;
        std::function<std::int64_t()> now;
        const std::function<void()>& identityNeedsRefresh;
        const std::function<void()>& connectionHelpOpen;
        ShellDocument& document;
        ShellNavigation& navigation;
        // Lays the window's own controls out around the page's header;
        // false where the window has none.
        std::function<bool(const ShellPageMessages::ChromeGeometry&)> placeChrome;
    };

    explicit ShellMessageHandlers(Context context) : context_(std::move(context)) {}
    ShellMessageHandlers(const ShellMessageHandlers&) = delete;
    ShellMessageHandlers& operator=(const ShellMessageHandlers&) = delete;

    // `isolatedOrigin` is the isolated world's own location, from the engine.
    void handle(const QString& name, const QString& isolatedOrigin, const QString& text);
    // The connection-help message counts only once the app installs its handler.
    void installConnectionHelp() { connectionHelpInstalled_ = true; }
    const std::optional<ShellPageMessages::ChromeGeometry>& chromeGeometry() const { return geometry_; }

private:
    Context context_;
    bool connectionHelpInstalled_ = false;
    std::optional<ShellPageMessages::ChromeGeometry> geometry_;
    ShellMessageThrottle connectionThrottle_;
    ShellMessageThrottle identityThrottle_;
};

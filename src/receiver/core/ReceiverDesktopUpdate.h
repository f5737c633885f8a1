#pragma once

// The receiver tray's row for a pending desktop-app update: the offer the
// desktop app's updater wrote into the state root ("desktop-update.json"),
// read through the strict handshake reader and checked against the build of
// the desktop app around this receiver. Read at most once every 5 seconds,
// since the tray asks on every rebuild. Main thread only, no Qt.

#include "receiver/tray/ReceiverHostPresentation.h"

#include <cstdint>
#include <optional>
#include <string>

class ReceiverDesktopUpdate final {
public:
    static constexpr std::int64_t cacheMs = 5000;

    struct Context {
        bool integrated = false;
        bool preview = false;
        bool review = false;
        ReceiverHostPresentation::Environment environment = ReceiverHostPresentation::Environment::unknown;
        std::string home;           // the user's home folder
        std::string receiverBundle; // this app's bundle, three components inside the desktop app's
    };

    explicit ReceiverDesktopUpdate(Context context) : context_(std::move(context)) {}

    // The row's title, or none: not embedded, a preview or review, an unknown
    // environment, no offer, or an offer not newer than the desktop app.
    std::optional<std::string> title(std::int64_t nowMs);

    // The state root of the display environment; none for an unknown one.
    std::optional<std::string> stateRoot() const;
    // The desktop app's "CFBundleVersion" as a decimal number; none when missing or not a number.
    std::optional<std::uint64_t> desktopBuild() const;

private:
    Context context_;
    std::optional<std::int64_t> checkedMs_; // the distant past
    std::optional<std::string> title_;
};

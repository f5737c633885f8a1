#pragma once

// The consent window: a window-modal child shell on the authorization page,
// whose navigations the consent request decides, ended once by its outcome
// (the callback, a cancel, a sign-out or a failure).

#include "desktop/onboarding/ReceiverConsentRequest.h"
#include "desktop/shell/ShellPageMessages.h"

#include <QUrl>

#include <optional>
#include <utility>

class Shell;

class ShellConsentWindow final {
public:
    ShellConsentWindow(Shell& shell, ReceiverConsentRequest request) : shell_(shell), request_(std::move(request)) {}

    // Opens the consent window of `request` as a child of `parent`.
    static Shell* present(Shell& parent, const ReceiverConsentRequest& request, const ShellAccount& account);
    void close(ReceiverConsentOutcome outcome);
    bool navigation(const QUrl& url, int type, bool isMainFrame);
    // The page loaded: after the admitted callback, the consent is over.
    void loaded();
    // The person closes the window: that ends the consent as cancelled.
    void windowCloses();

private:
    Shell& shell_;
    ReceiverConsentRequest request_;
    bool callbackStarted_ = false;
    bool ended_ = false;
    std::optional<QUrl> admittedCallback_;
};

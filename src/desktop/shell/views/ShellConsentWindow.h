#pragma once

// The consent window: a window-modal child shell on the authorization page,
// whose navigations the consent request decides, ended once by its outcome
// (the callback, a cancel, a sign-out or a failure).

#include "desktop/onboarding/ReceiverConsentRequest.h"

#include <QUrl>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

class QObject;

class ShellConsentWindow final {
public:
    struct Context {
        // Runs the later steps: none runs once it is gone.
        QObject& owner;
        std::function<std::int64_t()> now;
        // The page shows the home origin now.
        std::function<bool()> homeOriginNow;
        // Loads the admitted callback in the page.
        std::function<void(const QUrl&)> loadCallback;
        std::function<void()> closeWindow;
        const std::function<void(std::function<void(bool)>)>& canReturn;
        const std::function<void(ReceiverConsentOutcome)>& ended;
    };

    ShellConsentWindow(Context context, ReceiverConsentRequest request)
        : context_(std::move(context)), request_(std::move(request)) {}
    ShellConsentWindow(const ShellConsentWindow&) = delete;
    ShellConsentWindow& operator=(const ShellConsentWindow&) = delete;

    void close(ReceiverConsentOutcome outcome);
    bool navigation(const QUrl& url, int type, bool isMainFrame);
    // The page loaded: after the admitted callback, the consent is over.
    void loaded();
    // A load failed (an aborted one says nothing), the page's process ended
    // or the page asked for another window: the consent failed.
    void loadFailed(int errorCode);
    // The person closes the window: that ends the consent as cancelled.
    void windowCloses();

private:
    Context context_;
    ReceiverConsentRequest request_;
    bool callbackStarted_ = false;
    bool ended_ = false;
    std::optional<QUrl> admittedCallback_;
};

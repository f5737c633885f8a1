#include "desktop/shell/views/ShellConsentWindow.h"

#include "desktop/shell/views/ShellAddress.h"

#include <QPointer>
#include <QTimer>
#include <QWebEnginePage>

using ShellAddress::text;

void ShellConsentWindow::close(ReceiverConsentOutcome outcome)
{
    if (ended_) return;
    ended_ = true;
    if (context_.closeWindow) context_.closeWindow();
    if (context_.ended) context_.ended(outcome);
}

void ShellConsentWindow::loaded()
{
    if (callbackStarted_) close(ReceiverConsentOutcome::callback);
}

void ShellConsentWindow::loadFailed(int errorCode)
{
    // -3 is the engine's "aborted", the counterpart of a cancelled load.
    if (errorCode != -3) close(ReceiverConsentOutcome::failed);
}

void ShellConsentWindow::windowCloses()
{
    if (ended_) return;
    // The close request ends the consent; the window then closes with it.
    ended_ = true;
    if (context_.ended) context_.ended(ReceiverConsentOutcome::cancelled);
}

bool ShellConsentWindow::navigation(const QUrl& url, int type, bool isMainFrame)
{
    if (url.isEmpty()) return false;
    if (ended_) return false;
    if (admittedCallback_ && *admittedCallback_ == url && isMainFrame) {
        admittedCallback_.reset();
        return true;
    }
    QObject* const owner = &context_.owner;
    if (context_.now() >= request_.expiresAtMs()) {
        QTimer::singleShot(0, owner, [this] { close(ReceiverConsentOutcome::cancelled); });
        return false;
    }
    // The engine names no method: a form submission is the authorization
    // form's POST; everything else, redirects included, is a GET.
    const bool post = type == QWebEnginePage::NavigationTypeFormSubmitted;
    const std::string address = text(url);
    switch (request_.navigation(address, isMainFrame, post ? "POST" : "GET")) {
    case ReceiverConsentNavigation::signedOut:
        QTimer::singleShot(0, owner, [this] { close(ReceiverConsentOutcome::signedOut); });
        return false;
    case ReceiverConsentNavigation::denied:
        QTimer::singleShot(0, owner, [this] { close(ReceiverConsentOutcome::failed); });
        return false;
    case ReceiverConsentNavigation::consent:
        if (post && !(isMainFrame && context_.homeOriginNow())) {
            QTimer::singleShot(0, owner, [this] { close(ReceiverConsentOutcome::failed); });
            return false;
        }
        return true;
    case ReceiverConsentNavigation::callback: {
        // The engine wants its answer now; the decision awaits the consent
        // channel. Refuse this load, and load the callback ourselves once the
        // answer is yes. The answer may come after the window is gone.
        QPointer<QObject> alive(owner);
        auto decided = [this, alive, url](bool yes) {
            if (!alive || ended_) return;
            if (!yes) {
                close(ReceiverConsentOutcome::cancelled);
                return;
            }
            callbackStarted_ = true;
            admittedCallback_ = url;
            if (context_.loadCallback) context_.loadCallback(url);
        };
        QTimer::singleShot(0, owner, [this, decided] {
            if (ended_) return;
            if (!context_.canReturn) {
                close(ReceiverConsentOutcome::cancelled);
                return;
            }
            context_.canReturn(decided);
        });
        return false;
    }
    }
    return false;
}

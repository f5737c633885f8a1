/*
 * Opens a child shell for one consent request, rules on each navigation its page asks for, and
 * reports how the consent ended. Navigations go through the request's own verdict: allowed ones
 * load, while refused or expired ones end the consent. The callback address takes two passes: it
 * is first refused while an asynchronous yes or no is fetched, then loaded again under a one-time
 * admission. Whichever ending comes first sets `consentEnded_`, and later ones do nothing.
 */
#include "desktop/shell/views/Shell.h"

#include "desktop/shell/views/ShellAddress.h"
#include "desktop/shell/views/ShellParts.h"
#include "receiver/ui-kit/ReceiverScreenFit.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEngineProfile>

// The consent window: a window-modal child shell on the authorization page,
// whose navigations the consent request decides, ended by its outcome.

using ShellAddress::text;

// The returned pointer does not own the shell: `children_` of this shell does.
Shell* Shell::presentReceiverConsent(const ReceiverConsentRequest& request, const ShellAccount& account)
{
    auto child = std::unique_ptr<Shell>(new Shell(config_, page_->profile(), this, request));
    Shell* consent = child.get();
    consent->nowMs = nowMs;
    consent->allowsUserInterface = true;
    QWidget* window = consent->window_.get();
    window->setParent(window_.get(), Qt::Dialog);
    window->setWindowModality(Qt::WindowModal);
    window->setWindowTitle(QStringLiteral("현재 모브라 계정으로 연결 동의"));
    window->setToolTip(QString::fromStdString(account.label));
    // `boundedTo` takes the smaller value per dimension: with a limit of 1200 by 680, the window
    // becomes 650 by 680.
    window->resize(QSize(650, 720).boundedTo(
        ReceiverScreenFit::limit(ReceiverScreenFit::available(*window_), ReceiverScreenFit::frame(*window))));
    auto* cancel = new QPushButton(QStringLiteral("취소"), window);
    cancel->setObjectName(QStringLiteral("movra-consent-cancel"));
    cancel->setAccessibleName(QStringLiteral("AI 연결 동의 취소"));
    cancel->setShortcut(QKeySequence(Qt::Key_Escape));
    cancel->setMinimumSize(88, 44);
    connect(cancel, &QPushButton::clicked, consent, [consent] { consent->closeConsent(ReceiverConsentOutcome::cancelled); });
    auto* layout = qobject_cast<QVBoxLayout*>(window->layout());
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 12, 16, 0);
    row->addStretch();
    row->addWidget(cancel);
    layout->insertLayout(0, row);
    layout->setSpacing(12);
    children_.push_back(std::move(child));
    window_->show();
    window_->raise();
    window->show();
    consent->load(QUrl(QString::fromStdString(request.authorizationURL().text)));
    return consent;
}

// The flag is set before the window closes, so a call that arrives during `close()` returns at the
// guard and the outcome is reported once.
void Shell::closeConsent(ReceiverConsentOutcome outcome)
{
    if (!isConsentWindow() || consentEnded_) return;
    consentEnded_ = true;
    window_->close();
    if (receiverConsentEnded) receiverConsentEnded(outcome);
}

bool Shell::consentNavigation(const QUrl& url, int type, bool isMainFrame)
{
    if (url.isEmpty()) return false;
    if (consentEnded_) return false;
    // Lets through the load that `decided` starts below. It stands before the expiry check, so a
    // callback already approved still loads after the deadline, and the reset makes a repeat of
    // the address face the request again.
    if (admittedCallback_ && *admittedCallback_ == url && isMainFrame) {
        admittedCallback_.reset();
        return true;
    }
    // The deadline itself counts as expired. Closing waits for the event loop, so the window does
    // not close inside the engine's navigation callback.
    if (now() >= consent_->expiresAtMs()) {
        QTimer::singleShot(0, this, [this] { closeConsent(ReceiverConsentOutcome::cancelled); });
        return false;
    }
    // The engine names no method: a form submission is the authorization
    // form's POST; everything else, redirects included, is a GET.
    const bool post = type == QWebEnginePage::NavigationTypeFormSubmitted;
    const std::string address = text(url);
    switch (consent_->navigation(address, isMainFrame, post ? "POST" : "GET")) {
    case ReceiverConsentNavigation::signedOut:
        QTimer::singleShot(0, this, [this] { closeConsent(ReceiverConsentOutcome::signedOut); });
        return false;
    case ReceiverConsentNavigation::denied:
        QTimer::singleShot(0, this, [this] { closeConsent(ReceiverConsentOutcome::failed); });
        return false;
    case ReceiverConsentNavigation::consent:
        // A form post passes only from the main frame while the page shows the home origin; a GET
        // with this verdict needs neither.
        if (post && !(isMainFrame && homeOriginNow())) {
            QTimer::singleShot(0, this, [this] { closeConsent(ReceiverConsentOutcome::failed); });
            return false;
        }
        return true;
    case ReceiverConsentNavigation::callback: {
        // The engine wants its answer now; the decision awaits the consent
        // channel. Refuse this load, and load the callback ourselves once the
        // answer is yes.
        QPointer<Shell> self(this);
        // The answer may come after the shell is destroyed or the consent has ended, hence the
        // guarded pointer and the second look at the flag.
        auto decided = [self, url](bool yes) {
            Shell* const shell = self.data();
                if (!shell || shell->consentEnded_) return;
            if (!yes) {
                shell->closeConsent(ReceiverConsentOutcome::cancelled);
                return;
            }
            shell->consentCallbackStarted_ = true;
            // Must be set before `load`, whose navigation request comes back to this method and
            // would otherwise ask for a decision again.
            shell->admittedCallback_ = url;
            shell->page_->load(url);
        };
        QTimer::singleShot(0, this, [self, decided] {
            Shell* const shell = self.data();
                if (!shell || shell->consentEnded_) return;
            if (!shell->receiverConsentCanReturn) {
                shell->closeConsent(ReceiverConsentOutcome::cancelled);
                return;
            }
            shell->receiverConsentCanReturn(decided);
        });
        return false;
    }
    }
    return false;
}

#include "desktop/shell/views/ShellConsentWindow.h"

#include "desktop/shell/views/Shell.h"

#include "desktop/shell/views/ShellAddress.h"
#include "desktop/shell/views/ShellParts.h"
#include "ui-kit/KitWindowFront.h"
#include "ui-kit/ReceiverScreenFit.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEngineProfile>

using ShellAddress::text;

Shell* ShellConsentWindow::present(Shell& parent, const ReceiverConsentRequest& request, const ShellAccount& account)
{
    auto child = std::unique_ptr<Shell>(new Shell(parent.config_, parent.page_->profile(), &parent, request));
    Shell* consent = child.get();
    consent->nowMs = parent.nowMs;
    consent->allowsUserInterface = true;
    QWidget* window = consent->window_.get();
    window->setParent(parent.window_.get(), Qt::Dialog);
    window->setWindowModality(Qt::WindowModal);
    window->setWindowTitle(QStringLiteral("현재 모브라 계정으로 연결 동의"));
    window->setToolTip(QString::fromStdString(account.label));
    window->resize(QSize(650, 720).boundedTo(
        ReceiverScreenFit::limit(ReceiverScreenFit::available(*parent.window_), ReceiverScreenFit::frame(*window))));
    auto* cancel = new QPushButton(QStringLiteral("취소"), window);
    cancel->setObjectName(QStringLiteral("movra-consent-cancel"));
    cancel->setAccessibleName(QStringLiteral("AI 연결 동의 취소"));
    cancel->setShortcut(QKeySequence(Qt::Key_Escape));
    cancel->setMinimumSize(88, 44);
    QObject::connect(cancel, &QPushButton::clicked, consent, [consent] { consent->closeConsent(ReceiverConsentOutcome::cancelled); });
    auto* layout = qobject_cast<QVBoxLayout*>(window->layout());
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 12, 16, 0);
    row->addStretch();
    row->addWidget(cancel);
    layout->insertLayout(0, row);
    layout->setSpacing(12);
    parent.children_.push_back(std::move(child));
    KitWindowFront::bringToFront(*parent.window_);
    window->show();
    consent->load(QUrl(QString::fromStdString(request.authorizationURL().text)));
    return consent;
}

void ShellConsentWindow::close(ReceiverConsentOutcome outcome)
{
    if (ended_) return;
    ended_ = true;
    shell_.window_->close();
    if (shell_.receiverConsentEnded) shell_.receiverConsentEnded(outcome);
}

void ShellConsentWindow::loaded()
{
    if (callbackStarted_) close(ReceiverConsentOutcome::callback);
}

void ShellConsentWindow::windowCloses()
{
    if (ended_) return;
    // The close request ends the consent; the window then closes with it.
    ended_ = true;
    if (shell_.receiverConsentEnded) shell_.receiverConsentEnded(ReceiverConsentOutcome::cancelled);
}

bool ShellConsentWindow::navigation(const QUrl& url, int type, bool isMainFrame)
{
    if (url.isEmpty()) return false;
    if (ended_) return false;
    if (admittedCallback_ && *admittedCallback_ == url && isMainFrame) {
        admittedCallback_.reset();
        return true;
    }
    if (shell_.now() >= request_.expiresAtMs()) {
        QTimer::singleShot(0, &shell_, [this] { close(ReceiverConsentOutcome::cancelled); });
        return false;
    }
    // The engine names no method: a form submission is the authorization
    // form's POST; everything else, redirects included, is a GET.
    const bool post = type == QWebEnginePage::NavigationTypeFormSubmitted;
    const std::string address = text(url);
    switch (request_.navigation(address, isMainFrame, post ? "POST" : "GET")) {
    case ReceiverConsentNavigation::signedOut:
        QTimer::singleShot(0, &shell_, [this] { close(ReceiverConsentOutcome::signedOut); });
        return false;
    case ReceiverConsentNavigation::denied:
        QTimer::singleShot(0, &shell_, [this] { close(ReceiverConsentOutcome::failed); });
        return false;
    case ReceiverConsentNavigation::consent:
        if (post && !(isMainFrame && shell_.homeOriginNow())) {
            QTimer::singleShot(0, &shell_, [this] { close(ReceiverConsentOutcome::failed); });
            return false;
        }
        return true;
    case ReceiverConsentNavigation::callback: {
        // The engine wants its answer now; the decision awaits the consent
        // channel. Refuse this load, and load the callback ourselves once the
        // answer is yes.
        QPointer<Shell> self(&shell_);
        auto decided = [self, url](bool yes) {
            Shell* const shell = self.data();
            if (!shell || shell->consent_->ended_) return;
            if (!yes) {
                shell->consent_->close(ReceiverConsentOutcome::cancelled);
                return;
            }
            shell->consent_->callbackStarted_ = true;
            shell->consent_->admittedCallback_ = url;
            shell->page_->load(url);
        };
        QTimer::singleShot(0, &shell_, [self, decided] {
            Shell* const shell = self.data();
            if (!shell || shell->consent_->ended_) return;
            if (!shell->receiverConsentCanReturn) {
                shell->consent_->close(ReceiverConsentOutcome::cancelled);
                return;
            }
            shell->receiverConsentCanReturn(decided);
        });
        return false;
    }
    }
    return false;
}

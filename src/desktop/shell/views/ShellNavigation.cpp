#include "desktop/shell/views/Shell.h"

#include "desktop/shell/views/ShellAddress.h"
#include "desktop/shell/views/ShellParts.h"

#include <QMessageBox>
#include <QTimer>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineProfile>

#include <algorithm>

// Navigation: what the window may load, who started a navigation, pop-ups,
// links handed to the system, and what each load's outcome means.

using ShellAddress::authPath;
using ShellAddress::text;

bool Shell::decideNavigation(const QUrl& url, int type, bool isMainFrame)
{
    if (isConsentWindow()) return consentNavigation(url, type, isMainFrame);
    if (url.isEmpty() || !url.isValid()) return false;
    if (!isMainFrame && (url.scheme() == QStringLiteral("https") || url.toString() == QStringLiteral("about:blank"))) {
        return true;
    }
    const std::string address = text(url);
    // A redirect belongs to the navigation it continues.
    if (isMainFrame && type != QWebEnginePage::NavigationTypeRedirect) navigationFromHome_ = startedByHome(address);
    if (isMainFrame && policy_.isHome(address) && authPath(url) && !authentication_) {
        if (!navigationFromHome_) {
            // Not shown to come from the home page (a frame of another origin
            // may aim its links at the top): the window stays as it is until
            // the home page's report of the action is taken, which then
            // starts the sign-in (on this shell's own timer, so never after it).
            whenSourceTaken(address, [this, url] {
                if (authentication_ || !homeOriginNow()) return;
                authentication_ = true;
                load(url);
            });
            return false;
        }
        authentication_ = true;
    }
    switch (policy_.destination(address, authentication_)) {
    case NavigationPolicy::Destination::embedded:
        if (isMainFrame) unreportedLoad_ = address;
        return true;
    case NavigationPolicy::Destination::external:
        if (isMainFrame) openExternal(url, navigationFromHome_);
        return false;
    case NavigationPolicy::Destination::denied: return false;
    }
    return false;
}

bool Shell::startedByHome(const std::string& address)
{
    if (!homeOriginNow()) return false;
    // The app's own load, from the home page it shows.
    if (appLoad_ == address) {
        appLoad_.reset();
        return true;
    }
    return takeSource(address, false);
}

bool Shell::takeSource(const std::string& address, bool window)
{
    const auto found = sources_.find(address);
    if (found == sources_.end()) return false;
    // A window opens while its action still runs, so an unsettled report
    // vouches for it; a navigation waits until the report is taken.
    if (!found->second.taken && !window) return false;
    const bool fresh = now() - found->second.at <= sourceFreshMs;
    sources_.erase(found);
    return fresh;
}

void Shell::windowOpened(const std::string& reported)
{
    opened_ = Opened{text(QUrl(QString::fromStdString(reported))), now()};
}

bool Shell::takeOpened(const std::string& address)
{
    if (!opened_ || opened_->address != address) return false;
    const bool fresh = now() - opened_->at <= sourceFreshMs;
    opened_.reset();
    return fresh;
}

void Shell::sourceReported(const std::string& reported)
{
    // Compared in the engine's own spelling of the address.
    const std::string address = text(QUrl(QString::fromStdString(reported)));
    if (sources_.size() >= maxSources && !sources_.contains(address)) {
        sources_.erase(std::ranges::min_element(sources_, {}, [](const auto& entry) { return entry.second.at; }));
    }
    sources_[address] = Source{now(), false};
}

void Shell::sourceSettled(const std::string& reported, bool taken)
{
    const std::string address = text(QUrl(QString::fromStdString(reported)));
    const auto found = sources_.find(address);
    const auto waiting = std::ranges::find_if(sourceWaits_, [&](const SourceWait& wait) { return wait.address == address; });
    std::function<void()> proven;
    // A report the window of its action used, or one never made, proves nothing.
    if (taken && found != sources_.end() && waiting != sourceWaits_.end()) proven = std::move(waiting->proven);
    if (!taken || proven) {
        if (found != sources_.end()) sources_.erase(found);
        // One action, one effect: any other wait for the same address goes too.
        std::erase_if(sourceWaits_, [&](const SourceWait& wait) { return wait.address == address; });
        if (proven) QTimer::singleShot(0, this, std::move(proven));
        return;
    }
    // Taken before the engine asked about its navigation (it asks later for
    // some schemes): the navigation that follows still finds it, once.
    if (found != sources_.end()) found->second = Source{now(), true};
}

void Shell::whenSourceTaken(const std::string& address, std::function<void()> proven)
{
    if (takeSource(address, false)) {
        QTimer::singleShot(0, this, std::move(proven));
        return;
    }
    // The report is settled only once the page's own listeners had the
    // action, which is mostly after the engine asked about its navigation.
    const std::uint64_t id = ++nextSourceWait_;
    sourceWaits_.push_back(SourceWait{id, address, std::move(proven)});
    if (sourceWaits_.size() > maxSources) sourceWaits_.erase(sourceWaits_.begin());
    QTimer::singleShot(sourceWaitMs, this, [this, id] {
        std::erase_if(sourceWaits_, [id](const SourceWait& wait) { return wait.id == id; });
    });
}

void Shell::openExternal(const QUrl& url, bool fromHome)
{
    if (!allowsUserInterface) return;
    if (url.scheme() == QStringLiteral("movra-desktop-receiver")) {
        // Only the person's own action in the home page's main frame asks;
        // a frame of another origin, or another page, gets no answer at all.
        // The question runs after the event that asked: a modal question
        // inside the engine's navigation callback would re-enter it.
        auto ask = [this, url] {
            if (!allowsUserInterface || !homeOriginNow()) return;
            const QString detail = receiverOpen ? QStringLiteral("모브라에 포함된 AI 채팅 연결을 엽니다.")
                                                : QStringLiteral("Receiver 앱으로 전환합니다.");
            if (!confirm(QStringLiteral("Movra Desktop Receiver를 열까요?"), detail)) return;
            if (receiverOpen) receiverOpen();
            else if (externalOpen) externalOpen(url);
        };
        if (fromHome) QTimer::singleShot(0, this, std::move(ask));
        else whenSourceTaken(text(url), std::move(ask));
        return;
    }
    if (externalOpen) externalOpen(url);
}

void Shell::newWindow(const QUrl& url, bool, QWebEngineNewWindowRequest& request)
{
    if (isConsentWindow()) {
        closeConsent(ReceiverConsentOutcome::failed);
        return;
    }
    if (!allowsUserInterface || url.isEmpty()) return;
    const std::string address = text(url);
    // A home address with a user name or password is refused like any other navigation.
    if (policy_.isHome(address) && policy_.destination(address, false) == NavigationPolicy::Destination::embedded) {
        // A sign-in pop-up needs the same report from the home page as a
        // sign-in in this window, or the home document's own word that its
        // script opens it (a frame of another origin opens windows too). The
        // engine takes no late answer, so without either it never opens.
        const bool signIn = authPath(url);
        if (signIn) {
            const bool home = homeOriginNow();
            const bool reported = home && takeSource(address, true);
            const bool opened = home && takeOpened(address);
            if (!reported && !opened) return;
        }
        auto child = std::unique_ptr<Shell>(new Shell(config_, page_->profile(), this, std::nullopt));
        child->authentication_ = signIn;
        child->externalOpen = externalOpen;
        child->receiverOpen = receiverOpen;
        child->nowMs = nowMs;
        child->allowsUserInterface = true;
        Shell* opened = child.get();
        children_.push_back(std::move(child));
        request.openIn(opened->page_);
        opened->window_->show();
        opened->window_->raise();
        return;
    }
    if (policy_.destination(address, false) == NavigationPolicy::Destination::external) {
        openExternal(url, homeOriginNow() && takeSource(address, true));
    }
}

void Shell::loadStarted()
{
    if (isConsentWindow() || !isRoot()) return;
    invalidateWebAuthentication();
    if (identityInvalidated) identityInvalidated();
}

void Shell::loadSucceeded()
{
    loadDeadline_->stop();
    if (isConsentWindow()) {
        if (consentCallbackStarted_) closeConsent(ReceiverConsentOutcome::callback);
        return;
    }
    reloadedAfterProcessEnd_ = false;
    const QUrl url = page_->url();
    if (policy_.isHome(text(url)) && !authPath(url)) {
        authentication_ = false;
        if (parent_) {
            parent_->load(url);
            window_->close();
            return;
        }
    }
    if (isRoot() && identityNeedsRefresh) identityNeedsRefresh();
}

void Shell::loadFailed(int errorCode)
{
    loadDeadline_->stop();
    // -3 is the engine's "aborted", the counterpart of a cancelled load.
    if (errorCode == -3) return;
    if (isConsentWindow()) {
        closeConsent(ReceiverConsentOutcome::failed);
        return;
    }
    if (!allowsUserInterface) return;
    auto* box = new QMessageBox(window_.get());
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName(QStringLiteral("movra-load-failure"));
    box->setText(QStringLiteral("모브라에 연결하지 못했습니다"));
    box->setInformativeText(QStringLiteral("인터넷 연결을 확인한 뒤 보기 메뉴에서 다시 불러올 수 있습니다."));
    box->addButton(QStringLiteral("확인"), QMessageBox::AcceptRole);
    box->setWindowModality(Qt::WindowModal);
    box->open();
}

void Shell::processEnded()
{
    captureGranted_ = false;
    captureReported_ = false;
    if (isConsentWindow()) {
        closeConsent(ReceiverConsentOutcome::failed);
        return;
    }
    invalidateWebAuthentication();
    if (identityInvalidated) identityInvalidated();
    // A page whose process ended stays blank, and everything that waits on the
    // signed-in page with it: load it again, once, until a load succeeds.
    if (isRoot() && !reloadedAfterProcessEnd_) {
        reloadedAfterProcessEnd_ = true;
        QTimer::singleShot(0, this, [this] {
            const QUrl url = page_->url();
            load(url.isEmpty() ? QUrl(QString::fromStdString(config_.home().text)) : url);
        });
    }
}

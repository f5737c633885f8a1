#include "desktop/shell/views/ShellNavigation.h"

#include "desktop/shell/views/ShellAddress.h"

#include <QMessageBox>
#include <QTimer>
#include <QWebEnginePage>

#include <algorithm>

using ShellAddress::authPath;
using ShellAddress::text;

bool ShellNavigation::decide(const QUrl& url, int type, bool isMainFrame)
{
    if (url.isEmpty() || !url.isValid()) return false;
    if (!isMainFrame && (url.scheme() == QStringLiteral("https") || url.toString() == QStringLiteral("about:blank"))) {
        return true;
    }
    const std::string address = text(url);
    // A redirect belongs to the navigation it continues.
    if (isMainFrame && type != QWebEnginePage::NavigationTypeRedirect) navigationFromHome_ = startedByHome(address);
    if (isMainFrame && context_.policy.isHome(address) && authPath(url) && !authentication_) {
        if (!navigationFromHome_) {
            // Not shown to come from the home page (a frame of another origin
            // may aim its links at the top): the window stays as it is until
            // the home page's report of the action is taken, which then
            // starts the sign-in (on this shell's own timer, so never after it).
            whenSourceTaken(address, [this, url] {
                if (authentication_ || !homeOriginNow()) return;
                authentication_ = true;
                context_.load(url);
            });
            return false;
        }
        authentication_ = true;
    }
    switch (context_.policy.destination(address, authentication_)) {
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

void ShellNavigation::loadReported(const std::string& address)
{
    if (unreportedLoad_ == address) unreportedLoad_.reset();
}

bool ShellNavigation::committedUnreported(const std::string& address)
{
    if (unreportedLoad_ != address) return false;
    unreportedLoad_.reset();
    return true;
}

bool ShellNavigation::homeOriginNow() const { return ShellAddress::homeOrigin(context_.policy, context_.address()); }

bool ShellNavigation::embedded(const std::string& address) const
{
    return context_.policy.destination(address, authentication_) == NavigationPolicy::Destination::embedded;
}

bool ShellNavigation::startedByHome(const std::string& address)
{
    if (!homeOriginNow()) return false;
    // The app's own load, from the home page it shows.
    if (appLoad_ == address) {
        appLoad_.reset();
        return true;
    }
    return takeSource(address, false);
}

bool ShellNavigation::takeSource(const std::string& address, bool window)
{
    const auto found = sources_.find(address);
    if (found == sources_.end()) return false;
    // A window opens while its action still runs, so an unsettled report
    // vouches for it; a navigation waits until the report is taken.
    if (!found->second.taken && !window) return false;
    const bool fresh = context_.now() - found->second.at <= sourceFreshMs;
    sources_.erase(found);
    return fresh;
}

void ShellNavigation::windowOpened(const std::string& reported)
{
    opened_ = Opened{text(QUrl(QString::fromStdString(reported))), context_.now()};
}

bool ShellNavigation::takeOpened(const std::string& address)
{
    if (!opened_ || opened_->address != address) return false;
    const bool fresh = context_.now() - opened_->at <= sourceFreshMs;
    opened_.reset();
    return fresh;
}

void ShellNavigation::sourceReported(const std::string& reported)
{
    // Compared in the engine's own spelling of the address.
    const std::string address = text(QUrl(QString::fromStdString(reported)));
    if (sources_.size() >= maxSources && !sources_.contains(address)) {
        sources_.erase(std::ranges::min_element(sources_, {}, [](const auto& entry) { return entry.second.at; }));
    }
    sources_[address] = Source{context_.now(), false};
}

void ShellNavigation::sourceSettled(const std::string& reported, bool taken)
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
        if (proven) QTimer::singleShot(0, &context_.owner, std::move(proven));
        return;
    }
    // Taken before the engine asked about its navigation (it asks later for
    // some schemes): the navigation that follows still finds it, once.
    if (found != sources_.end()) found->second = Source{context_.now(), true};
}

void ShellNavigation::whenSourceTaken(const std::string& address, std::function<void()> proven)
{
    if (takeSource(address, false)) {
        QTimer::singleShot(0, &context_.owner, std::move(proven));
        return;
    }
    // The report is settled only once the page's own listeners had the
    // action, which is mostly after the engine asked about its navigation.
    const std::uint64_t id = ++nextSourceWait_;
    sourceWaits_.push_back(SourceWait{id, address, std::move(proven)});
    if (sourceWaits_.size() > maxSources) sourceWaits_.erase(sourceWaits_.begin());
    QTimer::singleShot(sourceWaitMs, &context_.owner, [this, id] {
        std::erase_if(sourceWaits_, [id](const SourceWait& wait) { return wait.id == id; });
    });
}

void ShellNavigation::openExternal(const QUrl& url, bool fromHome)
{
    if (!context_.allowsUserInterface) return;
    if (url.scheme() == QStringLiteral("movra-desktop-receiver")) {
        // Only the person's own action in the home page's main frame asks;
        // a frame of another origin, or another page, gets no answer at all.
        // The question runs after the event that asked: a modal question
        // inside the engine's navigation callback would re-enter it.
        auto ask = [this, url] {
            if (!context_.allowsUserInterface || !homeOriginNow()) return;
            const QString detail = context_.receiverOpen ? QStringLiteral("모브라에 포함된 AI 채팅 연결을 엽니다.")
                                                : QStringLiteral("Receiver 앱으로 전환합니다.");
            if (!context_.confirm(QStringLiteral("Movra Desktop Receiver를 열까요?"), detail)) return;
            if (context_.receiverOpen) context_.receiverOpen();
            else if (context_.externalOpen) context_.externalOpen(url);
        };
        if (fromHome) QTimer::singleShot(0, &context_.owner, std::move(ask));
        else whenSourceTaken(text(url), std::move(ask));
        return;
    }
    if (context_.externalOpen) context_.externalOpen(url);
}

void ShellNavigation::newWindow(const QUrl& url, const std::function<void(bool signIn)>& open)
{
    if (!context_.allowsUserInterface || url.isEmpty()) return;
    const std::string address = text(url);
    // A home address with a user name or password is refused like any other navigation.
    if (context_.policy.isHome(address) && context_.policy.destination(address, false) == NavigationPolicy::Destination::embedded) {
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
        open(signIn);
        return;
    }
    if (context_.policy.destination(address, false) == NavigationPolicy::Destination::external) {
        openExternal(url, homeOriginNow() && takeSource(address, true));
    }
}

void ShellNavigation::loadStarted()
{
    if (!context_.root) return;
    if (context_.pageChanged) context_.pageChanged();
}

void ShellNavigation::loadSucceeded()
{
    reloadedAfterProcessEnd_ = false;
    const QUrl url = context_.address();
    if (context_.policy.isHome(text(url)) && !authPath(url)) {
        authentication_ = false;
        if (!context_.root) {
            if (context_.returnHome) context_.returnHome(url);
            return;
        }
    }
    if (context_.root && context_.identityNeedsRefresh) context_.identityNeedsRefresh();
}

void ShellNavigation::loadFailed(int errorCode)
{
    // -3 is the engine's "aborted", the counterpart of a cancelled load.
    if (errorCode == -3) return;
    if (!context_.allowsUserInterface) return;
    auto* box = new QMessageBox(context_.window());
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName(QStringLiteral("movra-load-failure"));
    box->setText(QStringLiteral("모브라에 연결하지 못했습니다"));
    box->setInformativeText(QStringLiteral("인터넷 연결을 확인한 뒤 보기 메뉴에서 다시 불러올 수 있습니다."));
    box->addButton(QStringLiteral("확인"), QMessageBox::AcceptRole);
    box->setWindowModality(Qt::WindowModal);
    box->open();
}

void ShellNavigation::processEnded()
{
    if (context_.pageChanged) context_.pageChanged();
    // A page whose process ended stays blank, and everything that waits on the
    // signed-in page with it: load it again, once, until a load succeeds.
    if (context_.root && !reloadedAfterProcessEnd_) {
        reloadedAfterProcessEnd_ = true;
        QTimer::singleShot(0, &context_.owner, [this] {
            const QUrl url = context_.address();
            context_.load(url.isEmpty() ? QUrl(QString::fromStdString(context_.config.home().text)) : url);
        });
    }
}

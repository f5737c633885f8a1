/*
 * Runs the web app's windows: it builds each around a web engine page, rules on navigations,
 * downloads and permissions, and talks with the page's scripts. ShellPage, ShellBridge and
 * ShellWindow pass on the engine's, the scripts' and the window's events. A shell owns its child
 * shells in children_, and one holding consent_ takes its own path for navigation and closing.
 * runCall files a callback in calls_, and an answer or a timer takes it out. epoch_ rises with
 * each invalidation, so late account answers are dropped. Questions go through runDialog, which
 * holds back the removal of closed children.
 */
#include "desktop/shell/Shell.h"

#include "desktop/onboarding/ReceiverAccountContinuity.h"
#include "desktop/shell/ShellParts.h"
#include "desktop/shell/ShellScripts.h"
#include "desktop/shell/WindowChrome.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QInputDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineDownloadRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <algorithm>
#include <cstdint>

namespace {

// The fully encoded spelling is the key for sources_, sourceWaits_ and appLoad_. Both sides of
// each comparison must come from here, or equal addresses would not match.
std::string text(const QUrl& url) { return url.toString(QUrl::FullyEncoded).toStdString(); }

// Looks at the path alone; callers add the home check. The two prefixes must stay in step with
// NavigationPolicy::isAuthentication, since both decide what counts as part of a sign-in.
bool authPath(const QUrl& url)
{
    const QString path = url.path(QUrl::FullyEncoded);
    return path.startsWith(QStringLiteral("/auth/")) || path.startsWith(QStringLiteral("/legacy-link/"));
}

QWebEngineScript script(const QString& name, const QString& source, QWebEngineScript::InjectionPoint point,
                        quint32 world)
{
    QWebEngineScript s;
    s.setName(name);
    s.setSourceCode(source);
    s.setInjectionPoint(point);
    s.setWorldId(world);
    // Main frame only: a frame embedded in the page gets neither the bridge nor the page contract.
    s.setRunsOnSubFrames(false);
    return s;
}

// 1 to 19 decimal digits without a leading zero that read as an unsigned 64-bit number.
bool validBuild(const std::string& build)
{
    if (build.empty() || build.size() > 19 || build.front() == '0') return false;
    // Every 19-digit number fits in 64 bits, so the digits alone decide.
    return std::ranges::all_of(build, [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

// The profile is made on the first call and then shared by every shell that is given none, so
// those windows have one set of cookies. The storage name selects the data on disk: with another
// name the app would start with an empty store and the person signed out.
QWebEngineProfile* Shell::persistentProfile()
{
    static QWebEngineProfile* profile = [] {
        auto* made = new QWebEngineProfile(QString::fromLatin1(dataStoreIdentifier));
        // Session cookies are written to disk as well, so a login held in one survives a restart
        // of the app.
        made->setPersistentCookiesPolicy(QWebEngineProfile::ForcePersistentCookies);
        return made;
    }();
    return profile;
}

Shell::Shell(const ShellConfiguration& config, QWebEngineProfile* profile)
    : Shell(config, profile, nullptr, std::nullopt) {}

// Root, child and consent windows all come through here and differ in parent and consent. Both
// must be set before build, which asks isRoot and isConsentWindow which parts the window gets.
Shell::Shell(const ShellConfiguration& config, QWebEngineProfile* profile, Shell* parent,
             std::optional<ReceiverConsentRequest> consent)
    : config_(config), policy_(config.home()), parent_(parent), consent_(std::move(consent)),
      webAuthentication_(ReceiverWebAuthentication::now(ReceiverWebAuthentication::State::checking,
                                                        QDateTime::currentMSecsSinceEpoch()))
{
    // A default that the owner may replace; newWindow copies the current one to the child it
    // opens.
    externalOpen = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    build(profile ? profile : persistentProfile());
}

Shell::~Shell()
{
    // Child windows may be Qt children of this window; end them first.
    children_.clear();
    // The timers of runCall have no Qt parent, so they are deleted here. The callbacks of calls
    // still pending are dropped without an answer.
    for (auto& [id, call] : calls_) delete call.deadline;
}

void Shell::build(QWebEngineProfile* profile)
{
    window_ = std::make_unique<ShellWindow>(this);
    window_->setWindowTitle(QString::fromStdString(config_.title()));
    window_->setMinimumSize(390, 560);
    window_->resize(1120, 820);
    // The window owns the view and the view owns the page, so view_ and page_ are plain pointers
    // that end with window_.
    view_ = new QWebEngineView(window_.get());
    page_ = new ShellPage(profile, this, view_);
    view_->setPage(page_);
    // This stops windows that a script opens without the person's action; a click that opens one
    // still arrives as newWindowRequested.
    page_->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    auto* layout = new QVBoxLayout(window_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(view_);

    bridge_ = new ShellBridge(this);
    bridge_->setParent(this);
    auto* channel = new QWebChannel(this);
    channel->registerObject(QStringLiteral("movraShell"), bridge_);
    // The channel lives in the isolated world, so the page's own scripts do not find the bridge
    // object among their globals. The scripts that talk to it must run in the same world.
    page_->setWebChannel(channel, QWebEngineScript::ApplicationWorld);
    // Scripts are installed before anything is loaded, so the first document already gets them.
    installScripts();

    connect(page_, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
        switch (info.status()) {
        case QWebEngineLoadingInfo::LoadStartedStatus: loadStarted(); break;
        case QWebEngineLoadingInfo::LoadSucceededStatus: loadSucceeded(); break;
        case QWebEngineLoadingInfo::LoadFailedStatus:
            // The engine calls a page that arrived with an HTTP error status a
            // failed load; it is a page like any other.
            if (info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain) loadSucceeded();
            else loadFailed(info.errorCode());
            break;
        // A stopped load is neither a success nor a failure: its deadline ends and nothing is
        // shown.
        default: loadDeadline_->stop(); break;
        }
    });
    connect(page_, &QWebEnginePage::newWindowRequested, this,
            [this](QWebEngineNewWindowRequest& request) { newWindow(request.requestedUrl(), request.isUserInitiated(), request); });
    connect(page_, &QWebEnginePage::renderProcessTerminated, this, [this] { processEnded(); });
    connect(page_, &QWebEnginePage::windowCloseRequested, this, [this] { window_->close(); });
    connect(page_, &QWebEnginePage::featurePermissionRequested, this,
            [this](const QUrl& origin, QWebEnginePage::Feature feature) { permissionRequested(origin, feature); });
    // The profile is shared and may outlive this shell. With the shell as context object the
    // connection ends when the shell does.
    connect(profile, &QWebEngineProfile::downloadRequested, this,
            [this](QWebEngineDownloadRequest* download) { downloadRequested(download); });
    loadDeadline_ = new QTimer(this);
    loadDeadline_->setObjectName(QStringLiteral("movra-load-deadline"));
    loadDeadline_->setSingleShot(true);
    connect(loadDeadline_, &QTimer::timeout, this, [this] { loadTimedOut(); });

    // Child and consent windows keep the system's frame, and their chrome_ stays unset;
    // pageMessage relies on that when it tests chrome_. The flag is changed before the window is
    // first shown, because changing it hides a visible window.
    if (isRoot() && !isConsentWindow()) {
        window_->setWindowFlag(Qt::FramelessWindowHint, true);
        chrome_ = new WindowChrome(window_.get(), view_);
        chrome_->setParent(this);
        connect(window_.get(), &ShellWindow::windowStateChanged, this, [this] {
            // chrome_ learns the new state first, since the marker sent to the page is read back
            // from it.
            chrome_->fullscreen(window_->isFullScreen());
            page_->runJavaScript(ShellScripts::fullscreenMarker(chrome_->fullscreenActive()),
                                 QWebEngineScript::ApplicationWorld);
        });
    }
}

void Shell::installScripts()
{
    auto& scripts = page_->scripts();
    // The contract runs in the page's own world, before the page's scripts, so that they can see
    // what it defines. The bridge below starts equally early but in the isolated world.
    scripts.insert(script(QStringLiteral("movra-page-contract"), ShellScripts::pageContract(),
                          QWebEngineScript::DocumentCreation, QWebEngineScript::MainWorld));
    scripts.insert(script(QStringLiteral("movra-bridge"), ShellScripts::isolatedBridge(),
                          QWebEngineScript::DocumentCreation, QWebEngineScript::ApplicationWorld));
    if (isRoot() && !isConsentWindow()) {
        // The chrome script waits until the document's elements exist, unlike the two scripts
        // above.
        scripts.insert(script(QStringLiteral("movra-chrome"),
                              ShellScripts::chrome(QString::fromStdString(config_.origin())),
                              QWebEngineScript::DocumentReady, QWebEngineScript::ApplicationWorld));
    }
}

QWidget* Shell::window() const { return window_.get(); }
QWebEngineView* Shell::view() const { return view_; }

// The pointers are borrowed: one is valid until its child is removed, which happens from the event
// loop after its window closes.
const std::vector<Shell*> Shell::children() const
{
    std::vector<Shell*> list;
    for (const auto& child : children_) list.push_back(child.get());
    return list;
}

// nowMs, when set, replaces the clock for source reports, message throttles and the consent's
// expiry. Child shells get a copy of it, so they measure by the same clock.
std::int64_t Shell::now() const { return nowMs ? nowMs() : QDateTime::currentMSecsSinceEpoch(); }

void Shell::show(bool loadHome)
{
    // Set before the load: without it a failure would not be shown, and downloads, questions, new
    // windows and external addresses would be turned down.
    allowsUserInterface = true;
    window_->show();
    window_->raise();
    window_->activateWindow();
    if (loadHome) load(QUrl(QString::fromStdString(config_.home().text)));
}

void Shell::load(const QUrl& url)
{
    // The engine waits for a server that never answers as long as the
    // connection stays open; the load gets a deadline of its own. A jump to a
    // fragment of the current document asks no server and reports no load.
    const QUrl current = page_->url();
    // An address that differs from the current one in its fragment alone counts as the same
    // document: from "/a#x" to "/a#y" no deadline starts, from "/a#x" to "/a" one does, because
    // the new address has no fragment.
    const bool sameDocument = url.hasFragment() && !current.isEmpty()
                              && url.adjusted(QUrl::RemoveFragment) == current.adjusted(QUrl::RemoveFragment);
    // A running deadline is ended for a fragment jump, as no load event would come to stop it.
    // Otherwise it restarts with at least 1 ms, so a zero or negative loadTimeoutMs still makes a
    // valid timer.
    if (sameDocument) loadDeadline_->stop();
    else loadDeadline_->start(std::max(loadTimeoutMs, 1));
    // Noted before the engine is asked, because the load comes back through decideNavigation,
    // where startedByHome compares the address with this one.
    appLoad_ = text(url);
    page_->load(url);
}

void Shell::loadTimedOut()
{
    // Stopping reports the load as aborted, which says nothing by itself.
    page_->triggerAction(QWebEnginePage::Stop);
    // 0 is not the aborted code, so loadFailed goes on to tell the person or to end the consent as
    // failed.
    loadFailed(0);
}

// Downloads -----------------------------------------------------------------------

void Shell::downloadRequested(QWebEngineDownloadRequest* download)
{
    // Every shell of the profile hears every download; each takes its own.
    if (download->page() != page_) return;
    // Only what a navigation of this window could load inside it may be saved.
    const bool embedded = policy_.destination(text(download->url()), authentication_)
                          == NavigationPolicy::Destination::embedded;
    // The engine drops a download not accepted by the time this returns, so
    // the place is decided here.
    QPointer<QWebEngineDownloadRequest> guarded(download);
    // The question is put only when the window may show one and the address is embedded; otherwise
    // the empty target leads to the cancel below. Taking the file name alone drops directories
    // from the suggestion, so "a/b/report.pdf" is offered as "report.pdf".
    const auto target = allowsUserInterface && embedded
                            ? askSaveLocation(QFileInfo(download->suggestedFileName()).fileName())
                            : std::nullopt;
    // The dialog ran its own event loop, in which the engine may have deleted the download.
    if (!guarded) return;
    if (!target || target->isEmpty()) {
        guarded->cancel();
        return;
    }
    // The engine takes directory and name separately, and both must be set before accept.
    const QFileInfo file(*target);
    guarded->setDownloadDirectory(file.absolutePath());
    guarded->setDownloadFileName(file.fileName());
    guarded->accept();
}

std::optional<QString> Shell::askSaveLocation(const QString& suggestedName)
{
    // A set hook answers in place of the dialog, and its empty result cancels the download.
    if (saveLocation) return saveLocation(suggestedName);
    // Made on the heap because the window owns it: if the window is destroyed while the dialog is
    // open, the dialog goes with it and the pointer turns null.
    QPointer<QFileDialog> dialog = new QFileDialog(window_.get(), QString(), QDir::home().filePath(suggestedName));
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setWindowModality(Qt::WindowModal);
    const bool accepted = runDialog(*dialog) == QDialog::Accepted;
    if (!dialog) return std::nullopt; // the window went away meanwhile
    const QStringList files = dialog->selectedFiles();
    delete dialog.data();
    if (!accepted || files.isEmpty()) return std::nullopt;
    return files.front();
}

bool Shell::isAuthentication(const QUrl& url) const { return policy_.isHome(text(url)) && authPath(url); }

// Stricter than homeOriginNow: a home page on one of the sign-in paths does not count. The
// connection help message depends on this difference.
bool Shell::homeDocument() const
{
    const QUrl url = page_->url();
    return !url.isEmpty() && policy_.isHome(text(url)) && !isAuthentication(url);
}

// Tells whether the main frame shows the home origin at this moment. An address without a port
// reports -1, which becomes 0 and so the scheme's default: an https address is then compared as
// port 443. Callers that act later must ask again, since the page may have moved on.
bool Shell::homeOriginNow() const
{
    const QUrl url = page_->url();
    return !url.isEmpty()
           && policy_.isHomeOrigin(url.scheme().toStdString(), url.host(QUrl::FullyEncoded).toStdString(),
                                   static_cast<std::uint32_t>(std::max(url.port(), 0)));
}

// Yes means that the accept button itself was pressed. Cancel, Escape, a window that closes
// meanwhile and a shell that may not show dialogs all give false.
bool Shell::confirm(const QString& message, const QString& detail)
{
    if (!allowsUserInterface) return false;
    QMessageBox box(window_.get());
    box.setText(message);
    box.setInformativeText(detail);
    auto* yes = box.addButton(QStringLiteral("계속"), QMessageBox::AcceptRole);
    box.addButton(QStringLiteral("취소"), QMessageBox::RejectRole);
    runDialog(box);
    return box.clickedButton() == yes;
}

// The way for modal dialogs to run: exec blocks here in a nested event loop while other events,
// including the closing of this window, go on. Many dialogs live on a caller's stack with the
// window as their Qt parent, so destroying the window now would delete an object it does not own.
// dialogs_ records what is open, so that endDialogs can reject it and dialogRunning can hold back
// the removal.
int Shell::runDialog(QDialog& dialog)
{
    // A closed shell is waiting to be removed; another dialog would only delay that.
    if (closed_) return QDialog::Rejected;
    dialogs_.emplace_back(&dialog);
    const int result = dialog.exec();
    // Entries whose dialog has been deleted are dropped together with this one.
    std::erase_if(dialogs_, [&dialog](const QPointer<QDialog>& open) { return !open || open.data() == &dialog; });
    // A window that closed meanwhile waited for this stack to unwind.
    for (Shell* shell = this; shell != nullptr; shell = shell->parent_) {
        // The ancestors are visited too, because a closed one also waits for dialogs in the shells
        // below it. closed_ is set on children alone, so scheduleRemoval has a parent to work
        // with.
        if (shell->closed_) shell->scheduleRemoval();
    }
    return result;
}

// Counts the dialogs of the whole subtree, since erasing a shell destroys its children along with
// it.
bool Shell::dialogRunning() const
{
    return !dialogs_.empty()
           || std::ranges::any_of(children_, [](const std::unique_ptr<Shell>& child) { return child->dialogRunning(); });
}

void Shell::endDialogs()
{
    // Copied: a rejected dialog may end the one it ran under as well.
    const auto open = dialogs_;
    for (const auto& dialog : open) {
        if (dialog) dialog->reject();
    }
    // reject merely asks each dialog to end; its entry leaves dialogs_ once its runDialog call
    // returns.
    for (const auto& child : children_) child->endDialogs();
}

// Erasing the shell destroys it, which must not happen inside one of its own methods or window
// events, so the work waits for the event loop. The parent is the timer's context: if it goes
// first, its destructor ends the children and this does not run.
void Shell::scheduleRemoval()
{
    Shell* self = this;
    QTimer::singleShot(0, parent_, [parent = parent_, self] {
        auto& children = parent->children_;
        // self is compared as an address and not followed, because an earlier request may have
        // removed the shell already. Several requests for one shell are therefore harmless: a
        // later one finds nothing.
        const auto found = std::ranges::find_if(children, [self](const std::unique_ptr<Shell>& child) { return child.get() == self; });
        // A dialog still on the stack schedules this again when it returns.
        if (found == children.end() || (*found)->dialogRunning()) return;
        children.erase(found);
    });
}

// Navigation ------------------------------------------------------------------

bool Shell::decideNavigation(const QUrl& url, int type, bool isMainFrame)
{
    // The consent window has rules of its own, and none of the sign-in state below applies to it.
    if (isConsentWindow()) return consentNavigation(url, type, isMainFrame);
    if (url.isEmpty() || !url.isValid()) return false;
    // Frames inside the page may load any https address or a blank one without the policy; other
    // addresses in a frame go on to the destination check.
    if (!isMainFrame && (url.scheme() == QStringLiteral("https") || url.toString() == QStringLiteral("about:blank"))) {
        return true;
    }
    const std::string address = text(url);
    // A redirect belongs to the navigation it continues.
    if (isMainFrame && type != QWebEnginePage::NavigationTypeRedirect) navigationFromHome_ = startedByHome(address);
    // A sign-in may start only from the home page. authentication_ widens what the policy embeds
    // to every https host, so another origin must not be able to switch it on by sending the
    // window to a sign-in path.
    if (isMainFrame && policy_.isHome(address) && authPath(url) && !authentication_) {
        if (!navigationFromHome_) {
            // Not shown to come from the home page (a frame of another origin
            // may aim its links at the top): the window stays as it is. A
            // report that merely arrives late still starts the sign-in (on
            // this shell's own timer, so never after it).
            whenSourceReported(address, [this, url] {
                // Asked again because the page may have changed or a sign-in begun during the
                // wait. The load then returns to decideNavigation with authentication_ set and
                // passes.
                if (authentication_ || !homeOriginNow()) return;
                authentication_ = true;
                load(url);
            });
            return false;
        }
        // Set before the destination is asked for, and kept for the redirects that follow: an
        // identity provider on another https host then opens here, not in the browser.
        // loadSucceeded clears it once a home page outside the sign-in paths has loaded.
        authentication_ = true;
    }
    switch (policy_.destination(address, authentication_)) {
    case NavigationPolicy::Destination::embedded: return true;
    case NavigationPolicy::Destination::external:
        // A frame gets no external address opened, just a refusal.
        if (isMainFrame) openExternal(url, navigationFromHome_);
        return false;
    case NavigationPolicy::Destination::denied: return false;
    }
    return false;
}

// The evidence is used up when it matches: appLoad_ is cleared and a source report is erased, so
// one report vouches for one navigation. While the window shows another origin nothing counts as
// started by home, whatever was reported before.
bool Shell::startedByHome(const std::string& address)
{
    if (!homeOriginNow()) return false;
    // The app's own load, from the home page it shows.
    if (appLoad_ == address) {
        appLoad_.reset();
        return true;
    }
    return takeSource(address);
}

// The report is erased whether it is fresh or stale. One exactly sourceFreshMs old still counts,
// one a millisecond older does not.
bool Shell::takeSource(const std::string& address)
{
    const auto found = sources_.find(address);
    if (found == sources_.end()) return false;
    const bool fresh = now() - found->second <= sourceFreshMs;
    sources_.erase(found);
    return fresh;
}

void Shell::sourceReported(const std::string& reported)
{
    // Compared in the engine's own spelling of the address.
    const std::string address = text(QUrl(QString::fromStdString(reported)));
    // A navigation that is already waiting takes the report directly. It is then not stored in
    // sources_, so a second navigation to the same address needs a report of its own.
    const auto waiting = std::ranges::find_if(sourceWaits_, [&](const SourceWait& wait) { return wait.address == address; });
    if (waiting != sourceWaits_.end()) {
        // The callback is moved out before its entry is erased, and it runs from the event loop,
        // not inside the channel's message.
        auto proven = std::move(waiting->proven);
        sourceWaits_.erase(waiting);
        QTimer::singleShot(0, this, std::move(proven));
        return;
    }
    // The page can report any number of addresses, so a full table gives up its oldest entry for a
    // new one. An address already listed just gets a new time and pushes nothing out.
    if (sources_.size() >= maxSources && !sources_.contains(address)) {
        sources_.erase(std::ranges::min_element(sources_, {}, [](const auto& entry) { return entry.second; }));
    }
    sources_[address] = now();
}

// Runs proven once a fresh report for the address exists, at once from the event loop or when it
// arrives within sourceWaitMs. Without a report the wait ends silently and proven is dropped, so
// callers must have refused the navigation already.
void Shell::whenSourceReported(const std::string& address, std::function<void()> proven)
{
    if (takeSource(address)) {
        QTimer::singleShot(0, this, std::move(proven));
        return;
    }
    // The report travels over the channel, the navigation over the engine:
    // the report may come second, but not much later.
    const std::uint64_t id = ++nextSourceWait_;
    sourceWaits_.push_back(SourceWait{id, address, std::move(proven)});
    // Past the limit the oldest wait is dropped, and its action does not run.
    if (sourceWaits_.size() > maxSources) sourceWaits_.erase(sourceWaits_.begin());
    // The wait is found by its id, since positions shift as others leave and two waits may share
    // an address. If the report came first, nothing matches and this does nothing.
    QTimer::singleShot(sourceWaitMs, this, [this, id] {
        std::erase_if(sourceWaits_, [id](const SourceWait& wait) { return wait.id == id; });
    });
}

// fromHome matters for the receiver's scheme alone; other addresses go straight to externalOpen.
// Both ways require that the shell may show itself.
void Shell::openExternal(const QUrl& url, bool fromHome)
{
    if (!allowsUserInterface) return;
    if (url.scheme() == QStringLiteral("movra-desktop-receiver")) {
        // Only the person's own action in the home page's main frame asks;
        // a frame of another origin, or another page, gets no answer at all.
        // The question runs after the event that asked: a modal question
        // inside the engine's navigation callback would re-enter it.
        auto ask = [this, url] {
            // Checked when the question is about to appear, as the page may have left the home
            // origin since the click.
            if (!allowsUserInterface || !homeOriginNow()) return;
            const QString detail = receiverOpen ? QStringLiteral("모브라에 포함된 AI 채팅 연결을 엽니다.")
                                                : QStringLiteral("Receiver 앱으로 전환합니다.");
            if (!confirm(QStringLiteral("Movra Desktop Receiver를 열까요?"), detail)) return;
            if (receiverOpen) receiverOpen();
            else if (externalOpen) externalOpen(url);
        };
        // With proof in hand the question needs just the next turn of the event loop; otherwise it
        // depends on a report still to come.
        if (fromHome) QTimer::singleShot(0, this, std::move(ask));
        else whenSourceReported(text(url), std::move(ask));
        return;
    }
    if (externalOpen) externalOpen(url);
}

// A home address becomes a child shell, an external one goes to openExternal, and for the rest the
// request is left unanswered, so no window opens. The policy is asked without the sign-in state,
// so another https host goes to the browser even while this window is signing in.
void Shell::newWindow(const QUrl& url, bool, QWebEngineNewWindowRequest& request)
{
    if (isConsentWindow()) {
        // A consent page has no business opening windows: the attempt ends the consent as failed.
        closeConsent(ReceiverConsentOutcome::failed);
        return;
    }
    if (!allowsUserInterface || url.isEmpty()) return;
    const std::string address = text(url);
    // A home address with a user name or password is refused like any other navigation.
    if (policy_.isHome(address) && policy_.destination(address, false) == NavigationPolicy::Destination::embedded) {
        // The child shares the profile, and with it the cookies and the login. Its hooks are
        // copied before the page is handed over, so its first navigation already finds them.
        auto child = std::unique_ptr<Shell>(new Shell(config_, page_->profile(), this, std::nullopt));
        // A window opened on a sign-in path starts with the sign-in state, so its redirects to
        // other https hosts stay in it.
        child->authentication_ = authPath(url);
        child->externalOpen = externalOpen;
        child->receiverOpen = receiverOpen;
        child->nowMs = nowMs;
        child->allowsUserInterface = true;
        Shell* opened = child.get();
        children_.push_back(std::move(child));
        // The engine carries the requested load into the child's page. Shell::load is not
        // involved, so this first load has no deadline.
        request.openIn(opened->page_);
        opened->window_->show();
        opened->window_->raise();
        return;
    }
    if (policy_.destination(address, false) == NavigationPolicy::Destination::external) {
        // The report is taken only while the home origin is shown; otherwise it stays in sources_
        // and openExternal is told that the origin is not proven.
        openExternal(url, homeOriginNow() && takeSource(address));
    }
}

// A new load in the root window may bring another account, so the known login state goes back to
// checking and a running account check loses its validity. Loads in child and consent windows
// leave that state alone.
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
        // Other pages of the consent, such as the form itself, load without ending it; after the
        // admitted callback has started, a finished load means the consent came through.
        if (consentCallbackStarted_) closeConsent(ReceiverConsentOutcome::callback);
        return;
    }
    // A page has loaded, so the next end of its process may again be answered with one reload.
    reloadedAfterProcessEnd_ = false;
    const QUrl url = page_->url();
    if (policy_.isHome(text(url)) && !authPath(url)) {
        // Back on an ordinary home page, the sign-in is over and other https hosts count as
        // external again.
        authentication_ = false;
        if (parent_) {
            // A child that reaches such a page passes the address to its parent and closes, so the
            // signed-in page appears in the window the person started from.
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
    // Opened without blocking, unlike the questions of runDialog. The box deletes itself when
    // closed and is not listed in dialogs_, so it does not hold back the removal of a closed
    // window, which takes the box along.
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
    // The tracks ended with the process, so closing the window no longer needs a question about
    // recording.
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
        // The flag prevents an endless loop with a page that ends its process on every load. It
        // falls in loadSucceeded, so a second end before that leaves the page blank.
        reloadedAfterProcessEnd_ = true;
        QTimer::singleShot(0, this, [this] {
            const QUrl url = page_->url();
            // Without an address to return to, the home page is loaded.
            load(url.isEmpty() ? QUrl(QString::fromStdString(config_.home().text)) : url);
        });
    }
}

void Shell::permissionRequested(const QUrl& origin, int feature)
{
    const auto which = static_cast<QWebEnginePage::Feature>(feature);
    // Camera, or camera together with microphone, arrives as another feature, so it makes this
    // false and is denied without a question.
    const bool microphoneOnly = which == QWebEnginePage::MediaAudioCapture;
    // The engine reports the requesting frame's origin; a frame of another
    // origin therefore never matches the home origin.
    const bool allowed = allowsUserInterface
                         && policy_.microphoneAllowed(origin.scheme().toStdString(), origin.host().toStdString(),
                                                      static_cast<std::uint32_t>(std::max(origin.port(), 0)), true,
                                                      microphoneOnly);
    if (!allowed) {
        page_->setFeaturePermission(origin, which, QWebEnginePage::PermissionDeniedByUser);
        return;
    }
    // The question blocks in its own event loop, so it waits until the engine's signal has
    // returned. The engine holds the page's request open until setFeaturePermission answers it,
    // with either result.
    QTimer::singleShot(0, this, [this, origin, which] {
        const bool yes = confirm(QStringLiteral("모브라에서 마이크를 사용할까요?"),
                                 QStringLiteral("웹 브라우저와 모브라 앱의 마이크 권한은 별도로 관리합니다."));
        // Noted from the grant on, even before the page reports a capture, so that endCapture
        // knows there may be tracks to stop.
        if (yes) captureGranted_ = true;
        page_->setFeaturePermission(origin, which,
                                    yes ? QWebEnginePage::PermissionGrantedByUser : QWebEnginePage::PermissionDeniedByUser);
    });
}

// Window ------------------------------------------------------------------------

bool Shell::windowMayClose()
{
    if (isConsentWindow()) {
        // closeConsent sets consentEnded_ before it closes the window, so its own outcome is not
        // followed by a second one from here.
        if (!consentEnded_) {
            // The close request ends the consent; the window then closes with it.
            consentEnded_ = true;
            if (receiverConsentEnded) receiverConsentEnded(ReceiverConsentOutcome::cancelled);
        }
        return true;
    }
    // The question is asked only during a capture, and a no keeps the window open, because
    // closeEvent then ignores the request.
    if (!microphoneCaptureActive()) return true;
    return confirm(QStringLiteral("녹음 중인 창을 닫을까요?"),
                   QStringLiteral("창을 닫으면 마이크 사용이 끝납니다. 녹음을 먼저 마치는 것이 좋습니다."));
}

void Shell::endCapture()
{
    // The root window only hides when it closes, and its page would go on
    // recording: end the tracks the page holds.
    if (captureGranted_ || captureReported_) page_->runJavaScript(ShellScripts::stopCapture(), QWebEngineScript::ApplicationWorld);
    // The flags fall at once, without waiting for the script, which runs later in the page's
    // process.
    captureGranted_ = false;
    captureReported_ = false;
}

// Called by closeEvent once the close has been agreed. The root shell stays and closes its
// children's windows, each of which may ask its own question; a child shell is on its way to
// removal.
void Shell::windowClosing()
{
    endCapture();
    if (isRoot()) {
        for (auto& child : children_) child->window_->close();
        return;
    }
    // Its dialogs end unanswered; the shell goes once none of them is on the stack.
    closed_ = true;
    endDialogs();
    scheduleRemoval();
}

// Page messages -------------------------------------------------------------------

void Shell::pageMessage(const QString& name, const QString& isolatedOrigin, const QString& messageText)
{
    // The origin comes from the engine: the main frame's current address, and
    // the isolated world's own location, which the page cannot change.
    const QByteArray bytes = messageText.toUtf8();
    // Text that does not read as a message is dropped before any name is looked at.
    const auto body = ShellPageMessages::read(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    if (!body) return;
    // Both must agree: the main frame shows the home origin now, and the message came from a
    // script in a document of that origin. A message sent just before the page moved elsewhere
    // fails the first test.
    const bool trusted = homeOriginNow() && isolatedOrigin.toStdString() == config_.origin();
    if (name == QStringLiteral("movraDesktopIdentity")) {
        if (!isRoot() || isConsentWindow() || !trusted || !ShellPageMessages::isIdentityRefresh(*body)) return;
        // The throttle comes last, so messages refused for other reasons do not use up its
        // allowance.
        if (!identityThrottle_.admit(now())) return;
        if (identityNeedsRefresh) identityNeedsRefresh();
    } else if (name == QStringLiteral("movraDesktopConnection")) {
        // Without the connection help installed the message has no effect and does not reach its
        // throttle.
        if (!connectionHelpInstalled_) return;
        if (!ShellPageMessages::acceptsConnectionHelp(*body, true, isRoot(), isConsentWindow(), true, trusted,
                                                      homeDocument())) {
            return;
        }
        if (!connectionThrottle_.admit(now())) return;
        if (connectionHelpOpen) connectionHelpOpen();
    } else if (name == QStringLiteral("movraDesktopDocument")) {
        // A new main-frame document has none of the old one's tracks nor its
        // grant (the engine asks again for every capture). A start load alone
        // does not say this: a refused navigation starts one and keeps the document.
        if (ShellPageMessages::isDocumentStart(*body)) {
            // A document arrived: the load is past waiting for the server.
            loadDeadline_->stop();
            captureGranted_ = false;
            captureReported_ = false;
        }
    } else if (name == QStringLiteral("movraDesktopSource")) {
        // A source report can start a sign-in or the receiver question, so one from another origin
        // is ignored.
        if (!trusted) return;
        if (const auto address = ShellPageMessages::sourceAddress(*body)) sourceReported(*address);
    } else if (name == QStringLiteral("movraDesktopCapture")) {
        // Only changes are reported, so nothing is throttled: a dropped "ended"
        // would keep the question for nothing. Lowering the state needs no
        // trust; only the home origin's main frame may raise it.
        const auto audio = ShellPageMessages::captureState(*body);
        // Three results are possible: no readable state changes nothing, an ended capture is taken
        // from any page, and a started one needs the home origin.
        if (audio && (!*audio || trusted)) captureReported_ = *audio;
    } else if (name == QStringLiteral("movraDesktopChrome")) {
        // The geometry concerns the root window alone, the one with a chrome_.
        if (!chrome_ || !trusted) return;
        auto geometry = ShellPageMessages::chromeGeometry(*body);
        if (!geometry) return;
        geometry_ = *geometry;
        chrome_->geometry(*geometry);
        // The fullscreen state is applied again after the geometry; either source saying
        // fullscreen is enough.
        chrome_->fullscreen(chrome_->fullscreenActive() || window_->isFullScreen());
    }
}

// Web-login state and account check -----------------------------------------------

void Shell::setWebAuthentication(ReceiverWebAuthentication::State state)
{
    // Stored before the listener is told, so one that reads the shell in its callback sees the new
    // state.
    webAuthentication_ = ReceiverWebAuthentication::now(state, QDateTime::currentMSecsSinceEpoch());
    if (webAuthenticationDidChange) webAuthenticationDidChange(webAuthentication_);
}

// Raising epoch_ is what makes a running accountCheck end as Unknown: it compares the number it
// started with when its answer arrives.
void Shell::invalidateWebAuthentication()
{
    ++epoch_;
    setWebAuthentication(ReceiverWebAuthentication::State::checking);
}

// Starts a script in the isolated world and gives its answer to done, at most once. The id, "c1"
// for the first call, goes into the script and comes back through ShellBridge::answer. If none
// comes in time, the timer answers with false and "timeout".
void Shell::runCall(const QString& body, const QString& argumentsJson, int timeoutMs,
                    std::function<void(bool, const QString&)> done)
{
    const QString id = QStringLiteral("c%1").arg(++nextCall_);
    auto* deadline = new QTimer;
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, this, [this, id] { callAnswered(id, false, QStringLiteral("timeout")); });
    // The entry is filed before the script starts, as an answer without an entry is ignored.
    calls_[id] = PendingCall{std::move(done), deadline};
    deadline->start(timeoutMs);
    page_->runJavaScript(ShellScripts::call(id, argumentsJson, body), QWebEngineScript::ApplicationWorld);
}

void Shell::callAnswered(const QString& id, bool ok, const QString& answer)
{
    const auto found = calls_.find(id);
    // The answer came after the timeout, or a second time, and the call is already settled.
    if (found == calls_.end()) return;
    auto call = std::move(found->second);
    // The entry is gone before done runs, because done may start another call and change calls_.
    calls_.erase(found);
    // Deleted later, since on a timeout this code runs inside the timer's own signal.
    call.deadline->deleteLater();
    // An answer over the limit becomes a failure even if the script succeeded, so callers do not
    // have to measure it.
    if (answer.size() > static_cast<qsizetype>(ShellPageMessages::maxMessageBytes)) {
        call.done(false, QStringLiteral("response_too_large"));
        return;
    }
    call.done(ok, answer);
}

// Asks the page which account is signed in and reports through done, directly if the window is not
// on a home address. A check started later overtakes this one by raising epoch_, and so does a
// load in the root window.
void Shell::accountCheck(std::function<void(ShellAccountCheck)> done)
{
    const std::uint64_t started = ++epoch_;
    setWebAuthentication(ReceiverWebAuthentication::State::checking);
    if (page_->url().isEmpty() || !policy_.isHome(text(page_->url()))) {
        setWebAuthentication(ReceiverWebAuthentication::State::unavailable);
        done({ShellAccountCheck::Unknown{}});
        return;
    }
    QPointer<Shell> self(this);
    runCall(ShellScripts::accountCheckBody(), QStringLiteral("{}"), 8000,
            [self, started, done = std::move(done)](bool ok, const QString& answerText) {
                Shell* const shell = self.data();
                // A newer check, a new load or an ended process has taken over. The caller still
                // gets an answer, but the login state is left to whoever raised epoch_.
                if (!shell || shell->epoch_ != started) {
                    done({ShellAccountCheck::Unknown{}});
                    return;
                }
                const QByteArray bytes = answerText.toUtf8();
                // A timeout or script error goes on as an empty answer, so it takes the same path
                // as a response without an account.
                const auto answer = ok ? ShellPageMessages::accountAnswer(
                                             std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())))
                                       : ShellPageMessages::AccountAnswer{};
                // Read again, as the page may have moved while the call ran; a redirect to the
                // login page, for one, alters what the answer means.
                const QUrl url = shell->page_->url();
                const bool home = !url.isEmpty() && shell->policy_.isHome(text(url));
                const bool signIn = !url.isEmpty() && shell->policy_.isSignInPage(text(url));
                if (answer.status == 200 && answer.account) {
                    shell->setWebAuthentication(ReceiverWebAuthentication::State::authenticated);
                    // The login state and the check are separate results: the state becomes
                    // authenticated, while the check may still come out as signed out or unknown,
                    // depending on the page now shown.
                    const auto check = ReceiverAccountContinuity::check(200, answer.account->id, home, signIn);
                    if (std::holds_alternative<ReceiverAccountContinuity::Account>(check)) done({*answer.account});
                    else if (std::holds_alternative<ReceiverAccountContinuity::SignedOut>(check))
                        done({ShellAccountCheck::SignedOut{}});
                    else done({ShellAccountCheck::Unknown{}});
                    return;
                }
                // A 200 without an account comes here as well, and the false says that none was
                // read.
                shell->setWebAuthentication(ReceiverWebAuthentication::response(answer.status, false));
                const auto check = ReceiverAccountContinuity::check(answer.status, std::nullopt, home, signIn);
                if (std::holds_alternative<ReceiverAccountContinuity::SignedOut>(check)) done({ShellAccountCheck::SignedOut{}});
                else done({ShellAccountCheck::Unknown{}});
            });
}

// In-page web calls ------------------------------------------------------------------

void Shell::receiverBootstrapRequest(const std::string& path, const std::string& method, const std::string& payloadJson,
                                     const std::string& desktopBuild, std::function<void(BootstrapResult)> done)
{
    // The common answer when the request cannot be made or its result cannot be used; it has no
    // status and no text.
    const auto unavailable = [] { return std::unexpected(BootstrapError{BootstrapRequestFailure::unavailable, 0, {}}); };
    // Path and method are compared as a pair, so a GET to the session path is turned down although
    // the path is listed. A new endpoint has to be added here first.
    const bool admitted = (path == "/api/desktop-receiver/session/challenge" && method == "POST")
                          || (path == "/api/desktop-receiver/session" && method == "POST")
                          || (path == "/api/desktop-receiver/policy" && (method == "GET" || method == "PUT"));
    const QUrl url = page_->url();
    // The request runs inside the page with its login, so the page must be a home page past the
    // sign-in, and the build and payload well formed, before any script starts.
    if (!admitted || url.isEmpty() || !policy_.isHome(text(url)) || url.path().startsWith(QStringLiteral("/login"))
        || isAuthentication(url) || !validBuild(desktopBuild) || !StrictJson::parse(payloadJson)) {
        done(unavailable());
        return;
    }
    // The payload travels as a string inside this JSON object, whose writer escapes quotes and
    // line breaks in it.
    QJsonObject arguments{{QStringLiteral("expectedOrigin"), QString::fromStdString(config_.origin())},
                          {QStringLiteral("path"), QString::fromStdString(path)},
                          {QStringLiteral("method"), QString::fromStdString(method)},
                          {QStringLiteral("payload"), QString::fromStdString(payloadJson)},
                          {QStringLiteral("desktopBuild"), QString::fromStdString(desktopBuild)}};
    QPointer<Shell> self(this);
    runCall(ShellScripts::bootstrapRequestBody(), QString::fromUtf8(QJsonDocument(arguments).toJson(QJsonDocument::Compact)),
            10000, [self, done = std::move(done), unavailable](bool ok, const QString& answerText) {
                // This covers an error in the script, the 10 second timeout and an answer over the
                // size limit; the text tells them apart.
                if (!ok) {
                    done(std::unexpected(BootstrapError{BootstrapRequestFailure::script, 0, answerText.toStdString()}));
                    return;
                }
                // The page may have gone to another origin while the call ran.
                Shell* const shell = self.data();
                if (!shell || shell->page_->url().isEmpty() || !shell->policy_.isHome(text(shell->page_->url()))) {
                    done(unavailable());
                    return;
                }
                const QByteArray bytes = answerText.toUtf8();
                const auto answer =
                    ShellPageMessages::callAnswer(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
                if (!answer) {
                    done(unavailable());
                    return;
                }
                // 200 to 299 count as success: 204 passes this test, 304 is reported as an http
                // failure with its status.
                if (answer->status < 200 || answer->status > 299) {
                    done(std::unexpected(BootstrapError{BootstrapRequestFailure::http, answer->status, {}}));
                    return;
                }
                // A success without text gives the caller nothing to read, so it counts as
                // unavailable.
                if (!answer->text) {
                    done(unavailable());
                    return;
                }
                done(*answer->text);
            });
}

// Consent window -----------------------------------------------------------------------

Shell* Shell::presentReceiverConsent(const ReceiverConsentRequest& request, const ShellAccount& account)
{
    // The consent runs as a child with the same profile, so the page opens with the login of the
    // current account.
    auto child = std::unique_ptr<Shell>(new Shell(config_, page_->profile(), this, request));
    Shell* consent = child.get();
    consent->nowMs = nowMs;
    consent->allowsUserInterface = true;
    QWidget* window = consent->window_.get();
    // Giving the window a parent resets its flags and hides it, so this comes before the modality,
    // which takes effect on the next show.
    window->setParent(window_.get(), Qt::Dialog);
    window->setWindowModality(Qt::WindowModal);
    window->setWindowTitle(QStringLiteral("현재 모브라 계정으로 연결 동의"));
    window->setToolTip(QString::fromStdString(account.label));
    window->resize(650, 720);
    auto* cancel = new QPushButton(QStringLiteral("취소"), window);
    cancel->setObjectName(QStringLiteral("movra-consent-cancel"));
    cancel->setAccessibleName(QStringLiteral("AI 연결 동의 취소"));
    cancel->setShortcut(QKeySequence(Qt::Key_Escape));
    cancel->setMinimumSize(88, 44);
    // Escape presses the same button through its shortcut, so both ways end as cancelled.
    connect(cancel, &QPushButton::clicked, consent, [consent] { consent->closeConsent(ReceiverConsentOutcome::cancelled); });
    auto* layout = qobject_cast<QVBoxLayout*>(window->layout());
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 12, 16, 0);
    row->addStretch();
    row->addWidget(cancel);
    // The row goes in at the top, above the page, where the page cannot cover it.
    layout->insertLayout(0, row);
    layout->setSpacing(12);
    // The parent takes ownership before the load starts, because the removal of a closed shell
    // looks for it in children_.
    children_.push_back(std::move(child));
    // The root window may be hidden after a close, and a dialog modal to it needs it on screen.
    window_->show();
    window_->raise();
    window->show();
    consent->load(QUrl(QString::fromStdString(request.authorizationURL().text)));
    // The pointer is borrowed and valid until the closed window's shell is removed. The hooks
    // receiverConsentEnded and receiverConsentCanReturn are not set here, so the caller can set
    // them on the returned shell.
    return consent;
}

// Reports one outcome and no more: the flag is set before the window closes, so windowMayClose
// does not add a cancellation. The shell still exists for the hook after close, since its removal
// waits for the event loop.
void Shell::closeConsent(ReceiverConsentOutcome outcome)
{
    if (!isConsentWindow() || consentEnded_) return;
    consentEnded_ = true;
    window_->close();
    if (receiverConsentEnded) receiverConsentEnded(outcome);
}

// Rules on each navigation of the consent window. The outcomes that end the consent are put on a
// timer, because closing the window here would happen inside the engine's callback.
bool Shell::consentNavigation(const QUrl& url, int type, bool isMainFrame)
{
    if (url.isEmpty()) return false;
    if (consentEnded_) return false;
    // The pass for the callback that was refused once and then approved. It fits that address in
    // the main frame, works once, and is looked at before the expiry, so an approved callback is
    // not lost to the clock.
    if (admittedCallback_ && *admittedCallback_ == url && isMainFrame) {
        admittedCallback_.reset();
        return true;
    }
    // The moment of expiry itself counts as expired.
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
        // The consent form may be sent only by the main frame while it shows the home origin; a
        // form from anywhere else ends the consent as failed.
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
        // The answer may come long after the question, so the shell may be gone or the consent
        // ended by then; in both cases it is ignored.
        auto decided = [self, url](bool yes) {
            Shell* const shell = self.data();
                if (!shell || shell->consentEnded_) return;
            if (!yes) {
                shell->closeConsent(ReceiverConsentOutcome::cancelled);
                return;
            }
            shell->consentCallbackStarted_ = true;
            // Set before the load, which comes back through consentNavigation and needs the pass
            // there. The flag above lets loadSucceeded take the finished page for the end of the
            // consent.
            shell->admittedCallback_ = url;
            shell->page_->load(url);
        };
        QTimer::singleShot(0, this, [self, decided] {
            Shell* const shell = self.data();
                if (!shell || shell->consentEnded_) return;
            // With nobody to ask, the callback is not loaded and the consent ends as cancelled.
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

// Qt pieces ------------------------------------------------------------------------------

ShellPage::ShellPage(QWebEngineProfile* profile, Shell* shell, QObject* parent)
    : QWebEnginePage(profile, parent), shell_(shell) {}

// The engine asks before each navigation and waits for the answer, so the decision must not block.
// A page whose shell is gone refuses them all.
bool ShellPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame)
{
    return shell_ && shell_->decideNavigation(url, type, isMainFrame);
}

// The page's script stands still until the box closes. Running it through runDialog lets a closing
// window end it and keeps the shell until it has returned. A shell without a user interface skips
// the message.
void ShellPage::javaScriptAlert(const QUrl&, const QString& message)
{
    Shell* const shell = shell_.data();
    if (!shell || !shell->allowsUserInterface) return;
    QMessageBox box(shell->window());
    box.setText(message);
    box.addButton(QStringLiteral("확인"), QMessageBox::AcceptRole);
    shell->runDialog(box);
}

bool ShellPage::javaScriptConfirm(const QUrl&, const QString& message)
{
    Shell* const shell = shell_.data();
    if (!shell || !shell->allowsUserInterface) return false;
    QMessageBox box(shell->window());
    box.setText(message);
    auto* yes = box.addButton(QStringLiteral("확인"), QMessageBox::AcceptRole);
    box.addButton(QStringLiteral("취소"), QMessageBox::RejectRole);
    shell->runDialog(box);
    // Anything but the accept button is a no to the page, including a box ended by the closing
    // window.
    return box.clickedButton() == yes;
}

bool ShellPage::javaScriptPrompt(const QUrl&, const QString& prompt, const QString& value, QString* result)
{
    Shell* const shell = shell_.data();
    if (!shell || !shell->allowsUserInterface) return false;
    QInputDialog dialog(shell->window());
    dialog.setLabelText(prompt);
    dialog.setTextValue(value);
    dialog.setOkButtonText(QStringLiteral("확인"));
    dialog.setCancelButtonText(QStringLiteral("취소"));
    // On a cancel the result is left untouched, and false tells the engine that nothing was
    // entered.
    if (shell->runDialog(dialog) != QDialog::Accepted) return false;
    *result = dialog.textValue();
    return true;
}

// An empty list means that nothing was chosen. Modes other than multiple selection offer a single
// file, and the suggested names and accepted types are not used.
QStringList ShellPage::chooseFiles(FileSelectionMode mode, const QStringList&, const QStringList&)
{
    Shell* const shell = shell_.data();
    if (!shell || !shell->allowsUserInterface) return {};
    QFileDialog dialog(shell->window());
    dialog.setFileMode(mode == FileSelectOpenMultiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    if (shell->runDialog(dialog) != QDialog::Accepted) return {};
    return dialog.selectedFiles();
}

// The scripts in the isolated world call this through the channel. The origin is what the script
// states, so pageMessage compares it with the engine's own view before relying on it.
void ShellBridge::post(const QString& name, const QString& origin, const QString& text)
{
    if (shell_) shell_->pageMessage(name, origin, text);
}

// The return path of runCall; an id that is not pending is ignored by callAnswered.
void ShellBridge::answer(const QString& id, bool ok, const QString& text)
{
    if (shell_) shell_->callAnswered(id, ok, text);
}

// The person's close and each close() call in the code both come here, so the question and the
// clean-up cannot be passed by. The question comes first: after a no nothing has been stopped or
// marked as closed.
void ShellWindow::closeEvent(QCloseEvent* event)
{
    if (shell_ && !shell_->windowMayClose()) {
        event->ignore();
        return;
    }
    if (shell_) shell_->windowClosing();
    event->accept();
}

void ShellWindow::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::WindowStateChange) emit windowStateChanged();
    // The window becoming the active one may show another account now.
    Shell* const shell = shell_.data();
    // ActivationChange also comes when the window loses focus, so isActiveWindow picks out the
    // gain. Child and consent windows do not ask for the account.
    if (event->type() == QEvent::ActivationChange && isActiveWindow() && shell && shell->isRoot()
        && !shell->isConsentWindow() && shell->identityNeedsRefresh) {
        shell->identityNeedsRefresh();
    }
    QWidget::changeEvent(event);
}

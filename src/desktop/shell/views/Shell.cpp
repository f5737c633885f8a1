/*
 * Builds one web window and joins the engine's signals to the role objects that act on them. Load
 * reports, finished loads and crashed page processes go to the consent role in a consent window,
 * and to the navigation role elsewhere. Child shells live in children_ and share the root's
 * profile, while raw pointers such as view_ stay with Qt parents. Dialogs run nested event loops,
 * so a closed child is marked, its dialogs are rejected, and it is destroyed from a later event
 * once none of them is on the stack. The roles are constructed before the page and window exist,
 * so their callbacks may run only after build.
 */
#include "desktop/shell/views/Shell.h"

#include "desktop/shell/views/ShellAddress.h"
#include "desktop/shell/views/ShellScripts.h"
#include "desktop/shell/views/WindowChrome.h"
#include "platform/Workspace.h"
#include "ui-kit/KitWindowFront.h"
#include "ui-kit/ReceiverScreenFit.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <algorithm>
#include <cstdint>

// The window, its page and scripts, the dialogs run over the window, and the
// microphone question; the roles of `Shell` are the classes it owns, each in
// the files named after it.

namespace {

// The world decides who can see the script's variables: MainWorld is shared with the page's own
// code, other worlds are isolated from it. Subframes are left out, so embedded documents do not
// get the script.
QWebEngineScript script(const QString& name, const QString& source, QWebEngineScript::InjectionPoint point,
                        quint32 world)
{
    QWebEngineScript s;
    s.setName(name);
    s.setSourceCode(source);
    s.setInjectionPoint(point);
    s.setWorldId(world);
    s.setRunsOnSubFrames(false);
    return s;
}

} // namespace

using ShellAddress::text;

// Made on the first call and then shared by every shell that is given no profile. The name passed
// in makes the storage persistent, so changing it would start with empty cookies and storage.
// ForcePersistentCookies also saves cookies that the site meant for the session alone.
QWebEngineProfile* Shell::persistentProfile()
{
    static QWebEngineProfile* profile = [] {
        auto* made = new QWebEngineProfile(QString::fromLatin1(dataStoreIdentifier));
        made->setPersistentCookiesPolicy(QWebEngineProfile::ForcePersistentCookies);
        return made;
    }();
    return profile;
}

// Makes a root shell: having no parent_ is what isRoot() tests. Children and consent windows go
// through the private constructor with a parent.
Shell::Shell(const ShellConfiguration& config, QWebEngineProfile* profile)
    : Shell(config, profile, nullptr, std::nullopt) {}

// Each role gets what it reads; the page and the window it reaches through
// this shell's accessors, as they are made after the roles.
Shell::Shell(const ShellConfiguration& config, QWebEngineProfile* profile, Shell* parent,
             std::optional<ReceiverConsentRequest> consent)
    : config_(config), policy_(config.home()), parent_(parent),
      document_({
          .owner = *this,
          .loadTimeoutMs = loadTimeoutMs,
          .stopLoad = [this] { page_->triggerAction(QWebEnginePage::Stop); },
          .loadTimedOut = [this] { loadFailed(0); },
          .stopCapture =
              [this] { page_->runJavaScript(ShellScripts::stopCapture(), QWebEngineScript::ApplicationWorld); },
      }),
      navigation_({
          .owner = *this,
          .config = config_,
          .policy = policy_,
          .root = parent == nullptr,
          .address = [this] { return page_->url(); },
          .now = [this] { return now(); },
          .allowsUserInterface = allowsUserInterface,
          .load = [this](const QUrl& url) { load(url); },
          .confirm = [this](const QString& message, const QString& detail) { return confirm(message, detail); },
          .window = [this] { return window(); },
          .pageChanged =
              [this] {
                  // Invalidated before the app is told, so a callback that reads this shell's web
                  // authentication at once meets the state after the change.
                  calls_.invalidateWebAuthentication();
                  if (identityInvalidated) identityInvalidated();
              },
          .identityNeedsRefresh = identityNeedsRefresh,
          .receiverOpen = receiverOpen,
          .externalOpen = externalOpen,
          .returnHome =
              [this](const QUrl& url) {
                  // Works in a child alone, as parent_ is null in a root shell. Closing does not
                  // destroy this shell on the spot, so the callback can still return through it.
                  parent_->load(url);
                  window_->close();
              },
      }),
      messages_({
          .config = config_,
          .policy = policy_,
          .root = parent == nullptr,
          .consent = consent.has_value(),
          .address = [this] { return page_->url(); },
          .now = [this] { return now(); },
          .identityNeedsRefresh = identityNeedsRefresh,
          .connectionHelpOpen = connectionHelpOpen,
          .document = document_,
          .navigation = navigation_,
          .placeChrome =
              [this](const ShellPageMessages::ChromeGeometry& geometry) {
                  // Child and consent windows have no chrome_, and false tells the message role
                  // that nothing was placed.
                  if (!chrome_) return false;
                  chrome_->geometry(geometry);
                  // Full screen is kept if either the chrome or the window already has it, so a
                  // new geometry message cannot switch it off.
                  chrome_->fullscreen(chrome_->fullscreenActive() || window_->isFullScreen());
                  return true;
              },
      }),
      calls_({
          .owner = *this,
          .config = config_,
          .policy = policy_,
          .address = [this] { return page_->url(); },
          .runScript = [this](const QString& script) { page_->runJavaScript(script, QWebEngineScript::ApplicationWorld); },
          .webAuthenticationDidChange = webAuthenticationDidChange,
      }),
      downloads_({
          .page = [this] { return page_; },
          .embedded = [this](const std::string& address) { return navigation_.embedded(address); },
          .allowsUserInterface = allowsUserInterface,
          .saveLocation = saveLocation,
          .window = [this] { return window(); },
          .runDialog = [this](QDialog& dialog) { return runDialog(dialog); },
      })
{
    // Must come before build, which asks isConsentWindow() when it chooses the frame, the chrome
    // and the scripts.
    if (consent) {
        consent_.emplace(
            ShellConsentWindow::Context{
                .owner = *this,
                .now = [this] { return now(); },
                .homeOriginNow = [this] { return ShellAddress::homeOrigin(policy_, page_->url()); },
                .loadCallback = [this](const QUrl& url) { page_->load(url); },
                .closeWindow = [this] { window_->close(); },
                .canReturn = receiverConsentCanReturn,
                .ended = receiverConsentEnded,
            },
            std::move(*consent));
    }
    // Not through Qt's opener: it would hand the web engine's sockets to the browser it starts.
    externalOpen = [](const QUrl& url) {
        // FullyEncoded keeps the address in its percent-encoded form: a space in the path is
        // handed over as %20, not as a bare space.
        Platform::openWithDefaultHandler(url.toString(QUrl::FullyEncoded).toStdString());
    };
    build(profile ? profile : persistentProfile());
}

Shell::~Shell()
{
    // Child windows may be Qt children of this window; end them first.
    children_.clear();
}

// Makes the window, page, bridge and scripts before connecting any signal, and starts no load
// itself; the caller does that through show, load or openIn.
void Shell::build(QWebEngineProfile* profile)
{
    window_ = std::make_unique<ShellWindow>(this);
    window_->setWindowTitle(QString::fromStdString(config_.title()));
    view_ = new QWebEngineView(window_.get());
    page_ = new ShellPage(profile, this, view_);
    view_->setPage(page_);
    // Stops scripts from opening windows without a user action. Pop-ups that follow a click still
    // arrive through newWindowRequested below.
    page_->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    auto* layout = new QVBoxLayout(window_.get());
    // No margins, so the page fills the window. presentReceiverConsent relies on this layout being
    // a QVBoxLayout when it adds its button row.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(view_);

    bridge_ = new ShellBridge(this);
    bridge_->setParent(this);
    auto* channel = new QWebChannel(this);
    channel->registerObject(QStringLiteral("movraShell"), bridge_);
    // The channel is offered in the isolated world, where the bridge script runs, and not to the
    // page's own scripts. Both have to name the same world or the bridge finds no channel.
    page_->setWebChannel(channel, QWebEngineScript::ApplicationWorld);
    installScripts();

    connect(page_, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
        navigation_.loadReported(text(info.url()));
        switch (info.status()) {
        case QWebEngineLoadingInfo::LoadStartedStatus:
            // A consent window hears about finished and failed loads, but not about their start.
            if (!consent_) navigation_.loadStarted();
            break;
        case QWebEngineLoadingInfo::LoadSucceededStatus: loadSucceeded(); break;
        case QWebEngineLoadingInfo::LoadFailedStatus:
            // The engine calls a page that arrived with an HTTP error status a
            // failed load; it is a page like any other.
            if (info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain) loadSucceeded();
            else loadFailed(info.errorCode());
            break;
        // A stopped load lands here. Its wait is over, but it counts neither as a success nor as a
        // failure.
        default: document_.loadEnded(); break;
        }
    });
    // A navigation that begins while another is finishing can be committed
    // without a load report of its own: the page's address changing to it
    // while nothing loads is then the only sign that it started and ended.
    connect(page_, &QWebEnginePage::urlChanged, this, [this](const QUrl& url) {
        // While the page is loading, loadingChanged will report the outcome, so acting here too
        // would count the same navigation twice.
        if (page_->isLoading() || !navigation_.committedUnreported(text(url))) return;
        navigation_.loadStarted();
        navigation_.loadSucceeded();
    });
    connect(page_, &QWebEnginePage::newWindowRequested, this,
            [this](QWebEngineNewWindowRequest& request) {
                if (consent_) {
                    // Any pop-up ends the consent as failed. Returning without openIn means that
                    // no window is opened for the request.
                    consent_->close(ReceiverConsentOutcome::failed);
                    return;
                }
                const QUrl url = request.requestedUrl();
                // The request is captured by reference and lives only as long as this signal, so
                // newWindow has to call back before it returns and must not keep the lambda.
                navigation_.newWindow(url, [&](bool signIn) { openChild(url, signIn, request); });
            });
    connect(page_, &QWebEnginePage::renderProcessTerminated, this, [this] { processEnded(); });
    connect(page_, &QWebEnginePage::windowCloseRequested, this, [this] { window_->close(); });
    connect(page_, &QWebEnginePage::featurePermissionRequested, this,
            [this](const QUrl& origin, QWebEnginePage::Feature feature) { permissionRequested(origin, feature); });
    // The profile is shared with child shells, so this slot also runs for downloads that began in
    // their windows.
    connect(profile, &QWebEngineProfile::downloadRequested, this,
            [this](QWebEngineDownloadRequest* download) { downloads_.requested(download); });

    // Only the main window loses the system frame and gets its own chrome. Sign-in and other
    // children, and the consent window, keep the frame.
    if (isRoot() && !isConsentWindow()) {
        window_->setWindowFlag(Qt::FramelessWindowHint, true);
        chrome_ = new WindowChrome(window_.get(), view_);
        chrome_->setParent(this);
        connect(window_.get(), &ShellWindow::windowStateChanged, this, [this] {
            // The chrome is updated first because the marker sent to the page is read back from
            // it.
            chrome_->fullscreen(window_->isFullScreen());
            page_->runJavaScript(ShellScripts::fullscreenMarker(chrome_->fullscreenActive()),
                                 QWebEngineScript::ApplicationWorld);
        });
    }
    // Sized once it is known whether it has a frame. Its minimum fits a small
    // screen as well: a Wayland compositor leaves a window that runs past its
    // panel as it is, and ends a client that cannot take the height it
    // maximizes it to.
    const QSize room = ReceiverScreenFit::limit(ReceiverScreenFit::available(*window_), ReceiverScreenFit::frame(*window_));
    // With 1280 by 500 of room, the minimum becomes 390 by 500 and the starting size 1120 by 500.
    // Without the bound on the minimum, the window could not shrink to that height.
    window_->setMinimumSize(minimumSize.boundedTo(room));
    window_->resize(QSize(1120, 820).boundedTo(room));
}

// Scripts inserted here apply to documents loaded afterwards, so this has to run before the first
// load. The first two run at document creation, ahead of the page's own scripts.
void Shell::installScripts()
{
    auto& scripts = page_->scripts();
    scripts.insert(script(QStringLiteral("movra-page-contract"), ShellScripts::pageContract(),
                          QWebEngineScript::DocumentCreation, QWebEngineScript::MainWorld));
    scripts.insert(script(QStringLiteral("movra-bridge"), ShellScripts::isolatedBridge(),
                          QWebEngineScript::DocumentCreation, QWebEngineScript::ApplicationWorld));
    // The same condition as for chrome_ in build; keep the two together, or the page would
    // describe a title area that no window draws. It waits for DocumentReady, when the document's
    // elements exist.
    if (isRoot() && !isConsentWindow()) {
        scripts.insert(script(QStringLiteral("movra-chrome"),
                              ShellScripts::chrome(QString::fromStdString(config_.origin())),
                              QWebEngineScript::DocumentReady, QWebEngineScript::ApplicationWorld));
    }
}

QWidget* Shell::window() const { return window_.get(); }
QWebEngineView* Shell::view() const { return view_; }

// A snapshot of pointers that children_ still owns. Don't keep them across the event loop, as a
// closed child is removed from there.
const std::vector<Shell*> Shell::children() const
{
    std::vector<Shell*> list;
    for (const auto& child : children_) list.push_back(child.get());
    return list;
}

// Children get a copy of nowMs when they are opened, so a clock set on the parent later does not
// reach them.
std::int64_t Shell::now() const { return nowMs ? nowMs() : QDateTime::currentMSecsSinceEpoch(); }

void Shell::show(bool loadHome)
{
    allowsUserInterface = true;
    KitWindowFront::bringToFront(*window_);
    if (loadHome) load(QUrl(QString::fromStdString(config_.home().text)));
}

void Shell::load(const QUrl& url)
{
    // Both roles are told before the page starts: page_->url() still gives the old address here,
    // and the page asks decideNavigation about the new one once it loads. A consent window's own
    // callback loads go straight to the page and skip this step.
    document_.loadRequested(url, page_->url());
    navigation_.appLoads(text(url));
    page_->load(url);
}

bool Shell::isAuthentication(const QUrl& url) const { return ShellAddress::authentication(policy_, url); }

void Shell::loadSucceeded()
{
    document_.loadEnded();
    if (consent_) consent_->loaded();
    else navigation_.loadSucceeded();
}

// Also reached with code 0 when the document role's deadline passes, not just from an engine
// report.
void Shell::loadFailed(int errorCode)
{
    document_.loadEnded();
    if (consent_) consent_->loadFailed(errorCode);
    else navigation_.loadFailed(errorCode);
}

void Shell::processEnded()
{
    document_.processEnded();
    if (consent_) consent_->close(ReceiverConsentOutcome::failed);
    else navigation_.processEnded();
}

// The address goes unused because openIn makes the engine load the request itself.
void Shell::openChild(const QUrl&, bool signIn, QWebEngineNewWindowRequest& request)
{
    auto child = std::unique_ptr<Shell>(new Shell(config_, page_->profile(), this, std::nullopt));
    // Set before openIn, so the child's first navigation is already judged as part of a sign-in.
    if (signIn) child->navigation_.startAuthentication();
    child->externalOpen = externalOpen;
    child->receiverOpen = receiverOpen;
    child->nowMs = nowMs;
    child->allowsUserInterface = true;
    Shell* opened = child.get();
    // Owned by children_ before the page starts, so a close during loading finds the child in the
    // list it is removed from.
    children_.push_back(std::move(child));
    request.openIn(opened->page_);
    opened->window_->show();
    opened->window_->raise();
}

// The returned shell belongs to children_, not to the caller, and goes after its window closes. It
// uses this page's profile, so the consent page sees the same signed-in session.
Shell* Shell::presentReceiverConsent(const ReceiverConsentRequest& request, const ShellAccount& account)
{
    auto child = std::unique_ptr<Shell>(new Shell(config_, page_->profile(), this, request));
    Shell* consent = child.get();
    consent->nowMs = nowMs;
    consent->allowsUserInterface = true;
    QWidget* window = consent->window_.get();
    // Makes the window a dialog of this one, and the modality below blocks this window while it is
    // open. Changing the parent hides a window, so show has to come later.
    window->setParent(window_.get(), Qt::Dialog);
    window->setWindowModality(Qt::WindowModal);
    window->setWindowTitle(QStringLiteral("현재 모브라 계정으로 연결 동의"));
    window->setToolTip(QString::fromStdString(account.label));
    // The room is measured on the main window's screen, less the consent window's own frame.
    window->resize(QSize(650, 720).boundedTo(
        ReceiverScreenFit::limit(ReceiverScreenFit::available(*window_), ReceiverScreenFit::frame(*window))));
    auto* cancel = new QPushButton(QStringLiteral("취소"), window);
    cancel->setObjectName(QStringLiteral("movra-consent-cancel"));
    cancel->setAccessibleName(QStringLiteral("AI 연결 동의 취소"));
    cancel->setShortcut(QKeySequence(Qt::Key_Escape));
    cancel->setMinimumSize(88, 44);
    // The consent shell is the connection's context, so the click handler goes when that shell
    // does.
    QObject::connect(cancel, &QPushButton::clicked, consent, [consent] { consent->closeConsent(ReceiverConsentOutcome::cancelled); });
    auto* layout = qobject_cast<QVBoxLayout*>(window->layout());
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 12, 16, 0);
    row->addStretch();
    row->addWidget(cancel);
    // Index 0 puts the cancel row above the page view that build added.
    layout->insertLayout(0, row);
    layout->setSpacing(12);
    children_.push_back(std::move(child));
    // The main window comes forward first and the consent window is shown after it, so it opens on
    // top.
    KitWindowFront::bringToFront(*window_);
    window->show();
    consent->load(QUrl(QString::fromStdString(request.authorizationURL().text)));
    return consent;
}

void Shell::windowActivated()
{
    // The window becoming the active one may show another account now.
    if (isRoot() && !isConsentWindow() && identityNeedsRefresh) identityNeedsRefresh();
}

// True only for the continue button. Closing the box, a rejection by endDialogs and a shell that
// has already closed all give false, so callers may treat false as a refusal.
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

int Shell::runDialog(QDialog& dialog)
{
    // A closed child starts no new dialog, which would put off its removal again.
    if (closed_) return QDialog::Rejected;
    dialogs_.emplace_back(&dialog);
    const int result = dialog.exec();
    // Entries are matched by address rather than popped from the end, and those whose dialog has
    // been destroyed are dropped too.
    std::erase_if(dialogs_, [&dialog](const QPointer<QDialog>& open) { return !open || open.data() == &dialog; });
    // A window that closed meanwhile waited for this stack to unwind.
    for (Shell* shell = this; shell != nullptr; shell = shell->parent_) {
        // Ancestors are checked as well, because dialogRunning looks into children: a closed
        // parent may have been kept only for the dialog that has just returned.
        if (shell->closed_) shell->scheduleRemoval();
    }
    return result;
}

// Includes descendants, since destroying a shell destroys its children, and a dialog of theirs may
// still be running.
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
        // Rejecting only asks the dialog's loop to end; its runDialog call returns later, when the
        // stack unwinds.
        if (dialog) dialog->reject();
    }
    for (const auto& child : children_) child->endDialogs();
}

// Deferred because the caller is still inside this shell or its window's close handling. With the
// parent as context, the timer is dropped if the parent goes first.
void Shell::scheduleRemoval()
{
    Shell* self = this;
    QTimer::singleShot(0, parent_, [parent = parent_, self] {
        auto& children = parent->children_;
        // The pointer is compared, not followed, until it is found in the list, so a second
        // scheduled call after the removal does nothing.
        const auto found = std::ranges::find_if(children, [self](const std::unique_ptr<Shell>& child) { return child.get() == self; });
        // A dialog still on the stack schedules this again when it returns.
        if (found == children.end() || (*found)->dialogRunning()) return;
        children.erase(found);
    });
}

void Shell::permissionRequested(const QUrl& origin, int feature)
{
    const auto which = static_cast<QWebEnginePage::Feature>(feature);
    // A request for camera and microphone together is a different feature value, so it does not
    // count as microphone only.
    const bool microphoneOnly = which == QWebEnginePage::MediaAudioCapture;
    // The engine reports the requesting frame's origin; a frame of another
    // origin therefore never matches the home origin.
    const bool allowed = allowsUserInterface
                         && policy_.microphoneAllowed(origin.scheme().toStdString(), origin.host().toStdString(),
                                                      static_cast<std::uint32_t>(std::max(origin.port(), 0)), true,
                                                      microphoneOnly);
    // Refused at once without a question, as when user interface is not allowed. The port is -1
    // when the origin names none and is passed as 0; an explicit 8443 stays 8443.
    if (!allowed) {
        page_->setFeaturePermission(origin, which, QWebEnginePage::PermissionDeniedByUser);
        return;
    }
    // The question runs a nested event loop, so it waits until the engine's signal has returned.
    // If this shell is destroyed before then, the question is not asked.
    QTimer::singleShot(0, this, [this, origin, which] {
        const bool yes = confirm(QStringLiteral("모브라에서 마이크를 사용할까요?"),
                                 QStringLiteral("웹 브라우저와 모브라 앱의 마이크 권한은 별도로 관리합니다."));
        // Recorded before the permission is given, so the document role knows of the grant by the
        // time the page can start recording.
        if (yes) document_.captureGranted();
        page_->setFeaturePermission(origin, which,
                                    yes ? QWebEnginePage::PermissionGrantedByUser : QWebEnginePage::PermissionDeniedByUser);
    });
}

bool Shell::windowMayClose()
{
    if (consent_) {
        // The consent role is told that its window is going, and the close is not questioned.
        consent_->windowCloses();
        return true;
    }
    // Only a live recording needs an answer. If dialogs are not allowed, confirm gives false and
    // the recording window stays open.
    if (!microphoneCaptureActive()) return true;
    return confirm(QStringLiteral("녹음 중인 창을 닫을까요?"),
                   QStringLiteral("창을 닫으면 마이크 사용이 끝납니다. 녹음을 먼저 마치는 것이 좋습니다."));
}

void Shell::windowClosing()
{
    // Capture ends before other windows are dealt with, whether this is the root or a child.
    document_.endCapture();
    if (isRoot()) {
        // A child's close question runs a nested loop, in which other children
        // may go (and new ones come): close the ones there now, if still there.
        std::vector<QPointer<Shell>> open;
        for (const auto& child : children_) open.emplace_back(child.get());
        for (const auto& child : open) {
            // Goes through the normal close, so a recording child may still ask and stay open. The
            // root itself is not removed here; its owner decides when it ends.
            if (child) child->window_->close();
        }
        return;
    }
    // Its dialogs end unanswered; the shell goes once none of them is on the stack.
    closed_ = true;
    // The closed mark is already set, so code resumed by a rejected dialog cannot open another. If
    // a dialog is still on the stack when the removal runs, runDialog schedules it again.
    endDialogs();
    scheduleRemoval();
}

#pragma once

// The desktop app's window onto the service's web app: the window, its page
// and scripts, dialogs and the microphone question. Its roles own the rest
// and it forwards to them:
// `ShellDocument` holds the current load's deadline and the document's
// microphone capture;
// `ShellDownloads` saves what the page downloads where the person chooses;
// `ShellNavigation` decides every navigation the page attempts, opens
// home-origin pop-ups as child shells and hands other links to the system;
// `ShellMessageHandlers` reads what the page posts without trusting it;
// `ShellPageCalls` asks the page who is signed in and makes the few allowed
// web calls from inside the signed-in page; `ShellConsentWindow` is the
// consent window (a child shell).

#include "desktop/onboarding/ReceiverConsentRequest.h"
#include "desktop/shell/NavigationPolicy.h"
#include "desktop/shell/ShellConfiguration.h"
#include "desktop/shell/ShellPageMessages.h"
#include "desktop/shell/views/ShellConsentWindow.h"
#include "desktop/shell/views/ShellDocument.h"
#include "desktop/shell/views/ShellDownloads.h"
#include "desktop/shell/views/ShellMessageHandlers.h"
#include "desktop/shell/views/ShellNavigation.h"
#include "desktop/shell/views/ShellPageCalls.h"
#include "desktop/shell/views/ShellParts.h"
#include "handshakes/ReceiverWebAuthentication.h"

#include <QObject>
#include <QPointer>
#include <QSize>
#include <QUrl>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QDialog;
class QWebEngineDownloadRequest;
class QWebEngineProfile;
class QWebEngineView;
class QWidget;
class WindowChrome;

class Shell final : public QObject, public ShellHost {
    Q_OBJECT

public:
    using BootstrapRequestFailure = ShellPageCalls::BootstrapRequestFailure;
    using BootstrapError = ShellPageCalls::BootstrapError;
    using BootstrapResult = ShellPageCalls::BootstrapResult;

    // The persistent profile of the web app's cookies and storage.
    static constexpr const char* dataStoreIdentifier = "603E1A4C-CA20-4FAD-A755-B35F3C5D0D22";
    // The window's smallest size where the screen has room for it; a shorter screen's usable height otherwise.
    static constexpr QSize minimumSize{390, 560};
    static QWebEngineProfile* persistentProfile();

    // The root shell: `profile` absent uses the persistent one.
    Shell(const ShellConfiguration& config, QWebEngineProfile* profile = nullptr);
    ~Shell() override;

    // Callbacks the app object sets (each may stay empty).
    std::function<void()> receiverOpen;
    std::function<void()> connectionHelpOpen;
    std::function<void(const QUrl&)> externalOpen;
    std::function<void()> identityNeedsRefresh;
    std::function<void()> identityInvalidated;
    std::function<void(const ReceiverWebAuthentication&)> webAuthenticationDidChange;
    // Consent window only.
    std::function<void(std::function<void(bool)>)> receiverConsentCanReturn;
    std::function<void(ReceiverConsentOutcome)> receiverConsentEnded;
    // Clock for the consent deadline and the message windows (tests pin it).
    std::function<std::int64_t()> nowMs;
    // Where a download is saved, given the suggested file name; no answer
    // saves nothing. Empty: the person chooses in a save dialog.
    std::function<std::optional<QString>(const QString& suggestedName)> saveLocation;
    // How long a load started by `load` may go without a document before it
    // counts as failed.
    int loadTimeoutMs = 60000;

    bool allowsUserInterface = true;

    const ShellConfiguration& config() const { return config_; }
    const NavigationPolicy& policy() const { return policy_; }
    QWidget* window() const override;
    QWebEngineView* view() const;
    ShellPage* page() const { return page_; }
    Shell* parentShell() const { return parent_; }
    const std::vector<Shell*> children() const;
    bool isRoot() const { return !parent_; }
    bool isConsentWindow() const { return consent_.has_value(); }
    bool authentication() const { return navigation_.authentication(); }
    const ReceiverWebAuthentication& webAuthentication() const { return calls_.webAuthentication(); }
    const std::optional<ShellPageMessages::ChromeGeometry>& chromeGeometry() const { return messages_.chromeGeometry(); }
    WindowChrome* chrome() const { return chrome_; }

    void show(bool load);
    void load(const QUrl& url);
    bool isAuthentication(const QUrl& url) const;
    // The connection-help handler exists only when the app installs it.
    void installConnectionHelp() { messages_.installConnectionHelp(); }
    bool confirm(const QString& message, const QString& detail = {});
    // Runs `dialog` modally over this window. A window that closes meanwhile
    // ends it unanswered (Rejected), and this shell stays until it returned:
    // its page and window are on the dialog's stack.
    int runDialog(QDialog& dialog) override;
    // The page records from the microphone: the app granted it the microphone
    // in the current document and the page's tracks from it are still live.
    bool microphoneCaptureActive() const { return document_.capturing(); }

    void accountCheck(std::function<void(ShellAccountCheck)> done) { calls_.accountCheck(std::move(done)); }
    void receiverBootstrapRequest(const std::string& path, const std::string& method, const std::string& payloadJson,
                                  const std::string& desktopBuild, std::function<void(BootstrapResult)> done)
    {
        calls_.bootstrapRequest(path, method, payloadJson, desktopBuild, std::move(done));
    }
    // Opens the consent window of `request` as a child of this one.
    Shell* presentReceiverConsent(const ReceiverConsentRequest& request, const ShellAccount& account);
    void closeConsent(ReceiverConsentOutcome outcome)
    {
        if (consent_) consent_->close(outcome);
    }

    // Called by the page, the bridge and the window.
    bool decideNavigation(const QUrl& url, int type, bool isMainFrame) override
    {
        return consent_ ? consent_->navigation(url, type, isMainFrame) : navigation_.decide(url, type, isMainFrame);
    }
    void pageMessage(const QString& name, const QString& isolatedOrigin, const QString& text) override
    {
        messages_.handle(name, isolatedOrigin, text);
    }
    void callAnswered(const QString& id, bool ok, const QString& text) override { calls_.answered(id, ok, text); }
    void windowClosing() override;
    bool windowMayClose() override;

private:
    Shell(const ShellConfiguration& config, QWebEngineProfile* profile, Shell* parent,
          std::optional<ReceiverConsentRequest> consent);
    QObject* hostObject() override { return this; }
    bool dialogsAllowed() const override { return allowsUserInterface; }
    void windowActivated() override;
    void build(QWebEngineProfile* profile);
    void installScripts();
    bool dialogRunning() const;
    void endDialogs();
    void scheduleRemoval();
    void permissionRequested(const QUrl& origin, int feature);
    void loadSucceeded();
    void loadFailed(int errorCode);
    void processEnded();
    void openChild(const QUrl& url, bool signIn, QWebEngineNewWindowRequest& request);
    std::int64_t now() const;

    ShellConfiguration config_;
    NavigationPolicy policy_;
    Shell* parent_ = nullptr;
    std::vector<std::unique_ptr<Shell>> children_;
    std::unique_ptr<ShellWindow> window_;
    QWebEngineView* view_ = nullptr;
    ShellPage* page_ = nullptr;
    ShellBridge* bridge_ = nullptr;
    WindowChrome* chrome_ = nullptr;
    // A child whose window closed: it asks nothing more and goes once no dialog of it runs.
    bool closed_ = false;
    std::vector<QPointer<QDialog>> dialogs_;
    std::optional<ShellConsentWindow> consent_;
    ShellDocument document_;
    ShellNavigation navigation_;
    ShellMessageHandlers messages_;
    ShellPageCalls calls_;
    ShellDownloads downloads_;
};

#pragma once

// The desktop app's window onto the service's web app. It decides every
// navigation the page attempts, opens home-origin pop-ups as child shells,
// hands other links to the system, reads what the page posts without trusting
// it, asks the page who is signed in, makes the few allowed web calls from
// inside the signed-in page, and hosts the consent window.

#include "desktop/onboarding/ReceiverConsentRequest.h"
#include "desktop/shell/NavigationPolicy.h"
#include "desktop/shell/ShellConfiguration.h"
#include "desktop/shell/ShellPageMessages.h"
#include "handshakes/ReceiverWebAuthentication.h"

#include <QObject>
#include <QPointer>
#include <QUrl>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

class QDialog;
class QTimer;
class QWebEngineDownloadRequest;
class QWebEngineProfile;
class QWebEngineView;
class QWidget;
class ShellPage;
class ShellBridge;
class ShellWindow;
class WindowChrome;

struct ShellAccountCheck {
    struct SignedOut {
        bool operator==(const SignedOut&) const = default;
    };
    struct Unknown {
        bool operator==(const Unknown&) const = default;
    };
    std::variant<ShellAccount, SignedOut, Unknown> value;
    bool operator==(const ShellAccountCheck&) const = default;
};

class Shell final : public QObject {
    Q_OBJECT

public:
    enum class BootstrapRequestFailure : std::uint8_t { unavailable, http, script, timeout };
    struct BootstrapError {
        BootstrapRequestFailure failure = BootstrapRequestFailure::unavailable;
        int status = 0;          // for http
        std::string message;     // the script's error text, for script
        bool operator==(const BootstrapError&) const = default;
    };
    using BootstrapResult = std::expected<std::string, BootstrapError>;

    // The persistent profile of the web app's cookies and storage.
    static constexpr const char* dataStoreIdentifier = "603E1A4C-CA20-4FAD-A755-B35F3C5D0D22";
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
    QWidget* window() const;
    QWebEngineView* view() const;
    ShellPage* page() const { return page_; }
    Shell* parentShell() const { return parent_; }
    const std::vector<Shell*> children() const;
    bool isRoot() const { return !parent_; }
    bool isConsentWindow() const { return consent_.has_value(); }
    bool authentication() const { return authentication_; }
    const ReceiverWebAuthentication& webAuthentication() const { return webAuthentication_; }
    const std::optional<ShellPageMessages::ChromeGeometry>& chromeGeometry() const { return geometry_; }
    WindowChrome* chrome() const { return chrome_; }

    void show(bool load);
    void load(const QUrl& url);
    bool isAuthentication(const QUrl& url) const;
    // The connection-help handler exists only when the app installs it.
    void installConnectionHelp() { connectionHelpInstalled_ = true; }
    bool confirm(const QString& message, const QString& detail = {});
    // Runs `dialog` modally over this window. A window that closes meanwhile
    // ends it unanswered (Rejected), and this shell stays until it returned:
    // its page and window are on the dialog's stack.
    int runDialog(QDialog& dialog);
    // The page records from the microphone: the app granted it the microphone
    // in the current document and the page's tracks from it are still live.
    bool microphoneCaptureActive() const { return captureGranted_ && captureReported_; }

    void accountCheck(std::function<void(ShellAccountCheck)> done);
    void receiverBootstrapRequest(const std::string& path, const std::string& method, const std::string& payloadJson,
                                  const std::string& desktopBuild, std::function<void(BootstrapResult)> done);
    Shell* presentReceiverConsent(const ReceiverConsentRequest& request, const ShellAccount& account);
    void closeConsent(ReceiverConsentOutcome outcome);

    // Called by the page and the bridge.
    bool decideNavigation(const QUrl& url, int type, bool isMainFrame);
    void pageMessage(const QString& name, const QString& isolatedOrigin, const QString& text);
    void callAnswered(const QString& id, bool ok, const QString& text);
    void windowClosing();
    bool windowMayClose();

private:
    Shell(const ShellConfiguration& config, QWebEngineProfile* profile, Shell* parent,
          std::optional<ReceiverConsentRequest> consent);
    void build(QWebEngineProfile* profile);
    void installScripts();
    bool homeDocument() const;
    bool dialogRunning() const;
    void endDialogs();
    void scheduleRemoval();
    bool homeOriginNow() const;
    void invalidateWebAuthentication();
    void setWebAuthentication(ReceiverWebAuthentication::State state);
    void openExternal(const QUrl& url, bool fromHome);
    bool startedByHome(const std::string& address);
    bool takeSource(const std::string& address, bool window);
    void windowOpened(const std::string& address);
    bool takeOpened(const std::string& address);
    void sourceReported(const std::string& address);
    void sourceSettled(const std::string& address, bool taken);
    void whenSourceTaken(const std::string& address, std::function<void()> proven);
    void newWindow(const QUrl& url, bool userInitiated, class QWebEngineNewWindowRequest& request);
    void loadStarted();
    void loadSucceeded();
    void loadFailed(int errorCode);
    void loadTimedOut();
    void downloadRequested(QWebEngineDownloadRequest* download);
    std::optional<QString> askSaveLocation(const QString& suggestedName);
    void processEnded();
    void endCapture();
    void permissionRequested(const QUrl& origin, int feature);
    void runCall(const QString& body, const QString& argumentsJson, int timeoutMs,
                 std::function<void(bool ok, const QString& text)> done);
    bool consentNavigation(const QUrl& url, int type, bool isMainFrame);
    std::int64_t now() const;

    ShellConfiguration config_;
    NavigationPolicy policy_;
    Shell* parent_ = nullptr;
    std::optional<ReceiverConsentRequest> consent_;
    std::vector<std::unique_ptr<Shell>> children_;
    std::unique_ptr<ShellWindow> window_;
    QWebEngineView* view_ = nullptr;
    ShellPage* page_ = nullptr;
    ShellBridge* bridge_ = nullptr;
    WindowChrome* chrome_ = nullptr;
    QTimer* loadDeadline_ = nullptr;
    bool authentication_ = false;
    bool connectionHelpInstalled_ = false;
    bool reloadedAfterProcessEnd_ = false;
    bool captureGranted_ = false;
    bool captureReported_ = false;
    bool consentCallbackStarted_ = false;
    bool consentEnded_ = false;
    // A child whose window closed: it asks nothing more and goes once no dialog of it runs.
    bool closed_ = false;
    std::vector<QPointer<QDialog>> dialogs_;
    std::optional<QUrl> admittedCallback_;
    // Where the person's actions in the home page's main frame lead, as its
    // isolated bridge reported them, with the time of each report and whether
    // the bridge said the action went on; and the navigations waiting for such
    // a report to be taken. Each report vouches once.
    static constexpr std::int64_t sourceFreshMs = 2000;
    static constexpr int sourceWaitMs = 5000;
    static constexpr std::size_t maxSources = 16;
    struct Source {
        std::int64_t at = 0;
        bool taken = false;
    };
    std::map<std::string, Source> sources_;
    struct SourceWait {
        std::uint64_t id = 0;
        std::string address;
        std::function<void()> proven;
    };
    std::vector<SourceWait> sourceWaits_;
    std::uint64_t nextSourceWait_ = 0;
    // The window the home main document's script last said it opens, and
    // when, until its pop-up request uses it.
    struct Opened {
        std::string address;
        std::int64_t at = 0;
    };
    std::optional<Opened> opened_;
    // The address the app itself last asked `load` for, and whether the
    // current main-frame navigation was started by the home page.
    std::optional<std::string> appLoad_;
    bool navigationFromHome_ = false;
    // The main-frame address last admitted, until the engine reports a load of it.
    std::optional<std::string> unreportedLoad_;
    ReceiverWebAuthentication webAuthentication_;
    std::uint64_t epoch_ = 0;
    std::optional<ShellPageMessages::ChromeGeometry> geometry_;
    ShellMessageThrottle connectionThrottle_;
    ShellMessageThrottle identityThrottle_;
    std::uint64_t nextCall_ = 0;
    struct PendingCall {
        std::function<void(bool, const QString&)> done;
        class QTimer* deadline = nullptr;
    };
    std::map<QString, PendingCall> calls_;
};

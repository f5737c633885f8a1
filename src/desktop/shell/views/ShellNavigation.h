#pragma once

// The navigation of one shell's window: what it may load, who started a
// navigation (the home page's reports of the person's actions vouch for
// it, each once), whether the window is signing in, home-origin pop-ups
// opened as child shells, links handed to the system, and what each load's
// outcome means.

#include "desktop/shell/NavigationPolicy.h"
#include "desktop/shell/ShellConfiguration.h"

#include <QString>
#include <QUrl>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

class QObject;
class QWidget;

class ShellNavigation final {
public:
    struct Context {
        // Runs the later steps: none runs once it is gone.
        QObject& owner;
        const ShellConfiguration& config;
        const NavigationPolicy& policy;
        // The root window (not a pop-up).
        bool root = true;
        // The page's address now.
        std::function<QUrl()> address;
        std::function<std::int64_t()> now;
        const bool& allowsUserInterface;
        // The app loads `url` in this window.
        std::function<void(const QUrl&)> load;
        std::function<bool(const QString& message, const QString& detail)> confirm;
        // The window a load failure is told over.
        std::function<QWidget*()> window;
        // The page changed or ended: the identity it showed no longer holds.
        std::function<void()> pageChanged;
        const std::function<void()>& identityNeedsRefresh;
        const std::function<void()>& receiverOpen;
        const std::function<void(const QUrl&)>& externalOpen;
        // A pop-up reached the home page: its parent loads `url` and the pop-up closes.
        std::function<void(const QUrl&)> returnHome;
    };

    explicit ShellNavigation(Context context) : context_(std::move(context)) {}
    ShellNavigation(const ShellNavigation&) = delete;
    ShellNavigation& operator=(const ShellNavigation&) = delete;

    bool decide(const QUrl& url, int type, bool isMainFrame);
    // The page asks for a window of `url`; `open` opens it as a child shell,
    // signing in or not, and is called at most once, before this returns.
    void newWindow(const QUrl& url, const std::function<void(bool signIn)>& open);
    void openExternal(const QUrl& url, bool fromHome);

    // The window signs in: sign-in pages of the home origin stay inside it.
    bool authentication() const { return authentication_; }
    void startAuthentication() { authentication_ = true; }
    // Whether a navigation of this window could load `address` inside it.
    bool embedded(const std::string& address) const;

    // The app itself loads `address`.
    void appLoads(const std::string& address) { appLoad_ = address; }
    // The engine reported a load of `address`.
    void loadReported(const std::string& address);
    // The page's address changed to `address` while nothing loads: whether
    // that was the admitted navigation the engine never reported.
    bool committedUnreported(const std::string& address);
    void loadStarted();
    void loadSucceeded();
    void loadFailed(int errorCode);
    void processEnded();

    // What the home page's isolated bridge reports of the person's actions.
    void sourceReported(const std::string& address);
    void sourceSettled(const std::string& address, bool taken);
    void windowOpened(const std::string& address);
    // A new main-frame document: the old one's reports can no longer settle.
    void documentStarted() { sources_.clear(); }

private:
    bool homeOriginNow() const;
    bool startedByHome(const std::string& address);
    bool takeSource(const std::string& address, bool window);
    bool takeOpened(const std::string& address);
    void whenSourceTaken(const std::string& address, std::function<void()> proven);

    Context context_;
    bool authentication_ = false;
    bool reloadedAfterProcessEnd_ = false;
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
};

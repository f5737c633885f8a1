#pragma once

// Calls run inside one shell's signed-in page: the account check and the
// admitted web calls of the receiver's bootstrap, each with its deadline and
// a bounded answer, and the web-login state they leave.

#include "desktop/shell/NavigationPolicy.h"
#include "desktop/shell/ShellConfiguration.h"
#include "desktop/shell/ShellPageMessages.h"
#include "handshakes/ReceiverWebAuthentication.h"

#include <QString>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <variant>

class QObject;
class QTimer;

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

// How long the app waits for the page's answer to a call of each kind; the
// page's own script gives up on its fetch sooner.
struct ShellCallDeadlines {
    std::chrono::milliseconds accountCheck{8000};
    std::chrono::milliseconds call{10000};
};

class ShellPageCalls final {
public:
    enum class BootstrapRequestFailure : std::uint8_t { unavailable, http, script, timeout };
    struct BootstrapError {
        BootstrapRequestFailure failure = BootstrapRequestFailure::unavailable;
        int status = 0;          // for http
        std::string message;     // the script's error text, for script
        bool operator==(const BootstrapError&) const = default;
    };
    using BootstrapResult = std::expected<std::string, BootstrapError>;

    struct Context {
        // The calls' deadlines run on its loop.
        QObject& owner;
        const ShellConfiguration& config;
        const NavigationPolicy& policy;
        // The page's address now.
        std::function<QUrl()> address;
        // Runs `script` in the page's isolated world.
        std::function<void(const QString& script)> runScript;
        const std::function<void(const ReceiverWebAuthentication&)>& webAuthenticationDidChange;
    };

    explicit ShellPageCalls(Context context, ShellCallDeadlines deadlines = {});
    ~ShellPageCalls();
    ShellPageCalls(const ShellPageCalls&) = delete;
    ShellPageCalls& operator=(const ShellPageCalls&) = delete;

    void accountCheck(std::function<void(ShellAccountCheck)> done);
    void bootstrapRequest(const std::string& path, const std::string& method, const std::string& payloadJson,
                          const std::string& desktopBuild, std::function<void(BootstrapResult)> done);
    // The isolated world's answer to call `id`.
    void answered(const QString& id, bool ok, const QString& text);
    const ReceiverWebAuthentication& webAuthentication() const { return webAuthentication_; }
    // The page changed: whatever the last check said no longer holds.
    void invalidateWebAuthentication();

private:
    void setWebAuthentication(ReceiverWebAuthentication::State state);
    void run(const QString& body, const QString& argumentsJson, std::chrono::milliseconds deadline,
             std::function<void(bool ok, const QString& text)> done);

    Context context_;
    ShellCallDeadlines deadlines_;
    ReceiverWebAuthentication webAuthentication_;
    std::uint64_t epoch_ = 0;
    std::uint64_t nextCall_ = 0;
    struct PendingCall {
        std::function<void(bool, const QString&)> done;
        QTimer* deadline = nullptr;
    };
    std::map<QString, PendingCall> calls_;
};

#include "desktop/shell/views/ShellPageCalls.h"

#include "desktop/shell/views/Shell.h"

#include "desktop/onboarding/ReceiverAccountContinuity.h"
#include "desktop/shell/views/ShellAddress.h"
#include "desktop/shell/views/ShellParts.h"
#include "desktop/shell/views/ShellScripts.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTimer>
#include <QWebEngineScript>

#include <algorithm>

namespace {

// 1 to 19 decimal digits without a leading zero that read as an unsigned 64-bit number.
bool validBuild(const std::string& build)
{
    if (build.empty() || build.size() > 19 || build.front() == '0') return false;
    // Every 19-digit number fits in 64 bits, so the digits alone decide.
    return std::ranges::all_of(build, [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

using ShellAddress::text;

ShellPageCalls::ShellPageCalls(Shell& shell)
    : shell_(shell), webAuthentication_(ReceiverWebAuthentication::now(ReceiverWebAuthentication::State::checking,
                                                                       QDateTime::currentMSecsSinceEpoch()))
{
}

ShellPageCalls::~ShellPageCalls()
{
    for (auto& [id, call] : calls_) delete call.deadline;
}

void ShellPageCalls::setWebAuthentication(ReceiverWebAuthentication::State state)
{
    webAuthentication_ = ReceiverWebAuthentication::now(state, QDateTime::currentMSecsSinceEpoch());
    if (shell_.webAuthenticationDidChange) shell_.webAuthenticationDidChange(webAuthentication_);
}

void ShellPageCalls::invalidateWebAuthentication()
{
    ++epoch_;
    setWebAuthentication(ReceiverWebAuthentication::State::checking);
}

void ShellPageCalls::run(const QString& body, const QString& argumentsJson, int timeoutMs,
                         std::function<void(bool, const QString&)> done)
{
    const QString id = QStringLiteral("c%1").arg(++nextCall_);
    auto* deadline = new QTimer;
    deadline->setSingleShot(true);
    // The calls live as long as their shell.
    QObject::connect(deadline, &QTimer::timeout, &shell_, [this, id] { answered(id, false, QStringLiteral("timeout")); });
    calls_[id] = PendingCall{std::move(done), deadline};
    deadline->start(timeoutMs);
    shell_.page_->runJavaScript(ShellScripts::call(id, argumentsJson, body), QWebEngineScript::ApplicationWorld);
}

void ShellPageCalls::answered(const QString& id, bool ok, const QString& answer)
{
    const auto found = calls_.find(id);
    if (found == calls_.end()) return;
    auto call = std::move(found->second);
    calls_.erase(found);
    call.deadline->deleteLater();
    if (answer.size() > static_cast<qsizetype>(ShellPageMessages::maxMessageBytes)) {
        call.done(false, QStringLiteral("response_too_large"));
        return;
    }
    call.done(ok, answer);
}

void ShellPageCalls::accountCheck(std::function<void(ShellAccountCheck)> done)
{
    const std::uint64_t started = ++epoch_;
    setWebAuthentication(ReceiverWebAuthentication::State::checking);
    if (shell_.page_->url().isEmpty() || !shell_.policy_.isHome(text(shell_.page_->url()))) {
        setWebAuthentication(ReceiverWebAuthentication::State::unavailable);
        done({ShellAccountCheck::Unknown{}});
        return;
    }
    QPointer<Shell> self(&shell_);
    run(ShellScripts::accountCheckBody(), QStringLiteral("{}"), 8000,
            [self, started, done = std::move(done)](bool ok, const QString& answerText) {
                Shell* const shell = self.data();
                if (!shell || shell->calls_.epoch_ != started) {
                    done({ShellAccountCheck::Unknown{}});
                    return;
                }
                const QByteArray bytes = answerText.toUtf8();
                const auto answer = ok ? ShellPageMessages::accountAnswer(
                                             std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())))
                                       : ShellPageMessages::AccountAnswer{};
                const QUrl url = shell->page_->url();
                const bool home = !url.isEmpty() && shell->policy_.isHome(text(url));
                const bool signIn = !url.isEmpty() && shell->policy_.isSignInPage(text(url));
                if (answer.status == 200 && answer.account) {
                    shell->calls_.setWebAuthentication(ReceiverWebAuthentication::State::authenticated);
                    const auto check = ReceiverAccountContinuity::check(200, answer.account->id, home, signIn);
                    if (std::holds_alternative<ReceiverAccountContinuity::Account>(check)) done({*answer.account});
                    else if (std::holds_alternative<ReceiverAccountContinuity::SignedOut>(check))
                        done({ShellAccountCheck::SignedOut{}});
                    else done({ShellAccountCheck::Unknown{}});
                    return;
                }
                shell->calls_.setWebAuthentication(ReceiverWebAuthentication::response(answer.status, false));
                const auto check = ReceiverAccountContinuity::check(answer.status, std::nullopt, home, signIn);
                if (std::holds_alternative<ReceiverAccountContinuity::SignedOut>(check)) done({ShellAccountCheck::SignedOut{}});
                else done({ShellAccountCheck::Unknown{}});
            });
}

void ShellPageCalls::bootstrapRequest(const std::string& path, const std::string& method,
                                      const std::string& payloadJson, const std::string& desktopBuild,
                                      std::function<void(BootstrapResult)> done)
{
    const auto unavailable = [] { return std::unexpected(BootstrapError{BootstrapRequestFailure::unavailable, 0, {}}); };
    const bool admitted = (path == "/api/desktop-receiver/session/challenge" && method == "POST")
                          || (path == "/api/desktop-receiver/session" && method == "POST")
                          || (path == "/api/desktop-receiver/policy" && (method == "GET" || method == "PUT"));
    const QUrl url = shell_.page_->url();
    if (!admitted || url.isEmpty() || !shell_.policy_.isHome(text(url)) || url.path().startsWith(QStringLiteral("/login"))
        || shell_.isAuthentication(url) || !validBuild(desktopBuild) || !StrictJson::parse(payloadJson)) {
        done(unavailable());
        return;
    }
    QJsonObject arguments{{QStringLiteral("expectedOrigin"), QString::fromStdString(shell_.config_.origin())},
                          {QStringLiteral("path"), QString::fromStdString(path)},
                          {QStringLiteral("method"), QString::fromStdString(method)},
                          {QStringLiteral("payload"), QString::fromStdString(payloadJson)},
                          {QStringLiteral("desktopBuild"), QString::fromStdString(desktopBuild)}};
    QPointer<Shell> self(&shell_);
    run(ShellScripts::bootstrapRequestBody(), QString::fromUtf8(QJsonDocument(arguments).toJson(QJsonDocument::Compact)),
            10000, [self, done = std::move(done), unavailable](bool ok, const QString& answerText) {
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
                if (answer->status < 200 || answer->status > 299) {
                    done(std::unexpected(BootstrapError{BootstrapRequestFailure::http, answer->status, {}}));
                    return;
                }
                if (!answer->text) {
                    done(unavailable());
                    return;
                }
                done(*answer->text);
            });
}

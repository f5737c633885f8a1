/*
 * Runs scripts inside the shell's page and turns their answers into account checks and bootstrap
 * results. accountCheck and bootstrapRequest both test the page's address first, then hand a
 * script body to run, which files a pending call under a fresh id and starts its deadline. Either
 * the page's answer or the deadline reaches answered, and whichever comes first settles the call.
 * Because the page can move on while a call runs, both callers look at the address again before
 * they use the answer. An epoch counter keeps an outdated account check from changing the
 * web-login state.
 */
#include "desktop/shell/views/ShellPageCalls.h"

#include "desktop/onboarding/ReceiverAccountContinuity.h"
#include "desktop/shell/views/ShellAddress.h"
#include "desktop/shell/views/ShellScripts.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <algorithm>

namespace {

// 1 to 19 decimal digits without a leading zero that read as an unsigned 64-bit number.
bool validBuild(const std::string& build)
{
    // For example "1042" passes, while "", "01042" and "0" itself are refused.
    if (build.empty() || build.size() > 19 || build.front() == '0') return false;
    // Every 19-digit number fits in 64 bits, so the digits alone decide.
    return std::ranges::all_of(build, [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

using ShellAddress::text;

// The state starts as checking, before any check has run, and the constructor calls no listener
// for it.
ShellPageCalls::ShellPageCalls(Context context, ShellCallDeadlines deadlines)
    : context_(std::move(context)), deadlines_(deadlines),
      webAuthentication_(
          ReceiverWebAuthentication::now(ReceiverWebAuthentication::State::checking, QDateTime::currentMSecsSinceEpoch()))
{
}

// Calls still open are dropped and their done callbacks never run.
ShellPageCalls::~ShellPageCalls()
{
    // The timers have no parent, so this map owns them. One left alive would fire into this object
    // after its end, since its connection hangs on the owner, not on this.
    for (auto& [id, call] : calls_) delete call.deadline;
}

// The new state is stored before the listener is told, so a listener that reads
// webAuthentication() sees it. The listener may be empty, and it is told on every call, even when
// the state stays the same.
void ShellPageCalls::setWebAuthentication(ReceiverWebAuthentication::State state)
{
    webAuthentication_ = ReceiverWebAuthentication::now(state, QDateTime::currentMSecsSinceEpoch());
    if (context_.webAuthenticationDidChange) context_.webAuthenticationDidChange(webAuthentication_);
}

void ShellPageCalls::invalidateWebAuthentication()
{
    // Raised before the listener is told: a check that the listener starts at once takes a later
    // epoch and stays valid, while one already running becomes outdated.
    ++epoch_;
    setWebAuthentication(ReceiverWebAuthentication::State::checking);
}

void ShellPageCalls::run(const QString& body, const QString& argumentsJson, std::chrono::milliseconds timeout,
                         std::function<void(bool, const QString&)> done)
{
    // Ids run c1, c2 and so on and are not reused, so a late answer cannot settle a newer call.
    const QString id = QStringLiteral("c%1").arg(++nextCall_);
    auto* deadline = new QTimer;
    deadline->setSingleShot(true);
    // The calls live as long as their shell.
    QObject::connect(deadline, &QTimer::timeout, &context_.owner, [this, id] { answered(id, false, QStringLiteral("timeout")); });
    // The call is filed before the script runs, so an answer finds its entry however soon it
    // comes.
    calls_[id] = PendingCall{std::move(done), deadline};
    deadline->start(timeout);
    context_.runScript(ShellScripts::call(id, argumentsJson, body));
}

void ShellPageCalls::answered(const QString& id, bool ok, const QString& answer)
{
    const auto found = calls_.find(id);
    // An unknown id is ignored: the deadline or an earlier answer has already settled that call.
    if (found == calls_.end()) return;
    auto call = std::move(found->second);
    // Erased before done runs, so done may start new calls and a second answer finds nothing.
    // Nothing after done touches this object.
    calls_.erase(found);
    // This may be running inside the timer's own timeout signal, where deleting the timer directly
    // would destroy the sender.
    call.deadline->deleteLater();
    if (answer.size() > static_cast<qsizetype>(ShellPageMessages::maxMessageBytes)) {
        call.done(false, QStringLiteral("response_too_large"));
        return;
    }
    call.done(ok, answer);
}

// Each check outdates the one before it. If check 1 holds epoch 1 and a second check or a page
// change makes it 2, the first answer reports Unknown and leaves the state to the newer one. Off
// the home page, done is called before this returns.
void ShellPageCalls::accountCheck(std::function<void(ShellAccountCheck)> done)
{
    const std::uint64_t started = ++epoch_;
    setWebAuthentication(ReceiverWebAuthentication::State::checking);
    const QUrl page = context_.address();
    if (page.isEmpty() || !context_.policy.isHome(text(page))) {
        setWebAuthentication(ReceiverWebAuthentication::State::unavailable);
        done({ShellAccountCheck::Unknown{}});
        return;
    }
    // A call's answer comes only while this lives: its deadline and the page's answer end with it.
    run(ShellScripts::accountCheckBody(), QStringLiteral("{}"), deadlines_.accountCheck,
            [this, started, done = std::move(done)](bool ok, const QString& answerText) {
                if (epoch_ != started) {
                    done({ShellAccountCheck::Unknown{}});
                    return;
                }
                const QByteArray bytes = answerText.toUtf8();
                // A failed call, such as a timeout, goes on with a default answer and so takes the
                // same path as an answer without an account.
                const auto answer = ok ? ShellPageMessages::accountAnswer(
                                             std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())))
                                       : ShellPageMessages::AccountAnswer{};
                const QUrl url = context_.address();
                const bool home = !url.isEmpty() && context_.policy.isHome(text(url));
                const bool signIn = !url.isEmpty() && context_.policy.isSignInPage(text(url));
                if (answer.status == 200 && answer.account) {
                    // The login state and the reported account are decided apart: a 200 with an
                    // account sets authenticated even when the continuity check then yields
                    // SignedOut or Unknown.
                    setWebAuthentication(ReceiverWebAuthentication::State::authenticated);
                    const auto check = ReceiverAccountContinuity::check(200, answer.account->id, home, signIn);
                    if (std::holds_alternative<ReceiverAccountContinuity::Account>(check)) done({*answer.account});
                    else if (std::holds_alternative<ReceiverAccountContinuity::SignedOut>(check))
                        done({ShellAccountCheck::SignedOut{}});
                    else done({ShellAccountCheck::Unknown{}});
                    return;
                }
                setWebAuthentication(ReceiverWebAuthentication::response(answer.status, false));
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
    // Only these pairs of path and method reach the page. The match is exact, so a query string or
    // a trailing slash is refused.
    const bool admitted = (path == "/api/desktop-receiver/session/challenge" && method == "POST")
                          || (path == "/api/desktop-receiver/session" && method == "POST")
                          || (path == "/api/desktop-receiver/policy" && (method == "GET" || method == "PUT"));
    const QUrl url = context_.address();
    // The payload must parse even for GET, although the script then sends no body. A refusal calls
    // done before this returns.
    if (!admitted || url.isEmpty() || !context_.policy.isHome(text(url)) || url.path().startsWith(QStringLiteral("/login"))
        || ShellAddress::authentication(context_.policy, url) || !validBuild(desktopBuild) || !StrictJson::parse(payloadJson)) {
        done(unavailable());
        return;
    }
    // The payload travels as a string, not as a nested object, so the script sends exactly the
    // text that was checked. The expected origin goes along because the page can move between this
    // test and the script's start.
    QJsonObject arguments{{QStringLiteral("expectedOrigin"), QString::fromStdString(context_.config.origin())},
                          {QStringLiteral("path"), QString::fromStdString(path)},
                          {QStringLiteral("method"), QString::fromStdString(method)},
                          {QStringLiteral("payload"), QString::fromStdString(payloadJson)},
                          {QStringLiteral("desktopBuild"), QString::fromStdString(desktopBuild)}};
    run(ShellScripts::bootstrapRequestBody(), QString::fromUtf8(QJsonDocument(arguments).toJson(QJsonDocument::Compact)),
            deadlines_.call, [this, done = std::move(done), unavailable](bool ok, const QString& answerText) {
                if (!ok) {
                    done(std::unexpected(BootstrapError{BootstrapRequestFailure::script, 0, answerText.toStdString()}));
                    return;
                }
                // The page may have gone to another origin while the call ran.
                const QUrl page = context_.address();
                if (page.isEmpty() || !context_.policy.isHome(text(page))) {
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
                // Judged before the text, since the script returns an empty text for a refused
                // request: 204 goes on, 304 and 403 end here with their status.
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

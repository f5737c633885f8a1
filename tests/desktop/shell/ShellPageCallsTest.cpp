// The calls run inside the signed-in page: the account check and the
// admitted web calls, against the web app stand-in.

#include "ShellFixture.h"
#include "desktop/shell/views/ShellScripts.h"

#include <QJsonArray>
#include <QWebEngineScript>

namespace {

using ShellPageCalls_ = ShellFixture;

// The result is shared with the callback, which may still come after a failed wait.
ShellAccountCheck check(Shell& shell)
{
    const auto outcome = std::make_shared<std::optional<ShellAccountCheck>>();
    shell.accountCheck([outcome](ShellAccountCheck result) { *outcome = result; });
    EXPECT_TRUE(TestWait::until([&] { return outcome->has_value(); }, 60000));
    return outcome->value_or(ShellAccountCheck{ShellAccountCheck::Unknown{}});
}

TEST_F(ShellPageCalls_, AccountCheckTableAgainstTheStandIn)
{
    using State = ReceiverWebAuthentication::State;
    ASSERT_TRUE(showHome());
    struct Case {
        const char* me;
        ShellAccountCheck expected;
        State state;
    };
    const Case cases[] = {
        {"signedIn", {ShellAccount{"acct-1", "person@example.com"}}, State::authenticated},
        {"other", {ShellAccount{"acct-2", "other@example.com"}}, State::authenticated},
        {"signedOut", {ShellAccountCheck::SignedOut{}}, State::signedOut},
        {"forbidden", {ShellAccountCheck::SignedOut{}}, State::unavailable},
        {"malformed", {ShellAccountCheck::Unknown{}}, State::unavailable},
        {"oversize", {ShellAccountCheck::Unknown{}}, State::unavailable},
        {"longId", {ShellAccountCheck::Unknown{}}, State::unavailable},
        {"atLimits", {ShellAccount{std::string(128, 'a'), std::string(500, 'x') + "@example.com"}}, State::authenticated},
        {"hugeId", {ShellAccountCheck::Unknown{}}, State::unavailable},
        {"hugeLabel", {ShellAccountCheck::Unknown{}}, State::unavailable},
        {"lineFeed", {ShellAccountCheck::Unknown{}}, State::unavailable},
        {"redirect", {ShellAccountCheck::Unknown{}}, State::unavailable},
        {"error", {ShellAccountCheck::Unknown{}}, State::unavailable},
    };
    std::vector<State> reported;
    shell->webAuthenticationDidChange = [&](const ReceiverWebAuthentication& value) { reported.push_back(value.state); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.me);
        standIn->switches({{QStringLiteral("me"), QString::fromLatin1(c.me)}});
        reported.clear();
        EXPECT_EQ(check(*shell), c.expected);
        EXPECT_EQ(shell->webAuthentication().state, c.state);
        ASSERT_EQ(reported.size(), 2U);
        EXPECT_EQ(reported.front(), State::checking);
    }
}

// Records every message the isolated world sends over the channel to the
// app, which parses each one before any check of ours runs.
void watchChannel(QWebEnginePage* page)
{
    ASSERT_TRUE(pageValue(page, QStringLiteral(R"JS((() => {
  const transport = qt.webChannelTransport;
  const send = transport.send;
  window.__sentToApp = [];
  transport.send = function (message) { window.__sentToApp.push(String(message)); return send.call(this, message); };
  return true;
})())JS"),
                          QWebEngineScript::ApplicationWorld)
                    .toBool());
}

// The length of each message sent so far that holds `part` (no single quote),
// and whether it carries the oversize failure.
QVariantList sentToApp(QWebEnginePage* page, const QString& part = {})
{
    return pageValue(page,
                     QStringLiteral("window.__sentToApp.filter((m) => m.includes('%1'))"
                                    ".map((m) => [m.length, m.includes('response_too_large')])")
                         .arg(part),
                     QWebEngineScript::ApplicationWorld)
        .toList();
}

TEST_F(ShellPageCalls_, OversizeAnswersNeverCrossTheChannel)
{
    ASSERT_TRUE(showHome());
    constexpr int limit = 262144; // the app's bound on a page message or in-page answer
    watchChannel(shell->page());
    // An account answer with an unbounded id or label: the page keeps it short.
    for (const char* me : {"hugeId", "hugeLabel"}) {
        SCOPED_TRACE(me);
        standIn->switches({{QStringLiteral("me"), QString::fromLatin1(me)}});
        EXPECT_EQ(check(*shell), ShellAccountCheck{ShellAccountCheck::Unknown{}});
        EXPECT_EQ(shell->webAuthentication().state, ReceiverWebAuthentication::State::unavailable);
    }
    // Any answer: up to the bound it goes as it is; above it only a failure goes.
    struct Case {
        int length;
        bool refused;
    };
    for (const Case c : {Case{limit, false}, Case{limit + 1, true}, Case{3 * limit, true}}) {
        SCOPED_TRACE(c.length);
        // Each answer under its own name, so that the message it sends is known.
        const QString id = QStringLiteral("probe-%1").arg(c.length);
        js(QStringLiteral("window.__movraAnswer('%1', true, 'a'.repeat(%2)); true").arg(id).arg(c.length),
           QWebEngineScript::ApplicationWorld);
        const QString named = QLatin1Char('"') + id + QLatin1Char('"');
        ASSERT_TRUE(TestWait::until([&] { return !sentToApp(shell->page(), named).isEmpty(); }, 60000));
        const auto sent = sentToApp(shell->page(), named);
        ASSERT_EQ(sent.size(), 1);
        const auto answer = sent.front().toList();
        EXPECT_EQ(answer.value(1).toBool(), c.refused);
        if (!c.refused) {
            EXPECT_GT(answer.value(0).toInt(), limit);
        }
    }
    for (const auto& message : sentToApp(shell->page())) {
        EXPECT_LE(message.toList().value(0).toInt(), limit + 256) << "an oversize message crossed the channel";
    }
}

TEST_F(ShellPageCalls_, AnAccountAnswerIsReadNoFurtherThanTheAppsBound)
{
    using State = ReceiverWebAuthentication::State;
    ASSERT_TRUE(showHome());
    // Ten megabytes of an otherwise valid account are no answer.
    standIn->switches({{QStringLiteral("me"), QStringLiteral("huge")}});
    EXPECT_EQ(check(*shell), ShellAccountCheck{ShellAccountCheck::Unknown{}});
    EXPECT_EQ(shell->webAuthentication().state, State::unavailable);

    // An answer without end: the page closes it at the bound. What the stand-in
    // handed the connection by then is the bound and what the engine and the
    // kernel buffer beyond it, far below what a page reading on until the
    // check's deadline takes in.
    standIn->switches({{QStringLiteral("me"), QStringLiteral("endless")}});
    EXPECT_EQ(check(*shell), ShellAccountCheck{ShellAccountCheck::Unknown{}});
    EXPECT_EQ(shell->webAuthentication().state, State::unavailable);
    ASSERT_TRUE(TestWait::until([&] { return !standIn->logged(QStringLiteral("endless")).empty(); }));
    EXPECT_LT(standIn->logged(QStringLiteral("endless")).front().value(QStringLiteral("bytes")).toDouble(), 32 << 20);

    // The page is unharmed: the next answer counts.
    standIn->switches({{QStringLiteral("me"), QStringLiteral("signedIn")}});
    EXPECT_EQ(check(*shell), (ShellAccountCheck{ShellAccount{"acct-1", "person@example.com"}}));
}

TEST_F(ShellPageCalls_, SlowAccountAnswerEndsUnknownAtTheScriptsDeadline)
{
    ASSERT_TRUE(showHome());
    standIn->switches({{QStringLiteral("me"), QStringLiteral("slow")}});
    // The page's answers as it gives them: at its own deadline it answers with
    // no status, unlike the stand-in's late account or the app's own deadline.
    js(QStringLiteral("window.__answers = []; const answer = window.__movraAnswer;"
                      " window.__movraAnswer = (id, ok, text) => { window.__answers.push(String(text)); answer(id, ok, text); };"
                      " true"),
       QWebEngineScript::ApplicationWorld);
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(check(*shell), ShellAccountCheck{ShellAccountCheck::Unknown{}});
    EXPECT_GE(timer.elapsed(), 4900);
    EXPECT_EQ(js(QStringLiteral("window.__answers"), QWebEngineScript::ApplicationWorld).toStringList(),
              QStringList{QStringLiteral(R"({"status":null})")});
    EXPECT_EQ(shell->webAuthentication().state, ReceiverWebAuthentication::State::unavailable);
}

TEST_F(ShellPageCalls_, AnAccountCheckThePageNeverAnswersEndsUnknownAtTheAppsDeadline)
{
    ASSERT_TRUE(showHome());
    // The page swallows every answer, as a page stuck in its own script would.
    js(QStringLiteral("window.__movraAnswer = () => {}; true"), QWebEngineScript::ApplicationWorld);
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(check(*shell), ShellAccountCheck{ShellAccountCheck::Unknown{}});
    EXPECT_GE(timer.elapsed(), 7600); // 8 s, less a coarse timer's 5 %
    EXPECT_EQ(shell->webAuthentication().state, ReceiverWebAuthentication::State::unavailable);
}

TEST_F(ShellPageCalls_, SignInPageIsSignedOutAndAnotherOriginIsNotAsked)
{
    ASSERT_TRUE(showHome());
    ASSERT_TRUE(loadAndWait(QStringLiteral("https://dev.movra.app/login")));
    EXPECT_EQ(check(*shell), ShellAccountCheck{ShellAccountCheck::SignedOut{}});
    ASSERT_TRUE(loadAndWait(QStringLiteral("https://dev.movra.app/auth/start")));
    js(QStringLiteral("location.href = 'https://other.test/idp'"));
    ASSERT_TRUE(TestWait::until([&] { return shell->page()->url().host() == QStringLiteral("other.test"); }));
    const auto asked = standIn->requests(QStringLiteral("/api/me")).size();
    EXPECT_EQ(check(*shell), ShellAccountCheck{ShellAccountCheck::Unknown{}});
    EXPECT_EQ(shell->webAuthentication().state, ReceiverWebAuthentication::State::unavailable);
    EXPECT_EQ(standIn->requests(QStringLiteral("/api/me")).size(), asked);
}

TEST_F(ShellPageCalls_, ANavigationDuringTheCheckGivesUpItsResult)
{
    ASSERT_TRUE(showHome());
    standIn->switches({{QStringLiteral("me"), QStringLiteral("slow")}});
    const auto asked = standIn->requests(QStringLiteral("/api/me")).size();
    const auto result = std::make_shared<std::optional<ShellAccountCheck>>();
    shell->accountCheck([result](ShellAccountCheck value) { *result = value; });
    // The navigation comes while the stand-in holds the check's request.
    ASSERT_TRUE(TestWait::until([&] { return standIn->requests(QStringLiteral("/api/me")).size() > asked; }, 60000));
    standIn->switches({{QStringLiteral("me"), QStringLiteral("signedIn")}});
    shell->load(QUrl(QStringLiteral("https://dev.movra.app/inbox")));
    ASSERT_TRUE(TestWait::until([&] { return result->has_value(); }, 60000));
    EXPECT_EQ(**result, ShellAccountCheck{ShellAccountCheck::Unknown{}});
}

// The result is shared with the callback, which may still come after a failed wait.
Shell::BootstrapResult call(Shell& shell, const std::string& path, const std::string& method, const std::string& payload = "{}",
                            const std::string& build = "42")
{
    const auto outcome = std::make_shared<std::optional<Shell::BootstrapResult>>();
    shell.receiverBootstrapRequest(path, method, payload, build, [outcome](Shell::BootstrapResult r) { *outcome = r; });
    EXPECT_TRUE(TestWait::until([&] { return outcome->has_value(); }, 60000));
    return outcome->value_or(std::unexpected(Shell::BootstrapError{}));
}

TEST_F(ShellPageCalls_, InPageCallsAdmitThreePathsAndBoundTheirAnswers)
{
    using Failure = Shell::BootstrapRequestFailure;
    ASSERT_TRUE(showHome());
    const QString policy = QStringLiteral("GET /api/desktop-receiver/policy");
    const QString challenge = QStringLiteral("POST /api/desktop-receiver/session/challenge");
    // Not admitted: nothing reaches the service.
    EXPECT_EQ(call(*shell, "/api/desktop-receiver/policy", "POST").error().failure, Failure::unavailable);
    EXPECT_EQ(call(*shell, "/api/desktop-receiver/session", "GET").error().failure, Failure::unavailable);
    EXPECT_TRUE(standIn->requests(QStringLiteral("/api/desktop-receiver/policy")).empty());

    standIn->answer(policy, {{QStringLiteral("status"), 200}, {QStringLiteral("repeat"), QJsonArray{QStringLiteral("a"), 32768}}});
    const auto full = call(*shell, "/api/desktop-receiver/policy", "GET");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->size(), 32768U);
    const auto request = standIn->requests(QStringLiteral("/api/desktop-receiver/policy")).back();
    const auto headers = request.value(QStringLiteral("headers")).toObject();
    EXPECT_EQ(headers.value(QStringLiteral("x-movra-receiver-policy-version")).toString(), QStringLiteral("2"));
    EXPECT_EQ(headers.value(QStringLiteral("content-type")).toString(), QStringLiteral("application/json"));
    EXPECT_EQ(headers.value(QStringLiteral("x-csrf-token")).toString(), QStringLiteral("stand-in-csrf-token"));
    EXPECT_EQ(headers.value(QStringLiteral("x-movra-desktop-build")).toString(), QStringLiteral("42"));
    EXPECT_TRUE(request.value(QStringLiteral("body")).toString().isEmpty());

    standIn->answer(policy, {{QStringLiteral("status"), 200}, {QStringLiteral("repeat"), QJsonArray{QStringLiteral("a"), 32769}}});
    const auto over = call(*shell, "/api/desktop-receiver/policy", "GET");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().failure, Failure::script);
    EXPECT_EQ(over.error().message, "response_too_large");

    // A body past the limit whose answer never ends: the page stops reading
    // at the limit instead of waiting for the end (and the abort).
    standIn->answer(policy, {{QStringLiteral("status"), 200}, {QStringLiteral("hold"), true},
                             {QStringLiteral("repeat"), QJsonArray{QStringLiteral("a"), 40000}}});
    const auto endless = call(*shell, "/api/desktop-receiver/policy", "GET");
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error().message, "response_too_large");

    standIn->answer(policy, {{QStringLiteral("status"), 200}, {QStringLiteral("repeat"), QJsonArray{QStringLiteral("가"), 20000}}});
    EXPECT_EQ(call(*shell, "/api/desktop-receiver/policy", "GET").error().failure, Failure::unavailable);

    standIn->answer(policy, {{QStringLiteral("status"), 404}});
    const auto missing = call(*shell, "/api/desktop-receiver/policy", "GET");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), (Shell::BootstrapError{Failure::http, 404, {}}));

    standIn->answer(policy, {{QStringLiteral("status"), 204}});
    EXPECT_EQ(call(*shell, "/api/desktop-receiver/policy", "GET"), Shell::BootstrapResult(std::string()));

    standIn->answer(challenge, {{QStringLiteral("redirect"), QStringLiteral("/login")}});
    EXPECT_EQ(call(*shell, "/api/desktop-receiver/session/challenge", "POST").error().failure, Failure::script);

    standIn->answer(challenge, {{QStringLiteral("status"), 200}, {QStringLiteral("body"), QStringLiteral("{}")}});
    EXPECT_EQ(call(*shell, "/api/desktop-receiver/session/challenge", "POST", R"({"a":1})"),
              Shell::BootstrapResult(std::string("{}")));
    const auto posted = standIn->requests(QStringLiteral("/api/desktop-receiver/session/challenge")).back();
    EXPECT_EQ(posted.value(QStringLiteral("body")).toString(), QStringLiteral(R"({"a":1})"));
    EXPECT_FALSE(posted.value(QStringLiteral("headers")).toObject().contains(QStringLiteral("x-movra-receiver-policy-version")));

    for (const char* page : {"https://dev.movra.app/login", "https://dev.movra.app/auth/start"}) {
        SCOPED_TRACE(page);
        ASSERT_TRUE(loadAndWait(QString::fromLatin1(page)));
        EXPECT_EQ(call(*shell, "/api/desktop-receiver/policy", "GET").error().failure, Failure::unavailable);
    }
}

TEST_F(ShellPageCalls_, InPageCallsSendOnlyAValidBuildUnchanged)
{
    ASSERT_TRUE(showHome());
    standIn->answer(QStringLiteral("GET /api/desktop-receiver/policy"),
                    {{QStringLiteral("status"), 200}, {QStringLiteral("body"), QStringLiteral("{}")}});
    struct Case {
        const char* build;
        bool sent;
    };
    const Case cases[] = {
        {"1", true},
        {"42", true},
        {"1000000000000000000", true}, // 19 digits
        {"9000000000000000000", true},
        {"9999999999999999999", true},
        {"18446744073709551615", false}, // 20 digits, even within 64 bits
        {"0", false},
        {"042", false},
        {"", false},
        {"+42", false},
        {"42 ", false},
        {"4a2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.build);
        const auto before = standIn->requests(QStringLiteral("/api/desktop-receiver/policy")).size();
        const auto result = call(*shell, "/api/desktop-receiver/policy", "GET", "{}", c.build);
        const auto seen = standIn->requests(QStringLiteral("/api/desktop-receiver/policy"));
        if (c.sent) {
            EXPECT_EQ(result, Shell::BootstrapResult(std::string("{}")));
            ASSERT_EQ(seen.size(), before + 1);
            EXPECT_EQ(seen.back().value(QStringLiteral("headers")).toObject().value(QStringLiteral("x-movra-desktop-build")),
                      QString::fromLatin1(c.build));
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().failure, Shell::BootstrapRequestFailure::unavailable);
            EXPECT_EQ(seen.size(), before);
        }
    }
}

TEST_F(ShellPageCalls_, AnInPageCallWhoseAnswerArrivesOnAnotherPageIsUnavailable)
{
    ASSERT_TRUE(showHome());
    standIn->answer(QStringLiteral("GET /api/desktop-receiver/policy"),
                    {{QStringLiteral("status"), 200}, {QStringLiteral("body"), QStringLiteral("{}")},
                     {QStringLiteral("delayMs"), 5000}});
    const auto outcome = std::make_shared<std::optional<Shell::BootstrapResult>>();
    shell->receiverBootstrapRequest("/api/desktop-receiver/policy", "GET", "{}", "42",
                                    [outcome](Shell::BootstrapResult r) { *outcome = r; });
    // The navigation comes while the stand-in holds the call's request, for
    // longer than a loaded machine takes to leave the page.
    ASSERT_TRUE(
        TestWait::until([&] { return !standIn->requests(QStringLiteral("/api/desktop-receiver/policy")).empty(); }, 60000));
    shell->load(QUrl(QStringLiteral("https://dev.movra.app/auth/start")));
    ASSERT_TRUE(TestWait::until([&] { return outcome->has_value(); }, 60000));
    EXPECT_FALSE(**outcome);
}

} // namespace

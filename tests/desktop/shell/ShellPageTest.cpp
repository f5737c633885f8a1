#include "ShellFixture.h"
#include "desktop/shell/views/ShellScripts.h"

#include <QJsonArray>
#include <QWebEngineScript>

namespace {

using ShellPage_ = ShellFixture;

// The result is shared with the callback, which may still come after a failed wait.
ShellAccountCheck check(Shell& shell)
{
    const auto outcome = std::make_shared<std::optional<ShellAccountCheck>>();
    shell.accountCheck([outcome](ShellAccountCheck result) { *outcome = result; });
    EXPECT_TRUE(TestWait::until([&] { return outcome->has_value(); }, 60000));
    return outcome->value_or(ShellAccountCheck{ShellAccountCheck::Unknown{}});
}

TEST_F(ShellPage_, AccountCheckTableAgainstTheStandIn)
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

TEST_F(ShellPage_, OversizeAnswersNeverCrossTheChannel)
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

TEST_F(ShellPage_, AnAccountAnswerIsReadNoFurtherThanTheAppsBound)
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

TEST_F(ShellPage_, SlowAccountAnswerEndsUnknownAtTheScriptsDeadline)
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

TEST_F(ShellPage_, SignInPageIsSignedOutAndAnotherOriginIsNotAsked)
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

TEST_F(ShellPage_, ANavigationDuringTheCheckGivesUpItsResult)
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

TEST_F(ShellPage_, RouteChangesReportOnceWithinAQuarterSecond)
{
    // The engine delivers the page's messages whenever it gets to them; the
    // test's own clock keeps the quarter second apart from the machine's load,
    // and its readings say when every message of a burst has been weighed.
    std::int64_t clock = 1'000'000;
    int readings = 0;
    shell->nowMs = [&] {
        ++readings;
        return clock;
    };
    ASSERT_TRUE(showHome());
    refreshes = 0;
    js(QStringLiteral("history.pushState({}, '', '/inbox')"));
    ASSERT_TRUE(TestWait::until([&] { return refreshes == 1; }));

    clock += 251;
    readings = 0;
    js(QStringLiteral("for (let i = 0; i < 10; ++i) history.pushState({}, '', '/records?' + i)"));
    ASSERT_TRUE(TestWait::until([&] { return readings >= 10; }));
    EXPECT_EQ(refreshes, 2);

    clock += 250;
    readings = 0;
    js(QStringLiteral("history.back()"));
    ASSERT_TRUE(TestWait::until([&] { return readings >= 1; }));
    EXPECT_EQ(refreshes, 2);
    clock += 1;
    readings = 0;
    js(QStringLiteral("history.back()"));
    ASSERT_TRUE(TestWait::until([&] { return readings >= 1; }));
    EXPECT_EQ(refreshes, 3);
}

TEST_F(ShellPage_, ConnectionHelpOnlyFromTheHomeDocumentWithTheExactBody)
{
    // The test's clock keeps the quarter second apart from the machine's load;
    // a message the app must ignore is shown ignored once the app has acted
    // on a later one.
    std::int64_t clock = 1'000'000;
    shell->nowMs = [&] { return clock; };
    int helps = 0;
    shell->installConnectionHelp();
    shell->connectionHelpOpen = [&] { ++helps; };
    ASSERT_TRUE(showHome());
    const QString post = QStringLiteral("window.webkit.messageHandlers.movraDesktopConnection.postMessage(%1)");
    js(post.arg(QStringLiteral("{action: 'open-help', extra: 1}")));
    js(post.arg(QStringLiteral("{action: 'close'}")));
    ASSERT_TRUE(pageMessagesHandled(*shell));
    EXPECT_EQ(helps, 0);
    js(post.arg(QStringLiteral("{action: 'open-help'}")));
    ASSERT_TRUE(TestWait::until([&] { return helps == 1; }, 60000));
    clock += 250;
    js(post.arg(QStringLiteral("{action: 'open-help'}")));
    ASSERT_TRUE(pageMessagesHandled(*shell));
    EXPECT_EQ(helps, 1); // within 0.25 s
    clock += 1;
    js(post.arg(QStringLiteral("{action: 'open-help'}")));
    ASSERT_TRUE(TestWait::until([&] { return helps == 2; }, 60000));
    clock += 1000; // a help taken below would count
    // Frames have no handlers; a same-origin frame reaching into the page
    // still speaks with the page's own frame, as the contract defines.
    ASSERT_TRUE(loadAndWait(QStringLiteral("https://dev.movra.app/?frame=home")));
    ASSERT_TRUE(TestWait::until([&] {
        return js(QStringLiteral("!!document.getElementById('frame').contentWindow.document.body")).toBool();
    }));
    EXPECT_FALSE(js(QStringLiteral("!!document.getElementById('frame').contentWindow.webkit")).toBool());
    // An authentication page of the home origin is not a home document.
    ASSERT_TRUE(loadAndWait(QStringLiteral("https://dev.movra.app/auth/start")));
    js(post.arg(QStringLiteral("{action: 'open-help'}")));
    ASSERT_TRUE(pageMessagesHandled(*shell));
    EXPECT_EQ(helps, 2);
    // Another origin inside a sign-in flow.
    LoadEnds ends(shell->page());
    js(QStringLiteral("location.href = 'https://other.test/idp'"));
    ASSERT_TRUE(TestWait::until([&] { return ends.ended(QStringLiteral("https://other.test/idp")); }, 60000));
    js(post.arg(QStringLiteral("{action: 'open-help'}")));
    ASSERT_TRUE(pageMessagesHandled(*shell));
    EXPECT_EQ(helps, 2);
}

TEST_F(ShellPage_, ChromeGeometryFromThePageDrivesTheHeaderAndBadMessagesAreIgnored)
{
    ASSERT_TRUE(showHome());
    ASSERT_TRUE(TestWait::until([&] { return shell->chromeGeometry().has_value(); }));
    const auto geometry = *shell->chromeGeometry();
    EXPECT_EQ(geometry.headerHeight, 64);
    EXPECT_FALSE(geometry.blocked);
    EXPECT_GE(geometry.rects.size(), 2U);
    ASSERT_NE(shell->chrome(), nullptr);
    const auto link = js(QStringLiteral("(() => { const r = document.getElementById('header-link').getBoundingClientRect();"
                                        " return [r.x + 2, r.y + 2]; })()"))
                          .toList();
    ASSERT_EQ(link.size(), 2);
    EXPECT_FALSE(shell->chrome()->drags(QPointF(link[0].toDouble(), link[1].toDouble())));
    EXPECT_TRUE(shell->chrome()->drags(QPointF(700, 30)));
    EXPECT_FALSE(shell->chrome()->drags(QPointF(700, 70)));
    EXPECT_FALSE(shell->chrome()->drags(QPointF(18, 18))); // the window's own close button
    const QString post = QStringLiteral("window.webkit.messageHandlers.movraDesktopChrome.postMessage("
                                        "{width: innerWidth, height: innerHeight, headerHeight: %1, blocked: true, rects: %2})");
    for (const auto& bad : {post.arg(QStringLiteral("27"), QStringLiteral("[]")),
                            post.arg(QStringLiteral("161"), QStringLiteral("[]")),
                            post.arg(QStringLiteral("60"), QStringLiteral("[[0, 0, -1, 4]]")),
                            post.arg(QStringLiteral("60"), QStringLiteral("Array.from({length: 1025}, () => [0, 0, 1, 1])"))}) {
        js(bad);
    }
    ASSERT_TRUE(pageMessagesHandled(*shell));
    EXPECT_EQ(*shell->chromeGeometry(), geometry);
    // A dialog in the page passes the whole strip to the page.
    js(QStringLiteral("document.getElementById('dialog').hidden = false"));
    ASSERT_TRUE(TestWait::until([&] { return shell->chromeGeometry()->blocked; }));
    EXPECT_FALSE(shell->chrome()->drags(QPointF(700, 30)));
    // A page at another origin gets no chrome style (its script runs once the
    // document is ready, before the load ends).
    ASSERT_TRUE(loadAndWait(QStringLiteral("https://dev.movra.app/auth/start")));
    LoadEnds ends(shell->page());
    js(QStringLiteral("location.href = 'https://other.test/idp'"));
    ASSERT_TRUE(TestWait::until([&] { return ends.ended(QStringLiteral("https://other.test/idp")); }, 60000));
    EXPECT_FALSE(js(QStringLiteral("!!document.getElementById('movra-macos-window-chrome')")).toBool());
}

TEST_F(ShellPage_, TheChromeScriptRestsWhileThePageDoesNotChange)
{
    ASSERT_TRUE(showHome());
    ASSERT_TRUE(TestWait::until([&] { return shell->chromeGeometry().has_value(); }));
    // The same script once more in the page's own world, where its work can be
    // counted: every publish looks the blockers up first. The page's frames
    // are counted alongside, so the test waits on frames, not on time.
    js(QStringLiteral("document.getElementById('movra-macos-window-chrome').remove();"
                      " window.__movraPost = () => {}; window.__lookups = 0; window.__frames = 0;"
                      " const all = Document.prototype.querySelectorAll;"
                      " Document.prototype.querySelectorAll = function (selector) {"
                      "   if (String(selector).startsWith('dialog[open]')) window.__lookups += 1;"
                      "   return all.call(this, selector); };"
                      " const tick = () => { window.__frames += 1; requestAnimationFrame(tick); };"
                      " requestAnimationFrame(tick); true"));
    shell->page()->runJavaScript(ShellScripts::chrome(QStringLiteral("https://dev.movra.app")));
    const auto frames = [&] { return js(QStringLiteral("window.__frames")).toInt(); };
    // Its first publishes settle within a few frames.
    ASSERT_TRUE(TestWait::until([&] { return js(QStringLiteral("window.__lookups")).toInt() > 0 && frames() >= 10; }));
    const int settled = js(QStringLiteral("window.__lookups")).toInt();
    const int from = frames();
    ASSERT_TRUE(TestWait::until([&] { return frames() >= from + 30; }));
    EXPECT_EQ(js(QStringLiteral("window.__lookups")).toInt(), settled);
    // A change is still seen.
    js(QStringLiteral("document.getElementById('dialog').hidden = false"));
    EXPECT_TRUE(TestWait::until([&] { return js(QStringLiteral("window.__lookups")).toInt() > settled; }));
}

TEST_F(ShellPage_, TheBordersResizeTheWindowAndTheirCursorWinsOverThePages)
{
    ASSERT_TRUE(showHome());
    ASSERT_TRUE(TestWait::until([&] { return shell->chromeGeometry().has_value(); }));
    js(QStringLiteral("window.downs = [];"
                      " document.addEventListener('mousedown', (e) => window.downs.push(`${e.clientX},${e.clientY}`), true)"));
    const auto downs = [&] { return js(QStringLiteral("window.downs.join(' ')")).toString().toStdString(); };
    QWidget* target = shell->view()->focusProxy();
    ASSERT_NE(target, nullptr);
    ASSERT_EQ(target->mapTo(shell->window(), QPoint(0, 0)), QPoint(0, 0));
    const int w = shell->window()->width(), h = shell->window()->height();
    const auto overriding = [] {
        const QCursor* cursor = QGuiApplication::overrideCursor();
        return cursor ? std::optional(cursor->shape()) : std::nullopt;
    };
    // A press the page must get, in the middle of the page: once the page has
    // it, it has every press sent before it.
    const QPoint middle(w / 2, h / 2);
    const std::string inTheMiddle = std::to_string(middle.x()) + "," + std::to_string(middle.y());
    struct Case {
        QPoint point;
        WindowEdges::Edge edge;
        std::optional<Qt::CursorShape> cursor;
    };
    const Case cases[] = {
        {{1, h / 2}, WindowEdges::Edge::left, Qt::SizeHorCursor},
        {{w - 2, h / 2}, WindowEdges::Edge::right, Qt::SizeHorCursor},
        {{w / 2, h - 1}, WindowEdges::Edge::bottom, Qt::SizeVerCursor},
        {{w / 2, 1}, WindowEdges::Edge::top, Qt::SizeVerCursor},
        {{w - 1, h - 1}, WindowEdges::Edge::bottomRight, Qt::SizeFDiagCursor},
        {{w - 3, 3}, WindowEdges::Edge::topRight, Qt::SizeBDiagCursor},
        {middle, WindowEdges::Edge::none, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.point.x() << ", " << c.point.y());
        QTest::mouseMove(target, c.point);
        EXPECT_TRUE(TestWait::until([&] { return overriding() == c.cursor; }, 60000));
        if (c.edge == WindowEdges::Edge::none) continue;
        const int moves = shell->chrome()->moves();
        QTest::mousePress(target, Qt::LeftButton, {}, c.point);
        QTest::mouseRelease(target, Qt::LeftButton, {}, c.point);
        EXPECT_TRUE(TestWait::until([&] { return shell->chrome()->lastResize() == c.edge; }, 60000));
        QTest::mouseMove(target, middle);
        QTest::mouseClick(target, Qt::LeftButton, {}, middle);
        ASSERT_TRUE(TestWait::until([&] { return downs().find(inTheMiddle) != std::string::npos; }, 60000));
        EXPECT_EQ(downs(), inTheMiddle) << "the border's press reached the page";
        js(QStringLiteral("window.downs = []"));
        EXPECT_EQ(shell->chrome()->moves(), moves); // the top border resizes before the header moves
    }
    // Empty header space still moves the window.
    const int moves = shell->chrome()->moves();
    QTest::mousePress(target, Qt::LeftButton, {}, QPoint(700, 30));
    QTest::mouseRelease(target, Qt::LeftButton, {}, QPoint(700, 30));
    EXPECT_TRUE(TestWait::until([&] { return shell->chrome()->moves() == moves + 1; }, 60000));
    // In full screen the border belongs to the page.
    shell->chrome()->fullscreen(true);
    QTest::mouseMove(target, QPoint(1, h / 2));
    EXPECT_TRUE(TestWait::until([&] { return QGuiApplication::overrideCursor() == nullptr; }, 60000));
    QTest::mouseClick(target, Qt::LeftButton, {}, QPoint(1, h / 2));
    EXPECT_TRUE(TestWait::until([&] { return downs() == "1," + std::to_string(h / 2); }, 60000)) << downs();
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

TEST_F(ShellPage_, InPageCallsAdmitThreePathsAndBoundTheirAnswers)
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

TEST_F(ShellPage_, InPageCallsSendOnlyAValidBuildUnchanged)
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

TEST_F(ShellPage_, AnInPageCallWhoseAnswerArrivesOnAnotherPageIsUnavailable)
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

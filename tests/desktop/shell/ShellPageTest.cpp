// The page's script messages and the frameless chrome they drive, against
// the web app stand-in.

#include "ShellFixture.h"
#include "desktop/shell/views/ShellScripts.h"
#include "receiver/vocabulary/ReceiverDateText.h"

#include <QJsonArray>
#include <QWebEngineScript>

#include <unicode/locid.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>

namespace {

using ShellPage_ = ShellFixture;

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

// Once a page has loaded, the engine has set ICU's default locale its own
// way; the windows' dates still follow the person's locale, or else Korean.
TEST_F(ShellPage_, DatesFollowThePersonsLocaleAfterAPageLoaded)
{
    ASSERT_TRUE(showHome());
    std::cout << "ICU's default locale after the page loaded: " << icu::Locale::getDefault().getName() << "\n";
    const std::int64_t ms = 1'767'625'445'000; // 2026-01-05 15:04:05 UTC
    const std::string korean = "2026년 1월 5일 오후 3:04:05";
    const std::string english = ReceiverDateText::abbreviatedDateTime(ms, {"en_US", "UTC"});
    std::map<std::string, std::optional<std::string>> saved;
    for (const char* name : {"LC_ALL", "LC_TIME", "LANG"}) {
        const char* value = std::getenv(name);
        saved[name] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
        ::unsetenv(name);
    }
    const std::pair<const char*, std::string> cases[] = {
        {nullptr, korean}, {"C.UTF-8", korean}, {"C", korean}, {"ko_KR.UTF-8", korean}, {"en_US.UTF-8", english}};
    for (const auto& [lang, shown] : cases) {
        SCOPED_TRACE(lang != nullptr ? lang : "no LANG");
        if (lang != nullptr) ::setenv("LANG", lang, 1);
        else ::unsetenv("LANG");
        EXPECT_EQ(ReceiverDateText::abbreviatedDateTime(ms, {"", "UTC"}), shown);
    }
    for (const auto& [name, value] : saved) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
}

} // namespace

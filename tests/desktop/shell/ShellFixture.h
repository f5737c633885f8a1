#pragma once

// A root shell on the stand-in web app, offscreen, with helpers that run page
// scripts and wait for the engine.

#include "WebAppStandIn.h"
#include "desktop/shell/views/Shell.h"
#include "desktop/shell/views/ShellParts.h"
#include "desktop/shell/views/WindowChrome.h"

#include <QTest>
#include <QTimer>
#include <QWebEngineLoadingInfo>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

inline ShellConfiguration testConfiguration(const char* home = "https://dev.movra.app/")
{
    PropertyList::Dictionary info;
    info.emplace("MovraEnvironment", PropertyList::Value{std::string("dev")});
    info.emplace("MovraStartURL", PropertyList::Value{std::string(home)});
    return *ShellConfiguration::make(info);
}

// The main-frame loads of a page that ended, by address. The engine reports
// a navigation the app refused as a load that started and stopped: once its
// end is in, the app has made its decision on it and acted on it.
class LoadEnds final {
public:
    explicit LoadEnds(QWebEnginePage* page)
    {
        QObject::connect(page, &QWebEnginePage::loadingChanged, &context_, [this](const QWebEngineLoadingInfo& info) {
            if (info.status() != QWebEngineLoadingInfo::LoadStartedStatus) ended_.push_back(info.url());
        });
    }
    bool ended(const QString& address) const { return std::ranges::find(ended_, QUrl(address)) != ended_.end(); }
    bool any() const { return !ended_.empty(); }

private:
    std::vector<QUrl> ended_;
    QObject context_; // goes first, and the connection with it
};

// Runs `code` in the page's own world (or `world`) and waits for its value.
inline QVariant pageValue(QWebEnginePage* page, const QString& code, quint32 world = QWebEngineScript::MainWorld)
{
    // The engine may answer after a failed wait returned: the answer lands in
    // state the callback owns a share of, not in the caller's frame.
    struct Answer {
        QVariant value;
        bool done = false;
    };
    const auto answer = std::make_shared<Answer>();
    page->runJavaScript(code, world, [answer](const QVariant& value) {
        answer->value = value;
        answer->done = true;
    });
    if (!TestWait::until([&] { return answer->done; }, 60000)) {
        ADD_FAILURE() << "the page did not answer " << code.left(200).toStdString();
    }
    return answer->value;
}

// True once the shell has acted on every message its page sent so far. The
// channel keeps the page's order, and a document-start word sent after them
// from the page's isolated world stops the load deadline, which is started
// for it here; only on a page that is not loading, as a load stops it too.
inline bool pageMessagesHandled(Shell& target)
{
    auto* deadline = target.findChild<QTimer*>(QStringLiteral("movra-load-deadline"), Qt::FindDirectChildrenOnly);
    if (deadline == nullptr || target.page()->isLoading()) return false;
    deadline->start(3'600'000);
    pageValue(target.page(), QStringLiteral("window.__movraPost('movraDesktopDocument', '\"start\"'); true"),
              QWebEngineScript::ApplicationWorld);
    return TestWait::until([&] { return !deadline->isActive(); }, 60000);
}

class ShellFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        standIn = new WebAppStandIn;
        // A failure here would only skip the suite's tests; each test fails instead.
        standInStarted = standIn->start();
    }
    static void TearDownTestSuite()
    {
        delete standIn;
        standIn = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(standInStarted) << "the web app stand-in did not start";
        standIn->reset();
        profile = std::make_unique<QWebEngineProfile>(); // off the record: no state between tests
        shell = std::make_unique<Shell>(testConfiguration(), profile.get());
        shell->externalOpen = [this](const QUrl& url) { opened.push_back(url); };
        shell->identityNeedsRefresh = [this] { ++refreshes; };
        shell->identityInvalidated = [this] { ++invalidations; };
    }
    void TearDown() override
    {
        shell.reset();
        TestWait::spin(50);
        profile.reset();
    }

    // Loads `url` and waits until the page has loaded the document it asked
    // for. The end the engine reports is no sign of it: an earlier navigation
    // the app refused may report its own end after this load began, and a
    // load that begins while another finishes may be committed without a
    // report of its own. The document in place before is marked, and the
    // wait ends once the page, done loading, runs another one, whole.
    bool loadAndWait(const QString& url)
    {
        // A page that never loaded anything has no document to mark.
        if (!shell->page()->url().isEmpty()) js(QStringLiteral("window.__movraReplaced = true"));
        shell->load(QUrl(url));
        return TestWait::until(
            [&] {
                return !shell->page()->isLoading() && !shell->page()->url().isEmpty()
                       && js(QStringLiteral("!window.__movraReplaced && document.readyState === 'complete'")).toBool();
            },
            60000);
    }
    bool showHome()
    {
        shell->window()->show();
        return loadAndWait(QStringLiteral("https://dev.movra.app/"));
    }
    static QVariant js(QWebEnginePage* page, const QString& code, quint32 world = QWebEngineScript::MainWorld)
    {
        return pageValue(page, code, world);
    }
    QVariant js(const QString& code, quint32 world = QWebEngineScript::MainWorld) { return js(shell->page(), code, world); }
    // A real left click on the element, so that the page has a user gesture.
    // It is given once the page has laid the element out where the click
    // lands, and given again while the page shows no sign of it: right after
    // a load the engine may drop input until the new document is drawn. A
    // sign is the click reaching the document, or a load it started (a
    // navigation, refused or not, may replace the document that saw it).
    void click(const QString& selector)
    {
        const QString where = QStringLiteral(
            "(() => { const e = document.querySelector('%1'); if (!e) return null;"
            " const r = e.getBoundingClientRect(); if (r.width <= 0 || r.height <= 0) return null;"
            " const x = r.x + r.width / 2, y = r.y + r.height / 2; const hit = document.elementFromPoint(x, y);"
            " return hit && (hit === e || e.contains(hit)) ? [x, y] : null; })()").arg(selector);
        QVariantList box;
        ASSERT_TRUE(TestWait::until([&] {
            box = js(where).toList();
            return box.size() == 2;
        })) << "the page never laid out " << selector.toStdString() << " where a click would reach it";
        const QString count = QStringLiteral(
            "(() => { if (window.__movraClicks === undefined) { window.__movraClicks = 0;"
            " document.addEventListener('click', () => { window.__movraClicks += 1; }, true); }"
            " return window.__movraClicks; })()");
        const int before = js(count).toInt();
        bool loadStarted = false;
        QObject scope;
        QObject::connect(shell->page(), &QWebEnginePage::loadStarted, &scope, [&] { loadStarted = true; });
        const auto seen = [&] { return loadStarted || js(QStringLiteral("window.__movraClicks ?? 0")).toInt() > before; };
        for (int attempt = 0; attempt < 3 && !seen(); ++attempt) {
            QWidget* target = shell->view()->focusProxy();
            ASSERT_NE(target, nullptr);
            QTest::mouseClick(target, Qt::LeftButton, {}, QPoint(box[0].toInt(), box[1].toInt()));
            TestWait::until(seen, 10000);
        }
        ASSERT_TRUE(seen()) << "the page never saw the click on " << selector.toStdString();
    }

    static inline WebAppStandIn* standIn = nullptr;
    static inline bool standInStarted = false;
    std::unique_ptr<QWebEngineProfile> profile;
    std::unique_ptr<Shell> shell;
    std::vector<QUrl> opened;
    int refreshes = 0;
    int invalidations = 0;
};

#include "ShellFixture.h"

#include <QDir>
#include <QWebEngineView>

#include <csignal>

namespace {

using ShellNavigation = ShellFixture;

TEST_F(ShellNavigation, HomeLoadsOverHttpsFromTheTestAuthorityAndIsKeptAsAScreenshot)
{
    ASSERT_TRUE(showHome());
    EXPECT_EQ(shell->page()->url().toString(), QStringLiteral("https://dev.movra.app/"));
    EXPECT_EQ(js(QStringLiteral("document.querySelector('meta[name=\"csrf-token\"]').content")).toString(),
              QStringLiteral("stand-in-csrf-token"));
    ASSERT_TRUE(TestWait::until([&] { return shell->chromeGeometry().has_value(); }));
    TestWait::spin(300);
    const QString dir = QStringLiteral(MOVRA_BINARY_DIR "/screenshots");
    QDir().mkpath(dir);
    EXPECT_TRUE(shell->window()->grab().save(dir + QStringLiteral("/desktop-shell-home.png")));
}

TEST_F(ShellNavigation, MainFrameNavigationsFollowThePolicyTable)
{
    ASSERT_TRUE(showHome());
    struct Case {
        const char* url;
        bool opensOutside;
        bool stays; // the page stays on the home document
    };
    const Case cases[] = {
        {"https://other.test/idp", true, true},
        {"http://dev.movra.app/", true, true},
        {"mailto:person@example.com", true, true},
        {"https://user:pass@dev.movra.app/inbox", false, true},
        {"movra-receiver-prod://open", false, true},
        {"ftp://dev.movra.app/file", false, true},
        {"https://dev.movra.app/inbox", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        opened.clear();
        ASSERT_TRUE(loadAndWait(QStringLiteral("https://dev.movra.app/")));
        // A clicked link: the engine hands schemes it does not know outside only on a gesture.
        js(QStringLiteral("const a = document.createElement('a'); a.id = 'target'; a.href = '%1'; a.textContent = 'x';"
                          " a.style = 'position:absolute;left:300px;top:300px;width:100px;height:30px;display:block';"
                          " document.body.appendChild(a);")
               .arg(QString::fromLatin1(c.url)));
        click(QStringLiteral("#target"));
        TestWait::spin(400);
        EXPECT_EQ(opened.size(), c.opensOutside ? 1U : 0U);
        if (c.opensOutside && !opened.empty()) {
            EXPECT_EQ(opened.front(), QUrl(QString::fromLatin1(c.url)));
        }
        EXPECT_EQ(shell->page()->url() == QUrl(QStringLiteral("https://dev.movra.app/")), c.stays);
    }
}

TEST_F(ShellNavigation, SignInFlowKeepsOtherSecureHostsInsideUntilHomeFinishes)
{
    ASSERT_TRUE(showHome());
    ASSERT_TRUE(loadAndWait(QStringLiteral("https://dev.movra.app/login")));
    js(QStringLiteral("location.href = '/auth/start'"));
    ASSERT_TRUE(TestWait::until([&] { return shell->page()->url().path() == QStringLiteral("/auth/start"); }));
    EXPECT_TRUE(shell->authentication());
    js(QStringLiteral("location.href = 'https://other.test/idp'"));
    ASSERT_TRUE(TestWait::until([&] { return shell->page()->url().host() == QStringLiteral("other.test"); }));
    EXPECT_TRUE(opened.empty());
    // The identity provider sends the person back home; the flow is over.
    ASSERT_TRUE(loadAndWait(QStringLiteral("https://dev.movra.app/")));
    EXPECT_FALSE(shell->authentication());
    js(QStringLiteral("location.href = 'https://other.test/idp'"));
    TestWait::spin(400);
    EXPECT_EQ(opened.size(), 1U);
    EXPECT_EQ(shell->page()->url().host(), QStringLiteral("dev.movra.app"));
}

TEST_F(ShellNavigation, SubFramesLoadHttpsOfAnyOriginButNeverOpenAnythingOutside)
{
    shell->window()->show();
    ASSERT_TRUE(loadAndWait(QStringLiteral("https://dev.movra.app/?frame=other")));
    ASSERT_TRUE(TestWait::until([&] { return !standIn->requests(QStringLiteral("/frame")).empty(); }));
    EXPECT_EQ(standIn->requests(QStringLiteral("/frame")).front().value(QStringLiteral("host")).toString(),
              QStringLiteral("other.test"));
    js(QStringLiteral("document.getElementById('frame').src = 'mailto:person@example.com'"));
    TestWait::spin(400);
    EXPECT_TRUE(opened.empty());
    // The frame of another origin has no message handlers of its own.
    js(QStringLiteral("document.getElementById('frame').src = 'https://dev.movra.app/frame'"));
    ASSERT_TRUE(TestWait::until([&] { return standIn->requests(QStringLiteral("/frame")).size() == 2; }));
}

TEST_F(ShellNavigation, NewWindowsOpenHomePopUpsAndSendEverythingElseOutside)
{
    ASSERT_TRUE(showHome());
    js(QStringLiteral("for (const [id, href] of [['home', '/inbox'], ['other', 'https://other.test/idp'],"
                      " ['credentials', 'https://user@dev.movra.app/inbox']]) {"
                      " const a = document.createElement('a'); a.id = id; a.href = href; a.target = '_blank';"
                      " a.textContent = id; a.style = 'display:block;position:absolute;left:300px;width:100px;height:30px;top:' + (200 + 40 * document.querySelectorAll('a[target]').length) + 'px';"
                      " document.body.appendChild(a); }"));
    click(QStringLiteral("#other"));
    ASSERT_TRUE(TestWait::until([&] { return opened.size() == 1; }));
    EXPECT_EQ(opened.front(), QUrl(QStringLiteral("https://other.test/idp")));
    EXPECT_TRUE(shell->children().empty());
    // A home address with a user name is refused like any navigation.
    click(QStringLiteral("#credentials"));
    TestWait::spin(500);
    EXPECT_TRUE(shell->children().empty());
    EXPECT_EQ(opened.size(), 1U);
    click(QStringLiteral("#home"));
    ASSERT_TRUE(TestWait::until([&] { return shell->children().size() == 1; }));
    // A pop-up that lands on a home page hands it to its opener and closes.
    ASSERT_TRUE(TestWait::until([&] {
        return shell->children().empty() && shell->page()->url().path() == QStringLiteral("/inbox");
    }));
}

TEST_F(ShellNavigation, ABackgroundShellOpensNothingOutside)
{
    shell->allowsUserInterface = false;
    ASSERT_TRUE(loadAndWait(QStringLiteral("https://dev.movra.app/")));
    js(QStringLiteral("location.href = 'https://other.test/idp'"));
    TestWait::spin(400);
    EXPECT_TRUE(opened.empty());
}

TEST_F(ShellNavigation, ReceiverLinksAskOnlyFromTheHomeMainFrame)
{
    ASSERT_TRUE(showHome());
    // Nothing confirms here (no person): the question must not run for
    // another origin. The home page's link reaches the question, which
    // answers no without a person and opens nothing.
    ASSERT_TRUE(loadAndWait(QStringLiteral("https://dev.movra.app/login")));
    js(QStringLiteral("location.href = '/auth/start'"));
    ASSERT_TRUE(TestWait::until([&] { return shell->authentication(); }));
    js(QStringLiteral("location.href = 'https://other.test/idp'"));
    ASSERT_TRUE(TestWait::until([&] { return shell->page()->url().host() == QStringLiteral("other.test"); }));
    js(QStringLiteral("location.href = 'movra-desktop-receiver://open'"));
    TestWait::spin(400);
    EXPECT_TRUE(opened.empty());
}

TEST_F(ShellNavigation, AfterTheContentProcessEndsTheRootPageLoadsAgainOnce)
{
    ASSERT_TRUE(showHome());
    const auto before = standIn->requests(QStringLiteral("/")).size();
    const int invalidationsBefore = invalidations;
    const qint64 pid = shell->page()->renderProcessPid();
    ASSERT_GT(pid, 0);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    ASSERT_TRUE(TestWait::until([&] { return standIn->requests(QStringLiteral("/")).size() == before + 1; }, 15000));
    EXPECT_GT(invalidations, invalidationsBefore);
    EXPECT_EQ(shell->webAuthentication().state, ReceiverWebAuthentication::State::checking);
}

} // namespace

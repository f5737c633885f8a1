#include "ShellFixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QTimer>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineView>

#include <csignal>

namespace {

class ShellNavigation : public ShellFixture {
protected:
    // A link in the page's main document, placed where a click finds it.
    void addLink(const QString& id, const QString& href, int top = 300)
    {
        js(QStringLiteral("(() => { const a = document.createElement('a'); a.id = '%1'; a.href = '%2'; a.textContent = 'x';"
                          " a.style = 'position:absolute;left:300px;top:%3px;width:100px;height:30px;display:block';"
                          " document.body.appendChild(a); })()")
               .arg(id, href)
               .arg(top));
    }
    // A real click at `at` inside the frame "#frame", in the frame's own coordinates.
    void clickInFrame(QPoint at)
    {
        const auto box = js(QStringLiteral("(() => { const f = document.getElementById('frame');"
                                           " const r = f.getBoundingClientRect(); return [r.x + f.clientLeft, r.y + f.clientTop]; })()"))
                             .toList();
        ASSERT_EQ(box.size(), 2);
        QTest::mouseClick(shell->view()->focusProxy(), Qt::LeftButton, {}, QPoint(box[0].toInt(), box[1].toInt()) + at);
    }
    // Clicks one of the frame's controls at `at` until the frame says it
    // handled the click: right after its load the engine may not route input
    // into the frame yet, and a click that reached nothing there is given again.
    bool clickInFrameUntilHandled(QPoint at)
    {
        const auto clicks = [&] { return js(QStringLiteral("window.frameClicks")).toInt(); };
        const int from = clicks();
        for (int attempt = 0; attempt < 5 && clicks() == from; ++attempt) {
            clickInFrame(at);
            TestWait::until([&] { return clicks() > from; }, 3000);
        }
        return clicks() > from;
    }
};

// Answers every question the shell asks, as a person would, and keeps its text.
class Person final {
public:
    explicit Person(bool yes)
    {
        QObject::connect(&timer_, &QTimer::timeout, [this, yes] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible()) return;
            asked.push_back(box->text() + QStringLiteral(" / ") + box->informativeText());
            const QString answer = yes ? QStringLiteral("계속") : QStringLiteral("취소");
            for (QAbstractButton* button : box->buttons()) {
                if (button->text() == answer) button->click();
            }
        });
        timer_.start(10);
    }
    std::vector<QString> asked;

private:
    QTimer timer_;
};

const QString receiverQuestion = QStringLiteral("Movra Desktop Receiver를 열까요? / Receiver 앱으로 전환합니다.");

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
        LoadEnds ends(shell->page());
        click(QStringLiteral("#target"));
        const QUrl home(QStringLiteral("https://dev.movra.app/"));
        if (c.stays) {
            EXPECT_TRUE(TestWait::until([&] { return ends.ended(QString::fromLatin1(c.url)); }))
                << "the app never decided on the click";
        } else {
            EXPECT_TRUE(TestWait::until([&] { return shell->page()->url() != home; }));
        }
        EXPECT_EQ(opened.size(), c.opensOutside ? 1U : 0U);
        if (c.opensOutside && !opened.empty()) {
            EXPECT_EQ(opened.front(), QUrl(QString::fromLatin1(c.url)));
        }
        EXPECT_EQ(shell->page()->url() == home, c.stays);
    }
}

TEST_F(ShellNavigation, SignInFlowKeepsOtherSecureHostsInsideUntilHomeFinishes)
{
    ASSERT_TRUE(showHome());
    // The home page enters the flow by a link the person clicks or by its own script.
    for (const bool byClick : {true, false}) {
        SCOPED_TRACE(byClick ? "clicked" : "scripted");
        // The last round's page may report its own end first: wait for the sign-in page itself.
        shell->load(QUrl(QStringLiteral("https://dev.movra.app/login")));
        ASSERT_TRUE(TestWait::until([&] {
            return !shell->authentication()
                   && js(QStringLiteral("location.pathname === '/login' && !!document.getElementById('auth')")).toBool();
        })) << "at " << shell->page()->url().toString().toStdString() << ", sign-in " << shell->authentication();
        if (byClick) click(QStringLiteral("#auth"));
        else js(QStringLiteral("location.href = '/auth/start'"));
        ASSERT_TRUE(TestWait::until([&] { return shell->page()->url().path() == QStringLiteral("/auth/start"); }));
        EXPECT_TRUE(shell->authentication());
    }
    js(QStringLiteral("location.href = 'https://other.test/idp'"));
    ASSERT_TRUE(TestWait::until([&] { return shell->page()->url().host() == QStringLiteral("other.test"); }));
    EXPECT_TRUE(opened.empty());
    // The identity provider sends the person back home; the flow is over.
    ASSERT_TRUE(loadAndWait(QStringLiteral("https://dev.movra.app/")));
    EXPECT_FALSE(shell->authentication());
    LoadEnds ends(shell->page());
    js(QStringLiteral("location.href = 'https://other.test/idp'"));
    ASSERT_TRUE(TestWait::until([&] { return ends.ended(QStringLiteral("https://other.test/idp")); }));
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
    // A frame's refused navigation reports nothing; the frame's next one
    // reaching the server shows that the first had its chance before.
    js(QStringLiteral("document.getElementById('frame').src = 'mailto:person@example.com'"));
    // The frame of another origin has no message handlers of its own.
    js(QStringLiteral("document.getElementById('frame').src = 'https://dev.movra.app/frame'"));
    ASSERT_TRUE(TestWait::until([&] { return standIn->requests(QStringLiteral("/frame")).size() == 2; }));
    EXPECT_TRUE(opened.empty());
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
    // A home address with a user name is refused like any navigation. The
    // request reaches this handler after the shell's own has decided on it.
    std::vector<QUrl> requested;
    QObject scope;
    QObject::connect(shell->page(), &QWebEnginePage::newWindowRequested, &scope,
                     [&](QWebEngineNewWindowRequest& request) { requested.push_back(request.requestedUrl()); });
    click(QStringLiteral("#credentials"));
    ASSERT_TRUE(TestWait::until([&] { return !requested.empty(); }));
    EXPECT_EQ(requested, std::vector<QUrl>{QUrl(QStringLiteral("https://user@dev.movra.app/inbox"))});
    EXPECT_TRUE(shell->children().empty());
    EXPECT_EQ(opened.size(), 1U);
    click(QStringLiteral("#home"));
    ASSERT_TRUE(TestWait::until([&] { return shell->children().size() == 1; }));
    // A pop-up that lands on a home page hands it to its opener and closes.
    ASSERT_TRUE(TestWait::until([&] {
        return shell->children().empty() && shell->page()->url().path() == QStringLiteral("/inbox");
    }));
    // The home page's own sign-in link opens a pop-up in sign-in mode, which
    // keeps the identity provider inside.
    ASSERT_TRUE(TestWait::until([&] { return js(QStringLiteral("!!document.getElementById('route')")).toBool(); }));
    js(QStringLiteral("const a = document.createElement('a'); a.id = 'sign-in'; a.href = '/auth/start'; a.target = '_blank';"
                      " a.textContent = 'x'; a.style = 'position:absolute;left:300px;top:300px;width:100px;height:30px;display:block';"
                      " document.body.appendChild(a);"));
    click(QStringLiteral("#sign-in"));
    ASSERT_TRUE(TestWait::until([&] { return shell->children().size() == 1; }));
    Shell* signIn = shell->children().front();
    ASSERT_TRUE(TestWait::until([&] { return signIn->page()->url().path() == QStringLiteral("/auth/start"); }));
    EXPECT_TRUE(signIn->authentication());
    js(signIn->page(), QStringLiteral("location.href = 'https://other.test/idp'"));
    ASSERT_TRUE(TestWait::until([&] { return signIn->page()->url().host() == QStringLiteral("other.test"); }));
    EXPECT_EQ(opened.size(), 1U);
}

TEST_F(ShellNavigation, ASignInPopUpOpensOnTheHomeDocumentsOwnWindowOpenOnly)
{
    std::int64_t clock = 1'000'000;
    shell->nowMs = [&] { return clock; };
    shell->window()->show();
    // What comes before the frame of another origin opens its window onto the
    // home page's sign-in (the home page's button opens the same address).
    enum class Before : std::uint8_t {
        nothing,          // the home page's own button is clicked instead
        homePopUp,        // the home page's button opened its pop-up just before
        blockedHomeOpen,  // the home page's script tried without the person's activation
        word,             // the home page's own word of a window it opens, `word` aged `ageMs`
    };
    struct Case {
        const char* what;
        Before before;
        const char* word = "";
        std::int64_t ageMs = 0;
    };
    const Case cases[] = {
        {"the home page's button opens a pop-up in sign-in mode", Before::nothing},
        {"the frame's window right after the home page's own pop-up", Before::homePopUp},
        {"the frame's window after the home page's blocked window.open", Before::blockedHomeOpen},
        {"the frame's window on a word of the home page older than 2 s", Before::word,
         "https://dev.movra.app/auth/start", 2001},
        {"the frame's window on the home page's word of another window", Before::word,
         "https://dev.movra.app/auth/other", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clock += 10'000;
        const int row = static_cast<int>(&c - cases);
        const QString round = QString::number(row);
        shell->load(QUrl(QStringLiteral("https://dev.movra.app/?frame=links&round=") + round));
        ASSERT_TRUE(TestWait::until([&] {
            return js(QStringLiteral("location.search.endsWith('round=%1') && window.frameReady === true").arg(round)).toBool();
        }, 30000));
        const std::size_t children = shell->children().size();
        switch (c.before) {
        case Before::nothing: {
            click(QStringLiteral("#sign-in-window"));
            ASSERT_TRUE(TestWait::until([&] { return shell->children().size() == children + 1; }));
            Shell* signIn = shell->children().back();
            ASSERT_TRUE(TestWait::until([&] { return signIn->page()->url().path() == QStringLiteral("/auth/start"); }));
            EXPECT_TRUE(signIn->authentication());
            continue;
        }
        case Before::homePopUp:
            click(QStringLiteral("#sign-in-window"));
            ASSERT_TRUE(TestWait::until([&] { return shell->children().size() == children + 1; }));
            break;
        case Before::blockedHomeOpen:
            // The engine itself refuses it: no window, no request to the app.
            EXPECT_FALSE(js(QStringLiteral("!!window.open('/auth/start')")).toBool());
            break;
        case Before::word: {
            // The page may say it itself, as the contract's window.open does.
            js(QStringLiteral("document.dispatchEvent(new CustomEvent('movra-desktop-message', { detail:"
                              " JSON.stringify(['movraDesktopOpen', JSON.stringify('%1')]) })); true")
                   .arg(QString::fromLatin1(c.word)));
            // A later message over the same channel: once it is in, so is the word.
            const int width = 1000 + row;
            js(QStringLiteral("window.webkit.messageHandlers.movraDesktopChrome.postMessage("
                              "{width: %1, height: 600, headerHeight: 64, blocked: false, rects: []})")
                   .arg(width));
            ASSERT_TRUE(TestWait::until([&] { return shell->chromeGeometry() && shell->chromeGeometry()->width == width; }));
            clock += c.ageMs;
            break;
        }
        }
        const std::size_t before = shell->children().size();
        ASSERT_TRUE(clickInFrameUntilHandled({100, 106}));
        // The engine let the frame open its window and the app closed it again.
        ASSERT_TRUE(TestWait::until([&] {
            js(QStringLiteral("window.frameWindow = null; document.getElementById('frame').contentWindow.postMessage('window?', '*'); true"));
            TestWait::until([&] { return js(QStringLiteral("window.frameWindow !== null")).toBool(); }, 2000);
            return js(QStringLiteral("!!window.frameWindow && window.frameWindow.closed")).toBool();
        }));
        EXPECT_EQ(shell->children().size(), before);
    }
}

TEST_F(ShellNavigation, ABackgroundShellOpensNothingOutside)
{
    shell->allowsUserInterface = false;
    ASSERT_TRUE(loadAndWait(QStringLiteral("https://dev.movra.app/")));
    LoadEnds ends(shell->page());
    js(QStringLiteral("location.href = 'https://other.test/idp'"));
    ASSERT_TRUE(TestWait::until([&] { return ends.ended(QStringLiteral("https://other.test/idp")); }));
    EXPECT_TRUE(opened.empty());
}

TEST_F(ShellNavigation, ReceiverLinksAskOnlyFromTheHomeMainFrame)
{
    Person person(true);
    ASSERT_TRUE(showHome());
    const QUrl fromHome(QStringLiteral("movra-desktop-receiver://open?from=home"));
    addLink(QStringLiteral("receiver"), fromHome.toString());
    click(QStringLiteral("#receiver"));
    ASSERT_TRUE(TestWait::until([&] { return opened.size() == 1; }));
    EXPECT_EQ(opened.front(), fromHome);
    EXPECT_EQ(person.asked, std::vector<QString>{receiverQuestion});

    // With the app's own handler the question says where it leads, and "계속" runs it.
    int receiverOpens = 0;
    shell->receiverOpen = [&] { ++receiverOpens; };
    click(QStringLiteral("#receiver"));
    ASSERT_TRUE(TestWait::until([&] { return receiverOpens == 1; }));
    EXPECT_EQ(person.asked.back(), QStringLiteral("Movra Desktop Receiver를 열까요? / 모브라에 포함된 AI 채팅 연결을 엽니다."));
    shell->receiverOpen = nullptr;

    // A page of another origin inside the window (a sign-in flow) gets no question.
    // (The refused links report the end of their own loads: wait for the sign-in page itself.)
    shell->load(QUrl(QStringLiteral("https://dev.movra.app/login")));
    ASSERT_TRUE(TestWait::until([&] { return js(QStringLiteral("!!document.getElementById('auth')")).toBool(); }));
    click(QStringLiteral("#auth"));
    ASSERT_TRUE(TestWait::until([&] { return js(QStringLiteral("!!document.getElementById('idp')")).toBool(); }));
    EXPECT_TRUE(shell->authentication());
    click(QStringLiteral("#idp"));
    ASSERT_TRUE(TestWait::until([&] { return js(QStringLiteral("!!document.getElementById('back')")).toBool(); }));
    EXPECT_EQ(shell->page()->url().host(), QStringLiteral("other.test"));
    addLink(QStringLiteral("receiver"), QStringLiteral("movra-desktop-receiver://open?from=other"));
    click(QStringLiteral("#receiver"));
    // Back home by the page's own link (after the one above, in the page's
    // order), the home page's link still asks; it is the only question since.
    click(QStringLiteral("#back"));
    ASSERT_TRUE(TestWait::until([&] {
        return js(QStringLiteral("location.origin === 'https://dev.movra.app' && !!document.getElementById('route')")).toBool();
    }));
    addLink(QStringLiteral("receiver"), fromHome.toString());
    click(QStringLiteral("#receiver"));
    ASSERT_TRUE(TestWait::until([&] { return opened.size() == 2; }));
    EXPECT_EQ(opened, (std::vector<QUrl>{fromHome, fromHome}));
    EXPECT_EQ(person.asked.size(), 3U);
}

TEST_F(ShellNavigation, AFrameOfAnotherOriginNeverActsWithTheHomePagesRights)
{
    Person person(true);
    // Every report the home page made in this test stays fresh: only what
    // the report says decides, never its age.
    const std::int64_t clock = 1'000'000;
    shell->nowMs = [&] { return clock; };
    shell->window()->show();
    // What the person clicks in the home document just before the frame acts.
    enum class Before : std::uint8_t {
        text,               // no link at all
        cancelledClick,     // a link to the frame's address whose click the page cancels
        cancelledNavigation // the same, the page cancelling the navigation the click started
    };
    struct Case {
        const char* what;
        QPoint at; // in the frame, see the stand-in's /frame-links
        const char* address; // where the frame's link or window leads
        Before before;
    };
    const char* const receiverLink = "movra-desktop-receiver://open?from=frame";
    const char* const receiverWindow = "movra-desktop-receiver://open?from=frame-window";
    const char* const signIn = "https://dev.movra.app/auth/start";
    const Case cases[] = {
        {"a link to the receiver scheme aimed at the top", {100, 22}, receiverLink, Before::text},
        {"a link to the home page's sign-in aimed at the top", {100, 52}, signIn, Before::text},
        {"a window onto the receiver scheme", {100, 82}, receiverWindow, Before::text},
        {"a window onto the home page's sign-in", {100, 106}, signIn, Before::text},
        {"the receiver link after the home page cancelled its own click there", {100, 22}, receiverLink,
         Before::cancelledClick},
        {"the sign-in link after the home page cancelled its own click there", {100, 52}, signIn, Before::cancelledClick},
        {"the sign-in link after the home page cancelled its own navigation there", {100, 52}, signIn,
         Before::cancelledNavigation},
        {"the receiver window after the home page cancelled its own click there", {100, 82}, receiverWindow,
         Before::cancelledClick},
        {"the sign-in window after the home page cancelled its own click there", {100, 106}, signIn,
         Before::cancelledClick},
    };
    const QUrl fromHome(QStringLiteral("movra-desktop-receiver://open?from=home"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        opened.clear();
        person.asked.clear();
        // The last round's refused navigation may report its own end first:
        // wait for this document's frame itself.
        const int row = static_cast<int>(&c - cases);
        const QString round = QString::number(row);
        shell->load(QUrl(QStringLiteral("https://dev.movra.app/?frame=links&round=") + round));
        ASSERT_TRUE(TestWait::until([&] {
            return js(QStringLiteral("location.search.endsWith('round=%1') && window.frameReady === true").arg(round)).toBool();
        }, 30000));
        // The person's click in the home document just before lends the frame nothing.
        if (c.before == Before::text) {
            click(QStringLiteral("#route"));
        } else {
            const QString address = QString::fromLatin1(c.address);
            addLink(QStringLiteral("cancelled"), address, 460);
            if (c.before == Before::cancelledClick) {
                js(QStringLiteral("document.getElementById('cancelled').addEventListener('click', (e) => e.preventDefault())"));
            } else {
                ASSERT_TRUE(js(QStringLiteral("!!window.navigation")).toBool());
                js(QStringLiteral("navigation.addEventListener('navigate', (e) => { if (e.destination.url === '%1') e.preventDefault(); })")
                       .arg(address));
            }
            click(QStringLiteral("#cancelled"));
            // A later message over the same channel: once it is in, so is the
            // report of the click.
            const int width = 2000 + row;
            js(QStringLiteral("window.webkit.messageHandlers.movraDesktopChrome.postMessage("
                              "{width: %1, height: 600, headerHeight: 64, blocked: false, rects: []})")
                   .arg(width));
            ASSERT_TRUE(TestWait::until([&] { return shell->chromeGeometry() && shell->chromeGeometry()->width == width; }));
            EXPECT_EQ(shell->page()->url().path(), QStringLiteral("/"));
        }
        // The frame has handled the person's click; its navigation has left it.
        ASSERT_TRUE(clickInFrameUntilHandled(c.at));
        // The home page's own link asks afterwards: the only question is its own.
        addLink(QStringLiteral("receiver"), fromHome.toString(), 400);
        click(QStringLiteral("#receiver"));
        ASSERT_TRUE(TestWait::until([&] { return !opened.empty(); }));
        EXPECT_EQ(opened, std::vector<QUrl>{fromHome});
        EXPECT_EQ(person.asked, std::vector<QString>{receiverQuestion});
        EXPECT_FALSE(shell->authentication());
        EXPECT_TRUE(standIn->requests(QStringLiteral("/auth/start")).empty());
        EXPECT_EQ(shell->page()->url().path(), QStringLiteral("/"));
        EXPECT_TRUE(shell->children().empty());
    }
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

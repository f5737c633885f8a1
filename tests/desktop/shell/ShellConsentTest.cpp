#include "ShellFixture.h"

#include <QDateTime>
#include <QDialog>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

namespace {

class ShellConsent : public ShellFixture {
protected:
    ReceiverConsentRequest request(std::int64_t lifetimeMs = 120000)
    {
        const std::string redirect = "http%3A%2F%2F127.0.0.1%3A" + std::to_string(standIn->callbackPort()) + "%2Fcallback";
        const std::string url = "https://dev.movra.app/oauth/authorize?response_type=code&code_challenge_method=S256"
                                "&client_id=movra-desktop&state=" + std::string(43, 's') + "&code_challenge="
                                + std::string(43, 'c') + "&resource=https%3A%2F%2Fdev.movra.app%2Fmcp&scope=archive%3Aread"
                                "&redirect_uri=" + redirect;
        const auto now = QDateTime::currentMSecsSinceEpoch();
        auto made = ReceiverConsentRequest::make("0F0E5B5C-3C8E-4E0A-9B1D-2F3A4B5C6D7E", url, "https://dev.movra.app/",
                                                 now + lifetimeMs, now);
        EXPECT_TRUE(made);
        return *made;
    }

    Shell* present(std::optional<bool> canReturn)
    {
        Shell* consent = shell->presentReceiverConsent(request(), ShellAccount{"acct-1", "person@example.com"});
        consent->receiverConsentEnded = [this](ReceiverConsentOutcome outcome) { outcomes.push_back(outcome); };
        if (canReturn) {
            consent->receiverConsentCanReturn = [answer = *canReturn](std::function<void(bool)> done) {
                QTimer::singleShot(50, [done, answer] { done(answer); });
            };
        }
        return consent;
    }

    std::vector<ReceiverConsentOutcome> outcomes;
};

TEST_F(ShellConsent, EachWayOfEndingReportsExactlyOneOutcome)
{
    struct Case {
        const char* authorize;
        std::optional<bool> canReturn;
        ReceiverConsentOutcome outcome;
        bool callbackLoaded;
    };
    const Case cases[] = {
        {"approve", true, ReceiverConsentOutcome::callback, true},
        {"deny", true, ReceiverConsentOutcome::callback, true},
        {"approve", false, ReceiverConsentOutcome::cancelled, false},
        {"approve", std::nullopt, ReceiverConsentOutcome::cancelled, false},
        {"signedOut", true, ReceiverConsentOutcome::signedOut, false},
    };
    ASSERT_TRUE(showHome());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.authorize) + (c.canReturn ? (*c.canReturn ? " yes" : " no") : " undecided"));
        standIn->reset();
        standIn->switches({{QStringLiteral("authorize"), QString::fromLatin1(c.authorize)}});
        outcomes.clear();
        present(c.canReturn);
        // Once the consent shell is gone, nothing more can be reported.
        ASSERT_TRUE(TestWait::until([&] { return !outcomes.empty() && shell->children().empty(); }, 60000));
        ASSERT_EQ(outcomes.size(), 1U);
        EXPECT_EQ(outcomes.front(), c.outcome);
        EXPECT_EQ(!standIn->requests(QStringLiteral("/callback")).empty(), c.callbackLoaded);
    }
}

TEST_F(ShellConsent, CancelButtonAndCloseEndOnceAndLaterCallsDoNothing)
{
    ASSERT_TRUE(showHome());
    standIn->switches({{QStringLiteral("authorize"), QStringLiteral("wait")}});
    Shell* consent = present(true);
    ASSERT_TRUE(TestWait::until([&] { return !standIn->requests(QStringLiteral("/oauth/authorize")).empty(); }));
    auto* cancel = consent->window()->findChild<QPushButton*>(QStringLiteral("movra-consent-cancel"));
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->accessibleName(), QStringLiteral("AI 연결 동의 취소"));
    EXPECT_EQ(cancel->shortcut(), QKeySequence(Qt::Key_Escape));
    cancel->click();
    consent->closeConsent(ReceiverConsentOutcome::failed);
    ASSERT_TRUE(TestWait::until([&] { return shell->children().empty(); }, 60000));
    EXPECT_EQ(outcomes, std::vector<ReceiverConsentOutcome>{ReceiverConsentOutcome::cancelled});

    outcomes.clear();
    Shell* second = present(true);
    ASSERT_TRUE(TestWait::until([&] { return standIn->requests(QStringLiteral("/oauth/authorize")).size() == 2; }, 60000));
    second->window()->close();
    ASSERT_TRUE(TestWait::until([&] { return shell->children().empty(); }, 60000));
    EXPECT_EQ(outcomes, std::vector<ReceiverConsentOutcome>{ReceiverConsentOutcome::cancelled});
}

TEST_F(ShellConsent, AnExpiredRequestCancelsAndANavigationElsewhereFails)
{
    ASSERT_TRUE(showHome());
    standIn->switches({{QStringLiteral("authorize"), QStringLiteral("wait")}});
    Shell* consent = present(true);
    ASSERT_TRUE(TestWait::until([&] { return !standIn->requests(QStringLiteral("/oauth/authorize")).empty(); }));
    ASSERT_TRUE(TestWait::until([&] { return js(consent->page(), QStringLiteral("!!document.forms[0]")).toBool(); }));
    // Past the request's deadline, the next navigation ends it.
    consent->nowMs = [] { return QDateTime::currentMSecsSinceEpoch() + 600000; };
    js(consent->page(), QStringLiteral("document.forms[0].submit()"));
    ASSERT_TRUE(TestWait::until([&] { return !outcomes.empty() && shell->children().empty(); }, 60000));
    EXPECT_EQ(outcomes, std::vector<ReceiverConsentOutcome>{ReceiverConsentOutcome::cancelled});

    outcomes.clear();
    standIn->reset();
    standIn->switches({{QStringLiteral("authorize"), QStringLiteral("wait")}});
    Shell* popUp = present(true);
    ASSERT_TRUE(TestWait::until([&] { return !standIn->requests(QStringLiteral("/oauth/authorize")).empty(); }));
    ASSERT_TRUE(TestWait::until([&] { return js(popUp->page(), QStringLiteral("!!document.forms[0]")).toBool(); }));
    js(popUp->page(), QStringLiteral("location.href = '/inbox'"));
    ASSERT_TRUE(TestWait::until([&] { return !outcomes.empty() && shell->children().empty(); }, 60000));
    EXPECT_EQ(outcomes, std::vector<ReceiverConsentOutcome>{ReceiverConsentOutcome::failed});
}

// The consent channel ends the window (expiry, withdrawal, an account change)
// from inside the page dialog's own event loop, the moment the dialog runs.
TEST_F(ShellConsent, EndingWhileThePageShowsADialogReportsCancelledOnceAndDeletesNothingUnderIt)
{
    struct Case {
        const char* kind;
        const char* script;
        bool click; // a file chooser needs the person's gesture
    };
    const Case cases[] = {
        {"alert", "setTimeout(() => { alert('a'); document.title = 'after'; }, 0)", false},
        {"confirm", "setTimeout(() => { document.title = String(confirm('c')); }, 0)", false},
        {"prompt", "setTimeout(() => { document.title = String(prompt('p', 'v')); }, 0)", false},
        {"file chooser",
         "(() => { const pick = document.createElement('input'); pick.type = 'file'; pick.id = 'pick';"
         " pick.style = 'position:fixed;left:0;top:0;width:400px;height:300px;z-index:9'; document.body.appendChild(pick); })()",
         true},
    };
    ASSERT_TRUE(showHome());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        standIn->reset();
        standIn->switches({{QStringLiteral("authorize"), QStringLiteral("wait")}});
        outcomes.clear();
        Shell* consent = present(true);
        ASSERT_TRUE(TestWait::until([&] { return js(consent->page(), QStringLiteral("!!document.forms[0]")).toBool(); }));
        const QPointer<QWidget> window = consent->window();
        bool ended = false;
        QTimer channel;
        channel.callOnTimeout([&] {
            if (ended || !window || window->findChild<QDialog*>() == nullptr) return;
            ended = true;
            consent->closeConsent(ReceiverConsentOutcome::cancelled);
        });
        channel.start(10);
        if (c.click) {
            js(consent->page(), QString::fromLatin1(c.script));
            QWidget* target = consent->view()->focusProxy();
            ASSERT_NE(target, nullptr);
            QTest::mouseClick(target, Qt::LeftButton, {}, QPoint(100, 100));
        } else {
            consent->page()->runJavaScript(QString::fromLatin1(c.script));
        }
        ASSERT_TRUE(TestWait::until([&] { return ended && shell->children().empty(); }, 60000));
        EXPECT_TRUE(window.isNull());
        EXPECT_EQ(outcomes, std::vector<ReceiverConsentOutcome>{ReceiverConsentOutcome::cancelled});
    }
}

TEST_F(ShellConsent, AServerErrorOnTheAuthorizationPageLeavesTheWindowToThePerson)
{
    ASSERT_TRUE(showHome());
    standIn->switches({{QStringLiteral("authorize"), QStringLiteral("error")}});
    Shell* consent = present(true);
    // The page arrives as a load the engine calls failed, as soon as it
    // commits; once that is in and the page shows its form, the app has
    // decided on it (an outcome ends the wait, before the shell goes).
    LoadEnds ends(consent->page());
    ASSERT_TRUE(TestWait::until(
        [&] {
            return !outcomes.empty()
                   || (ends.any() && js(consent->page(), QStringLiteral("!!document.forms[0]")).toBool());
        },
        60000));
    ASSERT_TRUE(outcomes.empty());
    EXPECT_TRUE(consent->window()->isVisible());
    // The page it shows still goes on: its form leads to the callback.
    standIn->switches({{QStringLiteral("authorize"), QStringLiteral("wait")}});
    js(consent->page(), QStringLiteral("document.forms[0].submit()"));
    ASSERT_TRUE(TestWait::until([&] { return !outcomes.empty(); }, 60000));
    EXPECT_EQ(outcomes, std::vector<ReceiverConsentOutcome>{ReceiverConsentOutcome::callback});
}

} // namespace

#include "ShellRolesApp.h"
#include "desktop/shell/views/ShellConsentWindow.h"
#include "support/QtWaitUntil.h"

#include <QObject>
#include <QWebEnginePage>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int clicked = QWebEnginePage::NavigationTypeLinkClicked;
constexpr int submitted = QWebEnginePage::NavigationTypeFormSubmitted;
constexpr std::int64_t start = 1'700'000'000'000;
const std::string state(43, 's');
const std::string authorize = "https://dev.movra.app/oauth/authorize?response_type=code&code_challenge_method=S256"
                              "&client_id=movra-desktop&state=" + state + "&code_challenge=" + std::string(43, 'c')
                              + "&resource=https%3A%2F%2Fdev.movra.app%2Fmcp&scope=archive%3Aread"
                                "&redirect_uri=http%3A%2F%2F127.0.0.1%3A49152%2Fcallback";
const std::string callback = "http://127.0.0.1:49152/callback?state=" + state + "&code=abc";

QUrl consentAt(const std::string& text) { return QUrl(QString::fromStdString(text)); }

// The consent window's decisions over a page whose origin and clock the test
// sets; the consent channel's answer is the test's to give.
class ShellConsentWindowRole : public ::testing::Test {
protected:
    void make()
    {
        rolesApp();
        consent.reset();
        owner = std::make_unique<QObject>();
        outcomes.clear();
        loads.clear();
        closes = 0;
        pendingAnswer = nullptr;
        auto request = ReceiverConsentRequest::make("0F0E5B5C-3C8E-4E0A-9B1D-2F3A4B5C6D7E", authorize,
                                                    "https://dev.movra.app/", start + 120000, start);
        ASSERT_TRUE(request);
        consent = std::make_unique<ShellConsentWindow>(
            ShellConsentWindow::Context{
                .owner = *owner,
                .now = [this] { return now; },
                .homeOriginNow = [this] { return homeOrigin; },
                .loadCallback = [this](const QUrl& loaded) { loads.push_back(loaded); },
                .closeWindow = [this] { ++closes; },
                .canReturn = canReturn,
                .ended = ended,
            },
            std::move(*request));
    }
    static void settle() { TestSupport::pumpEvents(); }

    std::int64_t now = start;
    bool homeOrigin = true;
    std::vector<ReceiverConsentOutcome> outcomes;
    std::vector<QUrl> loads;
    int closes = 0;
    std::function<void(bool)> pendingAnswer;
    std::function<void(std::function<void(bool)>)> canReturn = [this](std::function<void(bool)> answer) {
        pendingAnswer = std::move(answer);
    };
    std::function<void(ReceiverConsentOutcome)> ended = [this](ReceiverConsentOutcome outcome) {
        outcomes.push_back(outcome);
    };
    std::unique_ptr<QObject> owner;
    std::unique_ptr<ShellConsentWindow> consent;
};

TEST_F(ShellConsentWindowRole, EachNavigationIsTheRequestsOwnOrEndsTheConsent)
{
    using Outcome = ReceiverConsentOutcome;
    struct Case {
        const char* name;
        std::string url;
        int type;
        bool mainFrame;
        bool homeOrigin;
        std::int64_t after; // since the request was made
        bool admitted;
        std::optional<Outcome> outcome;
        bool asksToReturn;
    };
    const Case cases[] = {
        {"the authorization page", authorize, clicked, true, true, 0, true, std::nullopt, false},
        {"the authorization page in a frame", authorize, clicked, false, true, 0, false, Outcome::failed, false},
        {"the form's submission", "https://dev.movra.app/oauth/authorize", submitted, true, true, 0, true,
         std::nullopt, false},
        {"a submission from another origin's page", "https://dev.movra.app/oauth/authorize", submitted, true, false,
         0, false, Outcome::failed, false},
        {"a submission from a frame", "https://dev.movra.app/oauth/authorize", submitted, false, true, 0, false,
         Outcome::failed, false},
        {"the sign-in page", "https://dev.movra.app/login", clicked, true, true, 0, false, Outcome::signedOut,
         false},
        {"another home page", "https://dev.movra.app/inbox", clicked, true, true, 0, false, Outcome::failed, false},
        {"another origin", "https://other.test/", clicked, true, true, 0, false, Outcome::failed, false},
        {"mailto", "mailto:person@example.com", clicked, true, true, 0, false, Outcome::failed, false},
        {"the callback", callback, clicked, true, true, 0, false, std::nullopt, true},
        {"the callback by a form", callback, submitted, true, true, 0, false, Outcome::failed, false},
        {"the callback of another state", "http://127.0.0.1:49152/callback?state=other&code=abc", clicked, true,
         true, 0, false, Outcome::failed, false},
        {"the authorization page at its deadline", authorize, clicked, true, true, 120000, false,
         Outcome::cancelled, false},
        {"the callback after its deadline", callback, clicked, true, true, 120001, false, Outcome::cancelled,
         false},
        {"no address", "", clicked, true, true, 0, false, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        now = start + c.after;
        homeOrigin = c.homeOrigin;
        EXPECT_EQ(consent->navigation(consentAt(c.url), c.type, c.mainFrame), c.admitted);
        // The engine's callback is left before anything ends.
        EXPECT_TRUE(outcomes.empty());
        settle();
        EXPECT_EQ(outcomes, c.outcome ? std::vector<Outcome>{*c.outcome} : std::vector<Outcome>{});
        EXPECT_EQ(closes, c.outcome ? 1 : 0);
        EXPECT_EQ(static_cast<bool>(pendingAnswer), c.asksToReturn);
        EXPECT_TRUE(loads.empty());
    }
}

TEST_F(ShellConsentWindowRole, TheCallbackLoadsOnlyOnTheChannelsYesAndEndsTheConsentOnceLoaded)
{
    using Outcome = ReceiverConsentOutcome;
    enum class Answer : std::uint8_t { yes, no, noChannel, yesAfterTheWindowClosed, yesAfterTheWindowWent };
    struct Case {
        const char* name;
        Answer answer;
        bool loaded;
        std::vector<Outcome> outcomes;
    };
    const Case cases[] = {
        {"yes", Answer::yes, true, {Outcome::callback}},
        {"no", Answer::no, false, {Outcome::cancelled}},
        {"no channel to answer", Answer::noChannel, false, {Outcome::cancelled}},
        {"yes after the person closed the window", Answer::yesAfterTheWindowClosed, false, {Outcome::cancelled}},
        {"yes after the window went", Answer::yesAfterTheWindowWent, false, {}},
    };
    const auto channel = canReturn;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.answer == Answer::noChannel) canReturn = nullptr;
        make();
        ASSERT_FALSE(consent->navigation(consentAt(callback), clicked, true));
        settle();
        canReturn = channel;
        if (c.answer == Answer::noChannel) {
            ASSERT_FALSE(pendingAnswer);
        } else {
            ASSERT_TRUE(pendingAnswer);
            if (c.answer == Answer::yesAfterTheWindowClosed) consent->windowCloses();
            if (c.answer == Answer::yesAfterTheWindowWent) {
                consent.reset();
                owner.reset();
            }
            pendingAnswer(c.answer != Answer::no);
        }
        EXPECT_EQ(loads, c.loaded ? std::vector<QUrl>{consentAt(callback)} : std::vector<QUrl>{});
        if (c.loaded) {
            EXPECT_TRUE(outcomes.empty()) << "not before the callback loaded";
            // The admitted callback comes back from the engine as the main frame.
            EXPECT_TRUE(consent->navigation(consentAt(callback), clicked, true));
            consent->loaded();
        }
        settle();
        EXPECT_EQ(outcomes, c.outcomes);
    }
}

TEST_F(ShellConsentWindowRole, EveryWayOfEndingReportsOneOutcomeAndClosesAtMostOnce)
{
    using Outcome = ReceiverConsentOutcome;
    enum class Step : std::uint8_t { personCloses, failed, aborted, deadline, loaded, processEnded };
    struct Case {
        std::vector<Step> steps;
        std::vector<Outcome> outcomes;
        int closes;
    };
    const Case cases[] = {
        {{Step::personCloses, Step::failed}, {Outcome::cancelled}, 0},
        {{Step::processEnded, Step::personCloses, Step::failed}, {Outcome::failed}, 1},
        {{Step::aborted}, {}, 0},
        {{Step::aborted, Step::deadline}, {Outcome::failed}, 1},
        // A page loaded before any callback ends nothing.
        {{Step::loaded}, {}, 0},
    };
    for (const auto& c : cases) {
        make();
        for (const Step step : c.steps) {
            switch (step) {
            case Step::personCloses: consent->windowCloses(); break;
            case Step::failed: consent->loadFailed(-105); break;
            case Step::aborted: consent->loadFailed(-3); break;
            case Step::loaded: consent->loaded(); break;
            case Step::deadline: consent->loadFailed(0); break;
            case Step::processEnded: consent->close(Outcome::failed); break;
            }
        }
        EXPECT_EQ(outcomes, c.outcomes);
        EXPECT_EQ(closes, c.closes);
        // Once ended, the window loads nothing more.
        if (!c.outcomes.empty()) {
            EXPECT_FALSE(consent->navigation(consentAt(authorize), clicked, true));
        }
    }
}

} // namespace

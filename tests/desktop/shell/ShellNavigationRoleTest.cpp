#include "ShellRolesApp.h"
#include "desktop/shell/views/ShellNavigation.h"
#include "support/QtWaitUntil.h"

#include "ShellConfigurationFor.h"

#include <QObject>
#include <QWebEnginePage>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace {

constexpr int linkClicked = QWebEnginePage::NavigationTypeLinkClicked;
constexpr int redirect = QWebEnginePage::NavigationTypeRedirect;

QUrl navUrl(const char* text) { return QUrl(QString::fromLatin1(text)); }

// One window's navigation over a page whose address and clock the test sets;
// what it hands on (loads, questions, links outside) is recorded.
class ShellNavigationRole : public ::testing::Test {
protected:
    void make(bool root = true)
    {
        rolesApp();
        navigation.reset();
        owner = std::make_unique<QObject>();
        navigation = std::make_unique<ShellNavigation>(ShellNavigation::Context{
            .owner = *owner,
            .config = config,
            .policy = policy,
            .root = root,
            .address = [this] { return page; },
            .now = [this] { return now; },
            .allowsUserInterface = allowsUserInterface,
            .load = [this](const QUrl& loaded) { loads.push_back(loaded); },
            .confirm =
                [this](const QString&, const QString&) {
                    ++asked;
                    return answer;
                },
            .window = [] { return nullptr; },
            .pageChanged = [this] { ++pageChanges; },
            .identityNeedsRefresh = refresh,
            .receiverOpen = receiverOpen,
            .externalOpen = externalOpen,
            .returnHome = [this](const QUrl& url) { returnedHome.push_back(url); },
        });
    }
    // Runs what the role left for after the event that asked.
    static void settle() { TestSupport::pumpEvents(); }

    ShellConfiguration config = shellConfigurationFor("https://dev.movra.app/");
    NavigationPolicy policy{config.home()};
    QUrl page = navUrl("https://dev.movra.app/");
    std::int64_t now = 1'000'000;
    bool allowsUserInterface = true;
    bool answer = true;
    int asked = 0;
    int refreshes = 0;
    int pageChanges = 0;
    std::vector<QUrl> loads;
    std::vector<QUrl> outside;
    std::vector<QUrl> returnedHome;
    std::function<void()> refresh = [this] { ++refreshes; };
    std::function<void()> receiverOpen;
    std::function<void(const QUrl&)> externalOpen = [this](const QUrl& opened) { outside.push_back(opened); };
    std::unique_ptr<QObject> owner;
    std::unique_ptr<ShellNavigation> navigation;
};

TEST_F(ShellNavigationRole, EachNavigationStaysInsideGoesToTheBrowserOrIsRefused)
{
    struct Case {
        const char* url;
        bool mainFrame;
        bool signingIn;
        bool background;
        bool admitted;
        bool outside;
    };
    const Case cases[] = {
        {"https://dev.movra.app/inbox", true, false, false, true, false},
        {"https://dev.movra.app:443/inbox", true, false, false, true, false},
        {"https://other.test/idp", true, false, false, false, true},
        {"https://other.test/idp", true, true, false, true, false},
        {"https://dev.movra.app:8443/", true, false, false, false, true},
        {"http://dev.movra.app/", true, false, false, false, true},
        {"http://dev.movra.app/", true, true, false, false, true},
        {"mailto:person@example.com", true, false, false, false, true},
        {"MAILTO:person@example.com", true, false, false, false, true},
        {"tel:+821012345678", true, false, false, false, true},
        {"https://user:pass@dev.movra.app/inbox", true, false, false, false, false},
        {"https://user@other.test/", true, true, false, false, false},
        {"data:text/html,<p>x</p>", true, false, false, false, false},
        {"javascript:alert(1)", true, false, false, false, false},
        {"ftp://dev.movra.app/file", true, false, false, false, false},
        {"file:///etc/passwd", true, true, false, false, false},
        {"", true, false, false, false, false},
        // A background shell opens nothing outside.
        {"mailto:person@example.com", true, false, true, false, false},
        {"https://other.test/idp", true, false, true, false, false},
        // Frames load secure pages of any origin but never open anything outside.
        {"https://other.test/frame", false, false, false, true, false},
        {"about:blank", false, false, false, true, false},
        {"http://dev.movra.app/frame", false, false, false, false, false},
        {"mailto:person@example.com", false, false, false, false, false},
        {"data:text/html,<p>x</p>", false, false, false, false, false},
        {"javascript:alert(1)", false, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.url) + (c.mainFrame ? " main" : " frame") + (c.signingIn ? " signing in" : "")
                     + (c.background ? " background" : ""));
        allowsUserInterface = !c.background;
        make();
        outside.clear();
        if (c.signingIn) navigation->startAuthentication();
        EXPECT_EQ(navigation->decide(navUrl(c.url), linkClicked, c.mainFrame), c.admitted);
        settle();
        EXPECT_EQ(outside, c.outside ? std::vector<QUrl>{navUrl(c.url)} : std::vector<QUrl>{});
        EXPECT_EQ(navigation->authentication(), c.signingIn) << "only a home sign-in page starts signing in";
        EXPECT_EQ(loads, std::vector<QUrl>{});
    }
}

TEST_F(ShellNavigationRole, SigningInStartsOnlyFromTheHomePageAndEachReportVouchesOnce)
{
    const std::string signIn = "https://dev.movra.app/auth/start";
    enum class Vouch : std::uint8_t {
        nothing,
        appLoad,            // the app's own load of this address
        appLoadOfAnother,   // the app's own load, of another address
        reportTaken,        // the home page's report, taken before the engine asked
        reportTakenStale,   // ... taken longer ago than a report holds
        reportTakenLater,   // ... taken only after the engine asked
        reportDeclined,     // ... and the page's listeners stopped the action
    };
    struct Case {
        const char* name;
        Vouch vouch;
        const char* page;
        bool viaRedirect; // a home address first, which then redirects to the sign-in
        bool admittedNow;
        bool loadedLater;
    };
    const Case cases[] = {
        {"nothing vouches", Vouch::nothing, "https://dev.movra.app/", false, false, false},
        {"the app's own load", Vouch::appLoad, "https://dev.movra.app/", false, true, false},
        {"the app's load of another address", Vouch::appLoadOfAnother, "https://dev.movra.app/", false, false, false},
        {"a taken report", Vouch::reportTaken, "https://dev.movra.app/", false, true, false},
        {"a stale report", Vouch::reportTakenStale, "https://dev.movra.app/", false, false, false},
        {"a report taken after the engine asked", Vouch::reportTakenLater, "https://dev.movra.app/", false, false, true},
        {"a declined report", Vouch::reportDeclined, "https://dev.movra.app/", false, false, false},
        {"a report while another origin shows", Vouch::reportTaken, "https://other.test/", false, false, false},
        {"a report taken later while another origin shows", Vouch::reportTakenLater, "https://other.test/", false, false,
         false},
        {"a redirect of the app's own load", Vouch::appLoad, "https://dev.movra.app/", true, true, false},
        {"a redirect of an unvouched link", Vouch::nothing, "https://dev.movra.app/", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        loads.clear();
        page = navUrl(c.page);
        const std::string first = c.viaRedirect ? "https://dev.movra.app/go" : signIn;
        switch (c.vouch) {
        case Vouch::nothing: break;
        case Vouch::appLoad: navigation->appLoads(first); break;
        case Vouch::appLoadOfAnother: navigation->appLoads("https://dev.movra.app/inbox"); break;
        case Vouch::reportTaken:
        case Vouch::reportTakenStale:
            navigation->sourceReported(first);
            navigation->sourceSettled(first, true);
            if (c.vouch == Vouch::reportTakenStale) now += 2001;
            break;
        case Vouch::reportTakenLater:
        case Vouch::reportDeclined: navigation->sourceReported(first); break;
        }
        bool admitted = false;
        if (c.viaRedirect) {
            ASSERT_TRUE(navigation->decide(navUrl(first.c_str()), linkClicked, true));
            admitted = navigation->decide(navUrl(signIn.c_str()), redirect, true);
        } else {
            admitted = navigation->decide(navUrl(signIn.c_str()), linkClicked, true);
        }
        EXPECT_EQ(admitted, c.admittedNow);
        if (c.vouch == Vouch::reportTakenLater) navigation->sourceSettled(first, true);
        if (c.vouch == Vouch::reportDeclined) navigation->sourceSettled(first, false);
        settle();
        EXPECT_EQ(loads, c.loadedLater ? std::vector<QUrl>{navUrl(signIn.c_str())} : std::vector<QUrl>{});
        EXPECT_EQ(navigation->authentication(), c.admittedNow || c.loadedLater);

        // Back home, the same action is not vouched for a second time.
        page = navUrl("https://dev.movra.app/inbox");
        navigation->loadSucceeded();
        ASSERT_FALSE(navigation->authentication());
        EXPECT_FALSE(navigation->decide(navUrl(signIn.c_str()), linkClicked, true));
        if (c.vouch == Vouch::reportTakenLater) navigation->sourceSettled(first, true);
        settle();
        EXPECT_FALSE(navigation->authentication());
        EXPECT_EQ(loads.size(), c.loadedLater ? 1U : 0U);
        now = 1'000'000;
    }
}

TEST_F(ShellNavigationRole, PopUpsOpenForHomeAddressesAndSignInNeedsTheHomePagesWord)
{
    enum class Vouch : std::uint8_t { nothing, report, opened, openedStale };
    struct Case {
        const char* url;
        Vouch vouch;
        const char* page;
        bool background;
        std::optional<bool> opened; // whether signing in, when it opens
        bool outside;
    };
    const Case cases[] = {
        {"https://dev.movra.app/inbox", Vouch::nothing, "https://dev.movra.app/", false, false, false},
        {"https://dev.movra.app/inbox", Vouch::nothing, "https://other.test/", false, false, false},
        {"https://user@dev.movra.app/inbox", Vouch::nothing, "https://dev.movra.app/", false, std::nullopt, false},
        {"https://dev.movra.app/auth/start", Vouch::nothing, "https://dev.movra.app/", false, std::nullopt, false},
        // A window opens while its action still runs: an unsettled report vouches.
        {"https://dev.movra.app/auth/start", Vouch::report, "https://dev.movra.app/", false, true, false},
        {"https://dev.movra.app/auth/start", Vouch::opened, "https://dev.movra.app/", false, true, false},
        {"https://dev.movra.app/legacy-link/x", Vouch::opened, "https://dev.movra.app/", false, true, false},
        {"https://dev.movra.app/auth/start", Vouch::openedStale, "https://dev.movra.app/", false, std::nullopt, false},
        {"https://dev.movra.app/auth/start", Vouch::opened, "https://other.test/", false, std::nullopt, false},
        {"https://dev.movra.app/auth/start", Vouch::report, "https://other.test/", false, std::nullopt, false},
        {"https://other.test/idp", Vouch::nothing, "https://dev.movra.app/", false, std::nullopt, true},
        {"mailto:person@example.com", Vouch::nothing, "https://dev.movra.app/", false, std::nullopt, true},
        {"data:text/html,<p>x</p>", Vouch::nothing, "https://dev.movra.app/", false, std::nullopt, false},
        {"javascript:alert(1)", Vouch::nothing, "https://dev.movra.app/", false, std::nullopt, false},
        {"https://dev.movra.app/inbox", Vouch::nothing, "https://dev.movra.app/", true, std::nullopt, false},
        {"https://other.test/idp", Vouch::nothing, "https://dev.movra.app/", true, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.url) + " on " + c.page + " vouched " + std::to_string(static_cast<int>(c.vouch))
                     + (c.background ? " background" : ""));
        allowsUserInterface = !c.background;
        make();
        outside.clear();
        page = navUrl(c.page);
        if (c.vouch == Vouch::report) navigation->sourceReported(c.url);
        if (c.vouch == Vouch::opened || c.vouch == Vouch::openedStale) navigation->windowOpened(c.url);
        if (c.vouch == Vouch::openedStale) now += 2001;
        std::vector<bool> opens;
        navigation->newWindow(navUrl(c.url), [&](bool signIn) { opens.push_back(signIn); });
        EXPECT_EQ(opens, c.opened ? std::vector<bool>{*c.opened} : std::vector<bool>{});
        settle();
        EXPECT_EQ(outside, c.outside ? std::vector<QUrl>{navUrl(c.url)} : std::vector<QUrl>{});
        // The word that opened one window opens no second.
        if (c.vouch != Vouch::nothing && c.opened) {
            opens.clear();
            navigation->newWindow(navUrl(c.url), [&](bool signIn) { opens.push_back(signIn); });
            EXPECT_TRUE(opens.empty());
        }
        now = 1'000'000;
    }
}

TEST_F(ShellNavigationRole, AReceiverLinkAsksOnlyForTheHomePagesOwnActionAndGoesWhereTheAnswerSays)
{
    const char* link = "movra-desktop-receiver://open?from=home";
    enum class Vouch : std::uint8_t { nothing, taken, takenLater };
    struct Case {
        const char* name;
        Vouch vouch;
        const char* page;
        bool background;
        bool answer;
        bool ownHandler;
        bool asked;
        int receiverOpens;
        bool outside;
    };
    const Case cases[] = {
        {"yes, to the system's handler", Vouch::taken, "https://dev.movra.app/", false, true, false, true, 0, true},
        {"yes, to the app's own handler", Vouch::taken, "https://dev.movra.app/", false, true, true, true, 1, false},
        {"no", Vouch::taken, "https://dev.movra.app/", false, false, true, true, 0, false},
        {"reported after the engine asked", Vouch::takenLater, "https://dev.movra.app/", false, true, false, true, 0,
         true},
        {"nothing vouches", Vouch::nothing, "https://dev.movra.app/", false, true, false, false, 0, false},
        {"a page of another origin", Vouch::taken, "https://other.test/", false, true, false, false, 0, false},
        {"a background shell", Vouch::taken, "https://dev.movra.app/", true, true, true, false, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        allowsUserInterface = !c.background;
        answer = c.answer;
        int receiverOpens = 0;
        receiverOpen = c.ownHandler ? std::function<void()>([&] { ++receiverOpens; }) : std::function<void()>();
        make();
        outside.clear();
        asked = 0;
        page = navUrl(c.page);
        if (c.vouch != Vouch::nothing) navigation->sourceReported(link);
        if (c.vouch == Vouch::taken) navigation->sourceSettled(link, true);
        EXPECT_FALSE(navigation->decide(navUrl(link), linkClicked, true));
        // Never asked inside the engine's own callback.
        EXPECT_EQ(asked, 0);
        if (c.vouch == Vouch::takenLater) navigation->sourceSettled(link, true);
        settle();
        EXPECT_EQ(asked, c.asked ? 1 : 0);
        EXPECT_EQ(receiverOpens, c.receiverOpens);
        EXPECT_EQ(outside, c.outside ? std::vector<QUrl>{navUrl(link)} : std::vector<QUrl>{});
    }
    receiverOpen = nullptr;
}

TEST_F(ShellNavigationRole, ALoadedHomePageEndsSigningInAndAPopUpHandsItToItsOpener)
{
    struct Case {
        bool root;
        const char* page;
        bool signingInAfter;
        bool returnsHome;
        int refreshes;
    };
    const Case cases[] = {
        {true, "https://dev.movra.app/inbox", false, false, 1},
        {true, "https://dev.movra.app/auth/callback", true, false, 1},
        {true, "https://other.test/idp", true, false, 1},
        {false, "https://dev.movra.app/inbox", false, true, 0},
        {false, "https://dev.movra.app/legacy-link/x", true, false, 0},
        {false, "https://other.test/idp", true, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.page) + (c.root ? " root" : " pop-up"));
        make(c.root);
        refreshes = 0;
        returnedHome.clear();
        page = navUrl(c.page);
        navigation->startAuthentication();
        navigation->loadSucceeded();
        EXPECT_EQ(navigation->authentication(), c.signingInAfter);
        EXPECT_EQ(returnedHome, c.returnsHome ? std::vector<QUrl>{navUrl(c.page)} : std::vector<QUrl>{});
        EXPECT_EQ(refreshes, c.refreshes);
    }
}

TEST_F(ShellNavigationRole, AnEndedPageProcessReloadsTheRootOnceUntilALoadSucceeds)
{
    make(false);
    navigation->processEnded();
    settle();
    EXPECT_EQ(pageChanges, 1);
    EXPECT_TRUE(loads.empty()) << "a pop-up";

    make(true);
    page = navUrl("https://dev.movra.app/records");
    navigation->processEnded();
    navigation->processEnded();
    settle();
    EXPECT_EQ(loads, std::vector<QUrl>{page});
    navigation->loadSucceeded();
    page = QUrl();
    navigation->processEnded();
    settle();
    EXPECT_EQ(loads, (std::vector<QUrl>{navUrl("https://dev.movra.app/records"), navUrl("https://dev.movra.app/")}));

    // Gone before the reload ran: nothing runs.
    navigation->loadSucceeded();
    navigation->processEnded();
    navigation.reset();
    owner.reset();
    settle();
    EXPECT_EQ(loads.size(), 2U);
}

} // namespace

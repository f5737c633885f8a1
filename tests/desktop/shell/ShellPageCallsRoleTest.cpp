#include "ShellRolesApp.h"
#include "desktop/shell/views/ShellPageCalls.h"

#include "ShellConfigurationFor.h"
#include "support/QtWaitUntil.h"

#include <QElapsedTimer>
#include <QObject>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace {

using State = ReceiverWebAuthentication::State;
using Failure = ShellPageCalls::BootstrapRequestFailure;

QUrl pageAt(const char* text) { return QUrl(QString::fromLatin1(text)); }

const char* const account = R"({"status":200,"account":{"id":"acct-1","label":"person@example.com"}})";

// The calls of one shell over a page whose address the test sets; the
// scripts it runs are kept, and the test answers them as the page would.
class ShellPageCallsRole : public ::testing::Test {
protected:
    ShellPageCallsRole() { rolesApp(); }

    // The call the last script runs, as the page's answer names it.
    QString lastCall() const
    {
        if (scripts.empty()) return {};
        static const QRegularExpression id(QStringLiteral(R"re(const id = "([^"]+)";)re"));
        return id.match(scripts.back()).captured(1);
    }
    std::optional<ShellAccountCheck> check()
    {
        std::optional<ShellAccountCheck> result;
        calls->accountCheck([&result](ShellAccountCheck value) { result = std::move(value); });
        return result;
    }

    ShellConfiguration config = shellConfigurationFor("https://dev.movra.app/");
    NavigationPolicy policy{config.home()};
    QUrl page = pageAt("https://dev.movra.app/records");
    std::vector<QString> scripts;
    std::vector<State> reported;
    std::function<void(const ReceiverWebAuthentication&)> changed = [this](const ReceiverWebAuthentication& value) {
        reported.push_back(value.state);
    };
    QObject owner;
    ShellPageCalls::Context context()
    {
        return {
            .owner = owner,
            .config = config,
            .policy = policy,
            .address = [this] { return page; },
            .runScript = [this](const QString& script) { scripts.push_back(script); },
            .webAuthenticationDidChange = changed,
        };
    }
    std::unique_ptr<ShellPageCalls> calls = std::make_unique<ShellPageCalls>(context());
};

TEST_F(ShellPageCallsRole, TheAccountCheckReadsTheAnswerAgainstThePageItArrivesOn)
{
    struct Case {
        const char* name;
        const char* pageAtAnswer;
        bool ok;
        const char* answer;
        ShellAccountCheck expected;
        State state;
    };
    const Case cases[] = {
        {"an account on a home page", "https://dev.movra.app/records", true, account,
         {ShellAccount{"acct-1", "person@example.com"}}, State::authenticated},
        {"an account, the page now the sign-in page", "https://dev.movra.app/login", true, account,
         {ShellAccountCheck::SignedOut{}}, State::authenticated},
        {"an account, the page now another origin", "https://other.test/", true, account,
         {ShellAccountCheck::Unknown{}}, State::authenticated},
        {"401", "https://dev.movra.app/records", true, R"({"status":401})", {ShellAccountCheck::SignedOut{}},
         State::signedOut},
        {"a 500 on the sign-in page", "https://dev.movra.app/auth/start", true, R"({"status":500})",
         {ShellAccountCheck::SignedOut{}}, State::unavailable},
        {"500", "https://dev.movra.app/records", true, R"({"status":500})", {ShellAccountCheck::Unknown{}},
         State::unavailable},
        {"an account of broken fields", "https://dev.movra.app/records", true,
         R"({"status":200,"account":{"id":"","label":"x"}})", {ShellAccountCheck::Unknown{}}, State::unavailable},
        {"not json", "https://dev.movra.app/records", true, "{", {ShellAccountCheck::Unknown{}}, State::unavailable},
        {"the script failed", "https://dev.movra.app/records", false, "timeout", {ShellAccountCheck::Unknown{}},
         State::unavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        page = pageAt("https://dev.movra.app/records");
        reported.clear();
        std::optional<ShellAccountCheck> result;
        calls->accountCheck([&result](ShellAccountCheck value) { result = std::move(value); });
        EXPECT_FALSE(result);
        EXPECT_EQ(reported, std::vector<State>{State::checking});
        page = pageAt(c.pageAtAnswer);
        calls->answered(lastCall(), c.ok, QString::fromLatin1(c.answer));
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, c.expected);
        EXPECT_EQ(calls->webAuthentication().state, c.state);
        EXPECT_EQ(reported, (std::vector<State>{State::checking, c.state}));
    }
}

TEST_F(ShellPageCallsRole, OnlyAHomePageIsAskedAndAnOvertakenCheckKnowsNothing)
{
    for (const char* other : {"https://other.test/", "http://dev.movra.app/", "https://dev.movra.app:8443/", ""}) {
        SCOPED_TRACE(other);
        page = pageAt(other);
        scripts.clear();
        reported.clear();
        EXPECT_EQ(check(), ShellAccountCheck{ShellAccountCheck::Unknown{}});
        EXPECT_TRUE(scripts.empty());
        EXPECT_EQ(reported, (std::vector<State>{State::checking, State::unavailable}));
    }

    page = pageAt("https://dev.movra.app/records");
    // The page changed while the check ran: its answer says nothing of the new page.
    std::optional<ShellAccountCheck> first;
    calls->accountCheck([&](ShellAccountCheck value) { first = std::move(value); });
    const QString firstCall = lastCall();
    calls->invalidateWebAuthentication();
    calls->answered(firstCall, true, QString::fromLatin1(account));
    EXPECT_EQ(first, ShellAccountCheck{ShellAccountCheck::Unknown{}});
    EXPECT_EQ(calls->webAuthentication().state, State::checking);

    // A later check overtakes an earlier one, whichever answers first.
    std::optional<ShellAccountCheck> earlier;
    std::optional<ShellAccountCheck> later;
    calls->accountCheck([&](ShellAccountCheck value) { earlier = std::move(value); });
    const QString earlierCall = lastCall();
    calls->accountCheck([&](ShellAccountCheck value) { later = std::move(value); });
    const QString laterCall = lastCall();
    ASSERT_NE(earlierCall, laterCall);
    calls->answered(laterCall, true, QString::fromLatin1(account));
    calls->answered(earlierCall, true, QString::fromLatin1(R"({"status":401})"));
    EXPECT_EQ(later, (ShellAccountCheck{ShellAccount{"acct-1", "person@example.com"}}));
    EXPECT_EQ(earlier, ShellAccountCheck{ShellAccountCheck::Unknown{}});
    EXPECT_EQ(calls->webAuthentication().state, State::authenticated);

    // A call is answered once; an answer to no call is dropped.
    int answers = 0;
    calls->accountCheck([&](ShellAccountCheck) { ++answers; });
    calls->answered(lastCall(), true, QString::fromLatin1(account));
    calls->answered(lastCall(), true, QString::fromLatin1(account));
    calls->answered(QStringLiteral("c999"), true, QString::fromLatin1(account));
    EXPECT_EQ(answers, 1);
}

TEST_F(ShellPageCallsRole, AnInPageCallRunsOnlyForItsThreePathsFromAHomePageOtherThanSignIn)
{
    struct Case {
        const char* path;
        const char* method;
        const char* page;
        const char* payload;
        bool runs;
    };
    const std::string tooDeep = std::string(70, '[') + std::string(70, ']');
    const Case cases[] = {
        {"/api/desktop-receiver/policy", "GET", "https://dev.movra.app/records", "{}", true},
        {"/api/desktop-receiver/policy", "PUT", "https://dev.movra.app/records", R"({"a":[1]})", true},
        {"/api/desktop-receiver/session", "POST", "https://dev.movra.app/", "{}", true},
        {"/api/desktop-receiver/session/challenge", "POST", "https://dev.movra.app/", "{}", true},
        {"/api/desktop-receiver/policy", "POST", "https://dev.movra.app/", "{}", false},
        {"/api/desktop-receiver/policy", "get", "https://dev.movra.app/", "{}", false},
        {"/api/desktop-receiver/session", "GET", "https://dev.movra.app/", "{}", false},
        {"/api/desktop-receiver/policy/", "GET", "https://dev.movra.app/", "{}", false},
        {"/api/desktop-receiver/policy?x=1", "GET", "https://dev.movra.app/", "{}", false},
        {"/API/desktop-receiver/policy", "GET", "https://dev.movra.app/", "{}", false},
        {"/api/desktop-receiver/../policy", "GET", "https://dev.movra.app/", "{}", false},
        {"/api/desktop-receiver/policy", "GET", "https://dev.movra.app/login", "{}", false},
        {"/api/desktop-receiver/policy", "GET", "https://dev.movra.app/login/mfa", "{}", false},
        {"/api/desktop-receiver/policy", "GET", "https://dev.movra.app/auth/start", "{}", false},
        {"/api/desktop-receiver/policy", "GET", "https://dev.movra.app/legacy-link/x", "{}", false},
        {"/api/desktop-receiver/policy", "GET", "https://other.test/", "{}", false},
        {"/api/desktop-receiver/policy", "GET", "https://dev.movra.app:8443/", "{}", false},
        {"/api/desktop-receiver/policy", "GET", "", "{}", false},
        {"/api/desktop-receiver/policy", "PUT", "https://dev.movra.app/", "{", false},
        {"/api/desktop-receiver/policy", "PUT", "https://dev.movra.app/", "", false},
        {"/api/desktop-receiver/policy", "PUT", "https://dev.movra.app/", tooDeep.c_str(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " on " + c.page + " with " + c.payload);
        page = pageAt(c.page);
        scripts.clear();
        std::optional<ShellPageCalls::BootstrapResult> result;
        calls->bootstrapRequest(c.path, c.method, c.payload, "42",
                                [&](ShellPageCalls::BootstrapResult value) { result = std::move(value); });
        EXPECT_EQ(scripts.size(), c.runs ? 1U : 0U);
        if (c.runs) {
            EXPECT_FALSE(result) << "answered before the page did";
        } else {
            ASSERT_TRUE(result);
            EXPECT_EQ(*result, std::unexpected(ShellPageCalls::BootstrapError{Failure::unavailable, 0, {}}));
        }
    }
}

TEST_F(ShellPageCallsRole, AnInPageCallsAnswerIsItsBodyOnlyFor2xxTextFromTheHomeOrigin)
{
    using Result = ShellPageCalls::BootstrapResult;
    using Error = ShellPageCalls::BootstrapError;
    const QString tooLarge = QStringLiteral(R"({"status":200,"text":")")
                             + QString(static_cast<qsizetype>(ShellPageMessages::maxMessageBytes), QLatin1Char('a'))
                             + QStringLiteral(R"("})");
    struct Case {
        const char* name;
        bool ok;
        QString answer;
        const char* pageAtAnswer;
        Result expected;
    };
    const Case cases[] = {
        {"200", true, QStringLiteral(R"({"status":200,"text":"{}"})"), "https://dev.movra.app/records",
         Result(std::string("{}"))},
        {"204", true, QStringLiteral(R"({"status":204,"text":""})"), "https://dev.movra.app/records",
         Result(std::string())},
        {"404", true, QStringLiteral(R"({"status":404,"text":"gone"})"), "https://dev.movra.app/records",
         std::unexpected(Error{Failure::http, 404, {}})},
        {"a redirect", true, QStringLiteral(R"({"status":302,"text":""})"), "https://dev.movra.app/records",
         std::unexpected(Error{Failure::http, 302, {}})},
        {"no text", true, QStringLiteral(R"({"status":200,"text":null})"), "https://dev.movra.app/records",
         std::unexpected(Error{Failure::unavailable, 0, {}})},
        {"not json", true, QStringLiteral("{"), "https://dev.movra.app/records",
         std::unexpected(Error{Failure::unavailable, 0, {}})},
        {"the script's error", false, QStringLiteral("Failed to fetch"), "https://dev.movra.app/records",
         std::unexpected(Error{Failure::script, 0, "Failed to fetch"})},
        {"past the app's bound", true, tooLarge, "https://dev.movra.app/records",
         std::unexpected(Error{Failure::script, 0, "response_too_large"})},
        {"arriving on another origin", true, QStringLiteral(R"({"status":200,"text":"{}"})"), "https://other.test/",
         std::unexpected(Error{Failure::unavailable, 0, {}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        page = pageAt("https://dev.movra.app/records");
        std::optional<Result> result;
        calls->bootstrapRequest("/api/desktop-receiver/policy", "GET", "{}", "42",
                                [&](Result value) { result = std::move(value); });
        page = pageAt(c.pageAtAnswer);
        calls->answered(lastCall(), c.ok, c.answer);
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, c.expected);
    }
}

// A page that never answers: each call ends at its own deadline, unanswered,
// and the account check with it, so nothing waits on it for ever.
TEST_F(ShellPageCallsRole, ACallThePageNeverAnswersEndsAtItsDeadline)
{
    using namespace std::chrono_literals;
    calls = std::make_unique<ShellPageCalls>(context(), ShellCallDeadlines{.accountCheck = 200ms, .call = 300ms});
    QElapsedTimer elapsed;
    elapsed.start();
    std::optional<ShellAccountCheck> checked;
    int checks = 0;
    calls->accountCheck([&](ShellAccountCheck value) {
        ++checks;
        checked = std::move(value);
    });
    const QString checkCall = lastCall();
    std::optional<ShellPageCalls::BootstrapResult> fetched;
    calls->bootstrapRequest("/api/desktop-receiver/policy", "GET", "{}", "42",
                            [&](ShellPageCalls::BootstrapResult value) { fetched = std::move(value); });
    ASSERT_EQ(scripts.size(), 2U);

    ASSERT_TRUE(TestSupport::waitUntilPumping([&] { return checked.has_value(); }, 30s)) << "the check never ended";
    // A coarse timer may fire up to 5 % early.
    EXPECT_GE(elapsed.elapsed(), 180);
    EXPECT_EQ(*checked, ShellAccountCheck{ShellAccountCheck::Unknown{}});
    EXPECT_EQ(reported, (std::vector<State>{State::checking, State::unavailable}));
    EXPECT_EQ(calls->webAuthentication().state, State::unavailable);

    ASSERT_TRUE(TestSupport::waitUntilPumping([&] { return fetched.has_value(); }, 30s)) << "the call never ended";
    EXPECT_GE(elapsed.elapsed(), 270);
    EXPECT_EQ(*fetched, (std::unexpected(ShellPageCalls::BootstrapError{Failure::script, 0, "timeout"})));

    // The page's answer after the deadline finds no call.
    calls->answered(checkCall, true, QString::fromLatin1(account));
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(calls->webAuthentication().state, State::unavailable);
}

TEST_F(ShellPageCallsRole, CallsStillRunningEndWithTheirShellUnanswered)
{
    int answers = 0;
    calls->accountCheck([&](ShellAccountCheck) { ++answers; });
    calls->bootstrapRequest("/api/desktop-receiver/policy", "GET", "{}", "42",
                            [&](ShellPageCalls::BootstrapResult) { ++answers; });
    ASSERT_EQ(scripts.size(), 2U);
    calls.reset();
    EXPECT_EQ(answers, 0);
}

} // namespace

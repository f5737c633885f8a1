/*
 * Feeds hand-written inputs to the shell's plain decision code, with no window, browser or event
 * loop, and checks both edges of the rules. Page message text goes through read, which caps its
 * size and parses it, and the parsed value then goes to the check for its kind of message; account
 * and call answers are given as raw text. The other tests cover launch arguments, URLs, the reload
 * key, the hand-over line and header hit points. Most tests walk a table, and a trace names the
 * failing row. The throttle is the one object whose calls depend on those before, so its times
 * must stay in order.
 */
#include "desktop/shell/HeaderHitTest.h"
#include "desktop/shell/ShellLaunch.h"
#include "desktop/shell/ShellPageMessages.h"
#include "desktop/shell/ShellReloadShortcut.h"
#include "desktop/shell/ShellRoutes.h"

#include <gtest/gtest.h>

namespace {

using namespace ShellPageMessages;

// Header, rects and extra are pasted in as raw JSON, so a test can put in a wrong type or a
// missing element. The extra text must bring its own leading comma, as it lands right after the
// rects.
std::string geometryText(const std::string& rects, const std::string& header = "56", const std::string& extra = "")
{
    return R"({"width":1120,"height":820,"headerHeight":)" + header + R"(,"blocked":false,"rects":)" + rects + extra
           + "}";
}

TEST(ChromeGeometry, RefusesEveryBrokenRuleAsAWhole)
{
    // 1025 rectangles, one more than the 1024 accepted from the next list. Both lists hold the
    // same valid rectangle, so the count alone decides.
    std::string many = "[";
    for (int i = 0; i < 1025; ++i) many += std::string(i ? "," : "") + "[0,0,1,1]";
    many += "]";
    std::string most = "[";
    for (int i = 0; i < 1024; ++i) most += std::string(i ? "," : "") + "[0,0,1,1]";
    most += "]";
    struct Case {
        std::string text;
        bool accepted;
    };
    // Header heights from 28 to 160 pass, and 27 and 161 fail. A coordinate of -999999 passes
    // where 1000000 fails, and a width of 0 or a height of 100000 is refused. A missing or an
    // additional key is refused as well, and blocked must be a real boolean, not 0.
    const Case cases[] = {
        {geometryText("[[10,4,80,20]]"), true},
        {geometryText("[]", "28"), true},
        {geometryText("[]", "160"), true},
        {geometryText("[]", "27"), false},
        {geometryText("[]", "161"), false},
        {geometryText(most), true},
        {geometryText(many), false},
        {geometryText("[[0,0,-1,1]]"), false},
        {geometryText("[[0,0,1]]"), false},
        {geometryText("[[0,0,1,\"1\"]]"), false},
        {geometryText("[[1000000,0,1,1]]"), false},
        {geometryText("[[-999999,0,1,1]]"), true},
        {geometryText("[]", "56", R"(,"extra":1)"), false},
        {R"({"width":0,"height":820,"headerHeight":56,"blocked":false,"rects":[]})", false},
        {R"({"width":1120,"height":100000,"headerHeight":56,"blocked":false,"rects":[]})", false},
        {R"({"width":1120,"height":820,"headerHeight":56,"blocked":0,"rects":[]})", false},
        {R"({"width":1120,"height":820,"headerHeight":56,"rects":[]})", false},
        {"[1,2]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 120));
        // The text must parse in every row, even the array, so that a refusal is known to come
        // from chromeGeometry and not from read.
        const auto parsed = read(c.text);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(chromeGeometry(*parsed).has_value(), c.accepted);
    }
}

TEST(PageMessages, SizeCapComesBeforeParsing)
{
    // The two quotes count towards the cap: this text is maxMessageBytes + 2 long and refused, the
    // next is exactly maxMessageBytes and read. Both are valid JSON, so only the size can tell
    // them apart.
    EXPECT_FALSE(read("\"" + std::string(maxMessageBytes, 'a') + "\""));
    EXPECT_TRUE(read("\"" + std::string(maxMessageBytes - 2, 'a') + "\""));
}

TEST(PageMessages, ConnectionHelpNeedsEveryConditionAndTheExactBody)
{
    const auto good = *read(R"({"action":"open-help"})");
    EXPECT_TRUE(acceptsConnectionHelp(good, true, true, false, true, true, true));
    // Turns one condition at a time away from the accepted set. The third one has to be false, so
    // flip 2 makes all six true and must still be refused.
    for (int flip = 0; flip < 6; ++flip) {
        bool f[6] = {true, true, false, true, true, true};
        f[flip] = !f[flip];
        SCOPED_TRACE(flip);
        EXPECT_FALSE(acceptsConnectionHelp(good, f[0], f[1], f[2], f[3], f[4], f[5]));
    }
    // The conditions stay at their accepted values here, which leaves the body as the only ground
    // for refusal.
    for (const char* body : {R"({"action":"open-help","x":1})", R"({"action":"close"})", R"("open-help")", "{}"}) {
        SCOPED_TRACE(body);
        EXPECT_FALSE(acceptsConnectionHelp(*read(body), true, true, false, true, true, true));
    }
}

TEST(PageMessages, CaptureReportIsExactlyOneBooleanAndADocumentStartIsItsOwnText)
{
    // The result is an optional, so a report of false is a value of its own and does not equal the
    // empty result that a malformed body gives.
    EXPECT_EQ(captureState(*read(R"({"audio":true})")), true);
    EXPECT_EQ(captureState(*read(R"({"audio":false})")), false);
    // The number 1 and the text "true" are not converted to a boolean, and a second key spoils an
    // otherwise good report.
    for (const char* body : {R"({"audio":1})", R"({"audio":"true"})", R"({"audio":true,"video":true})", "{}",
                             R"([true])", "true"}) {
        SCOPED_TRACE(body);
        EXPECT_FALSE(captureState(*read(body)).has_value());
    }
    EXPECT_TRUE(isDocumentStart(*read(R"("start")")));
    EXPECT_FALSE(isDocumentStart(*read(R"({"audio":false})")));
}

TEST(PageMessages, SourceReportIsOneAddressWithinItsBound)
{
    struct Case {
        std::string body;
        std::optional<std::string> address;
    };
    // The part before the padding is 22 bytes long, so the whole address is exactly
    // maxSourceBytes; the table adds one more letter to go over.
    const std::string atLimit = "https://dev.movra.app/" + std::string(maxSourceBytes - 22, 'a');
    const Case cases[] = {
        {R"("movra-desktop-receiver://open")", "movra-desktop-receiver://open"},
        {"\"" + atLimit + "\"", atLimit},
        {"\"" + atLimit + "a\"", std::nullopt},
        {R"("")", std::nullopt},
        {R"("https://dev.movra.app/\n")", std::nullopt},
        {R"("https://dev.movra.app/\u200e")", std::nullopt},
        {R"(["https://dev.movra.app/"])", std::nullopt},
        {R"({"url":"https://dev.movra.app/"})", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 60));
        const auto body = read(c.body);
        // JSON null has to count as a message that was read. It is refused later, by
        // sourceAddress, for not being a string.
        ASSERT_TRUE(body.has_value());
        EXPECT_EQ(sourceAddress(*body), c.address);
    }
}

TEST(PageMessages, AccountAnswerKeepsOnlyAccountsWithinTheirBounds)
{
    struct Case {
        std::string text;
        std::optional<int> status;
        bool account;
    };
    // Status and account are judged apart: an account that breaks a bound is dropped while its
    // status of 200 stays. An id needs 1 to 128 characters here, a label may be empty, and 513
    // characters are too many for it. A fractional or null status counts as none.
    const Case cases[] = {
        {R"({"status":200,"account":{"id":"acct-1","label":"person@example.com"}})", 200, true},
        {R"({"status":200,"account":{"id":")" + std::string(128, 'a') + R"(","label":""}})", 200, true},
        {R"({"status":200,"account":{"id":")" + std::string(129, 'a') + R"(","label":""}})", 200, false},
        {R"({"status":200,"account":{"id":"a","label":")" + std::string(513, 'b') + R"("}})", 200, false},
        {R"({"status":200,"account":{"id":"a\nb","label":""}})", 200, false},
        {R"({"status":200,"account":{"id":"a","label":"x\u200by"}})", 200, false},
        {R"({"status":200,"account":{"id":"","label":""}})", 200, false},
        {R"({"status":200,"account":{"id":1,"label":""}})", 200, false},
        {R"({"status":200,"account":null})", 200, false},
        {R"({"status":401})", 401, false},
        {R"({"status":null})", std::nullopt, false},
        {R"({"status":200.5})", std::nullopt, false},
        {R"(not json)", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        // Text that is not JSON still gives an answer, with neither status nor account, so there
        // is no failure to test for first.
        const auto answer = accountAnswer(c.text);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.account.has_value(), c.account);
    }
}

TEST(PageMessages, CallAnswerBoundsTheBodyInUtf8Bytes)
{
    const auto ascii = callAnswer(R"({"status":200,"text":")" + std::string(32768, 'a') + R"("})");
    ASSERT_TRUE(ascii);
    EXPECT_EQ(ascii->text->size(), 32768U);
    std::string korean;
    // Each syllable takes three bytes in UTF-8, so 20000 of them make 60000 bytes. Counted as
    // characters they would fit under the 32768 accepted above.
    for (int i = 0; i < 20000; ++i) korean += "가";
    const auto wide = callAnswer(R"({"status":200,"text":")" + korean + R"("})");
    ASSERT_TRUE(wide);
    // A body that is too long loses only its text; the answer itself remains. A status of the
    // wrong type or a missing text, as below, refuses the whole answer.
    EXPECT_FALSE(wide->text);
    EXPECT_FALSE(callAnswer(R"({"status":"200","text":""})"));
    EXPECT_FALSE(callAnswer(R"({"status":200})"));
}

TEST(MessageThrottle, DropsRepeatsWithinAQuarterSecondWithoutMovingTheWindow)
{
    ShellMessageThrottle throttle;
    EXPECT_TRUE(throttle.admit(1000));
    // Exactly 250 ms after the admitted message is still a repeat; 251 ms is not.
    EXPECT_FALSE(throttle.admit(1250));
    EXPECT_TRUE(throttle.admit(1251));
    EXPECT_FALSE(throttle.admit(1400));
    // 1501 is 250 ms after 1251, the last admitted time. Had the refused 1400 or 1501 restarted
    // the window, 1502 would be refused too.
    EXPECT_FALSE(throttle.admit(1501));
    EXPECT_TRUE(throttle.admit(1502));
}

TEST(ReloadShortcut, MatchesCtrlRByKeyNotByLayout)
{
    using ShellReloadShortcut::matches;
    const ShellReloadShortcut::Modifiers ctrl{true, false, false, false};
    EXPECT_TRUE(matches("r", true, ctrl));
    EXPECT_TRUE(matches("R", true, ctrl));
    // Holding Ctrl keeps the low five bits of the letter: R is 0x52, which leaves 0x12.
    EXPECT_TRUE(matches("\x12", true, ctrl));       // Ctrl-R typed as a control character
    // The key argument is true here as well, so a control character of another letter overrules
    // the key's position. The position decides for the Korean letter below.
    EXPECT_FALSE(matches("\x10", true, ctrl));      // Ctrl-P's control character
    EXPECT_TRUE(matches("ㄱ", true, ctrl));          // Korean layout, R key
    EXPECT_FALSE(matches("ㄱ", false, ctrl));        // a Korean letter on another key
    EXPECT_FALSE(matches("r", true, {true, true, false, false}));
    EXPECT_FALSE(matches("r", true, {true, false, true, false}));
    EXPECT_FALSE(matches("r", true, {}));
    EXPECT_FALSE(matches("", true, ctrl));
    EXPECT_TRUE(ShellReloadShortcut::shouldReload(true, true, false));
    EXPECT_FALSE(ShellReloadShortcut::shouldReload(true, true, true));
    EXPECT_FALSE(ShellReloadShortcut::shouldReload(true, false, false));
}

TEST(ShellRoutes, FirstFittingRouteOverAllUrlsWins)
{
    using ShellRoutes::Route;
    const std::optional<std::string> scheme = "movra-dev";
    struct Case {
        std::vector<std::string> urls;
        bool shell;
        std::optional<Route> route;
    };
    // The pages have an order of their own, and each is looked for in all the URLs before the
    // next: onboarding wins over update although it is second in its list. Settings may carry a
    // port and receiver a path and query, while startup-settings with a port is refused. With the
    // shell flag false, integrations is passed over and a later URL can still win. Host names are
    // compared with their case.
    const Case cases[] = {
        {{"movra-dev://settings:8080"}, true, Route::settings},
        {{"movra-dev://startup-settings:8080"}, true, std::nullopt},
        {{"movra-dev://startup-settings"}, true, Route::startupSettings},
        {{"movra-dev://receiver/path?x=1"}, true, Route::receiver},
        {{"movra-dev://update", "movra-dev://onboarding"}, true, Route::onboarding},
        {{"movra-dev://integrations"}, false, std::nullopt},
        {{"movra-dev://integrations", "movra-dev://update"}, false, Route::update},
        {{"movra-dev://integrations"}, true, Route::integrations},
        {{"movra-prod://settings"}, true, std::nullopt},
        {{"movra-dev://settings/"}, true, std::nullopt},
        {{"movra-dev://settings?x"}, true, std::nullopt},
        {{"movra-dev://settings#x"}, true, std::nullopt},
        {{"movra-dev://u@settings"}, true, std::nullopt},
        {{"movra-dev://Settings"}, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.urls.front());
        EXPECT_EQ(ShellRoutes::route(c.urls, scheme, c.shell), c.route);
    }
    EXPECT_EQ(ShellRoutes::route({"movra-dev://settings"}, std::nullopt, true), std::nullopt);
}

// Each URL that fits no page is dropped with a reason the log can show.
TEST(ShellRoutes, EveryUnroutedUrlHasItsReason)
{
    const std::optional<std::string> scheme = "movra-dev";
    struct Case {
        std::string url;
        bool shell;
        std::optional<std::string> reason; // none: it fits a page
    };
    // The order of this list is part of the expected text, so adding or moving a page changes
    // these reasons.
    const std::string pages = "(the pages: startup-settings, onboarding, integrations, settings, update, receiver)";
    // The reason lists just what that page refuses: settings leaves out the port because it takes
    // one, update names it. With the shell flag false, integrations counts as unknown and is
    // missing from the list of pages too.
    const Case cases[] = {
        {"movra-dev://settings", true, std::nullopt},
        {"movra-dev://receiver/path?x=1", true, std::nullopt},
        {"movra-dev://Settings", true, "no page \"Settings\" " + pages},
        {"movra-dev://nosuchpage", true, "no page \"nosuchpage\" " + pages},
        {"movra-dev://integrations", false,
         "no page \"integrations\" (the pages: startup-settings, onboarding, settings, update, receiver)"},
        {"movra-dev://settings/", true, "the page \"settings\" takes no path, query, fragment or user"},
        {"movra-dev://update:1", true, "the page \"update\" takes no port, path, query, fragment or user"},
        {"movra-prod://settings", true, "not of the app's scheme movra-dev://"},
        {"movra-dev:// settings", true, "not a URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(ShellRoutes::refusal(c.url, scheme, c.shell), c.reason);
    }
    // Without a scheme of its own the app gives this reason even for an address that would
    // otherwise fit a page.
    EXPECT_EQ(ShellRoutes::refusal("movra-dev://settings", std::nullopt, true),
              "this app routes no page of its own scheme (no receiver)");
}

TEST(ShellLaunch, ALoginLaunchAndARelaunchNobodyAskedForRunInTheBackground)
{
    struct Case {
        std::vector<std::string> arguments;
        bool atLogin, relaunch, foreground, background;
    };
    // The foreground flag is recorded only together with the relaunch flag, in either order; alone
    // or beside a login launch it reads as false. The background result is true for a login
    // launch, or for a relaunch without that flag.
    const std::vector<Case> cases{
        {{"--movra-login-launch"}, true, false, false, true},
        {{"--movra-update-relaunch", "movra-dev://settings"}, false, true, false, true},
        // After the person's own install the new build comes back with its window.
        {{"--movra-update-relaunch", "--movra-update-foreground"}, false, true, true, false},
        {{"--movra-update-foreground", "--movra-update-relaunch"}, false, true, true, false},
        // Only a relaunch is brought forward by it.
        {{"--movra-update-foreground"}, false, false, false, false},
        {{"--movra-login-launch", "--movra-update-foreground"}, true, false, false, true},
        {{"-platform", "offscreen"}, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const auto launch = ShellLaunch::fromArguments(c.arguments);
        EXPECT_EQ(launch.atLogin, c.atLogin);
        EXPECT_EQ(launch.updateRelaunch, c.relaunch);
        EXPECT_EQ(launch.updateForeground, c.foreground);
        EXPECT_EQ(launch.background(), c.background);
    }
    // The flag is consumed and only the URL is kept for routing.
    EXPECT_EQ(ShellLaunch::fromArguments({"--movra-update-relaunch", "movra-dev://settings"}).urls,
              std::vector<std::string>{"movra-dev://settings"});
}

TEST(ShellHandOver, RoundTripsAndRefusesAnythingElse)
{
    const ShellHandOver::Message message{{"movra-dev://settings", "movra-dev://update"}};
    auto line = ShellHandOver::encode(message);
    ASSERT_EQ(line.back(), '\n');
    // Encoding ends the message with a line break, while decoding expects the line without it.
    line.pop_back();
    EXPECT_EQ(ShellHandOver::decode(line), message);
    // An empty list is a valid message, equal to a default one, and not a refusal.
    EXPECT_EQ(ShellHandOver::decode(R"({"urls":[]})"), ShellHandOver::Message{});
    for (const char* bad : {R"({"urls":[1]})", R"({"urls":[""]})", R"({"urls":["a\nb"]})", R"({"urls":[],"x":1})",
                            R"([])", R"({"urls":"a"})"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ShellHandOver::decode(bad));
    }
    std::string many = R"({"urls":[)";
    // 33 entries are too many, and one too many refuses the whole message instead of shortening
    // the list.
    for (int i = 0; i < 33; ++i) many += std::string(i ? "," : "") + "\"a:b\"";
    EXPECT_FALSE(ShellHandOver::decode(many + "]}"));
}

TEST(HeaderHitTest, DragsOnlyOnEmptyFreshHeaderSpace)
{
    // The link covers x from 100 to 180 and y from 10 to 40, and the window button below covers 8
    // to 28 both ways.
    ShellPageMessages::ChromeGeometry geometry{1120, 820, 64, false, {{100, 10, 80, 30}}};
    HeaderHitTest::Input input{{500, 40}, 1120, 820, &geometry, false, true, {{8, 8, 20, 20}}};
    EXPECT_TRUE(HeaderHitTest::drags(input));
    struct Case {
        const char* name;
        HeaderHitTest::Point point;
        bool drags;
    };
    // Half a point left of the link still belongs to it, one and a half points do not. A header 64
    // high ends before y 64. The button keeps its hold at x 29, one point past its edge, and has
    // lost it at 31.
    const Case cases[] = {
        {"on a link", {120, 20}, false},
        {"one point beside a link", {99.5, 20}, false},
        {"just outside the slack", {98.5, 20}, true},
        {"below the header", {500, 64}, false},
        {"on a window button", {29, 10}, false},
        {"beside a window button", {31, 10}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto moved = input;
        moved.point = c.point;
        EXPECT_EQ(HeaderHitTest::drags(moved), c.drags);
    }
    // The input holds only a pointer to the geometry, so copies of the input share it; the blocked
    // variant needs its own geometry and a new pointer.
    auto blocked = geometry;
    blocked.blocked = true;
    auto withBlocked = input;
    withBlocked.geometry = &blocked;
    EXPECT_FALSE(HeaderHitTest::drags(withBlocked));
    auto resized = input;
    resized.viewWidth = 1000; // resized since the last message: only the top 28 points drag
    EXPECT_FALSE(HeaderHitTest::drags(resized));
    resized.point.y = 27;
    EXPECT_TRUE(HeaderHitTest::drags(resized));
    auto full = input;
    full.fullscreen = true;
    EXPECT_FALSE(HeaderHitTest::drags(full));
    // With neither geometry nor an address for the page, y 40 drags, which is deeper than the 28
    // points left after a resize.
    auto empty = input;
    empty.geometry = nullptr;
    empty.pageHasUrl = false;
    EXPECT_TRUE(HeaderHitTest::drags(empty));
}

} // namespace

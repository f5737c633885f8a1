/*
 * Drives the wizard's navigation through openings, steps, plugin trouble, account changes and
 * restarts, then checks how a connection attempt is judged. Navigation is a plain value whose
 * fields the tests set directly and compare; outside facts such as Mac readiness or plugin need
 * arrive as arguments. includesPlugin selects the flow that next() and back() walk, and
 * troubleshooting with problemReturn lays a detour over the current step. lastConnection() reads a
 * report from JSON, and verifyOutcome() weighs such a report against the start of the attempt.
 */
#include "receiver/wizard/ReceiverConnectionWizardNavigation.h"

#include <gtest/gtest.h>

using namespace ReceiverConnectionWizard;
using Json = nlohmann::json;

namespace {

// Puts a navigation in the middle of the wizard without walking there and leaves the other flags
// at their defaults. It is presented unless the caller says otherwise, because plugin problems are
// ignored on a closed wizard.
Navigation at(Step step, std::optional<Host> host = std::nullopt, bool presented = true)
{
    Navigation navigation;
    navigation.presented = presented;
    navigation.step = step;
    navigation.host = host;
    return navigation;
}

} // namespace

TEST(WizardNavigation, OpeningOnAnUnreadyMacWaitsAndMovesOnWhenReady)
{
    Navigation navigation;
    navigation.open(false, false);
    EXPECT_TRUE(navigation.presented);
    EXPECT_EQ(navigation.step, Step::mac);
    EXPECT_TRUE(navigation.waitingForMac);

    // The wait set by open() is what lets this later report advance the step; without it readiness
    // would have no effect.
    navigation.observedMacReady(true);
    EXPECT_EQ(navigation.step, Step::ai);
    EXPECT_FALSE(navigation.waitingForMac);
}

TEST(WizardNavigation, MacReadinessIsIgnoredOnAClosedOrNotWaitingWizard)
{
    Navigation closed;
    closed.open(false, false);
    closed.close();
    // The whole value is kept for comparison, so a report reaching a closed wizard may not change
    // a single field.
    const Navigation before = closed;
    closed.observedMacReady(true);
    EXPECT_EQ(closed, before);

    Navigation notReady;
    notReady.open(false, false);
    notReady.observedMacReady(false);
    EXPECT_EQ(notReady.step, Step::mac);
    EXPECT_TRUE(notReady.waitingForMac);
}

TEST(WizardNavigation, ReopeningResumesWhereTheWizardWasClosed)
{
    Navigation navigation = at(Step::chat, Host::claude);
    navigation.close();
    EXPECT_FALSE(navigation.presented);
    // Opening without asking for another chat keeps step and host. A ready Mac does not pull the
    // wizard off chat, while the fresh one below goes straight to ai.
    navigation.open(true, false);
    EXPECT_TRUE(navigation.presented);
    EXPECT_EQ(navigation.step, Step::chat);
    EXPECT_EQ(navigation.host, Host::claude);
    EXPECT_FALSE(navigation.waitingForMac);

    Navigation fresh;
    fresh.open(true, false);
    EXPECT_EQ(fresh.step, Step::ai) << "a fresh wizard skips a ready Mac";
}

TEST(WizardNavigation, AnotherChatKeepsTheHostAndClearsTheAttemptFlags)
{
    struct Case { bool macReady; Step expected; bool waiting; };
    for (const Case c : {Case{true, Step::ai, false}, Case{false, Step::mac, true}}) {
        SCOPED_TRACE(c.macReady);
        Navigation navigation = at(Step::verify, Host::codex);
        navigation.existingMCP = true;
        navigation.includesPlugin = true;
        navigation.troubleshooting = true;
        navigation.problemReturn = Step::chat;
        // The second argument asks for another chat: the step restarts at ai or, on an unready
        // Mac, at mac with the wait switched on. All the attempt flags were set above so that the
        // checks prove clearing and not mere defaults.
        navigation.open(c.macReady, true);
        EXPECT_EQ(navigation.step, c.expected);
        EXPECT_EQ(navigation.host, Host::codex);
        EXPECT_FALSE(navigation.existingMCP);
        EXPECT_FALSE(navigation.includesPlugin);
        EXPECT_FALSE(navigation.troubleshooting);
        EXPECT_EQ(navigation.problemReturn, std::nullopt);
        EXPECT_EQ(navigation.waitingForMac, c.waiting);
    }
}

TEST(WizardNavigation, PreparationStepStaysInTheFlowOnceChosenOnTheAIStep)
{
    Navigation navigation = at(Step::ai, Host::claude);
    navigation.next(true, true);
    EXPECT_EQ(navigation.step, Step::plugin);
    EXPECT_TRUE(navigation.includesPlugin);
    // pluginNeeded is false by now, yet the choice recorded on the ai step holds. Were it
    // recomputed here, back() from mcp would skip plugin and land on ai.
    navigation.next(true, false);
    EXPECT_EQ(navigation.step, Step::mcp);
    EXPECT_TRUE(navigation.includesPlugin);
    navigation.back();
    EXPECT_EQ(navigation.step, Step::plugin);
    navigation.back();
    EXPECT_EQ(navigation.step, Step::ai);
}

TEST(WizardNavigation, NextFollowsTheFlowAndStopsAtItsEnd)
{
    struct Case { Step from; bool allowed; bool pluginNeeded; bool includesPlugin; Step expected; bool includesAfter; };
    // Leaving ai overwrites includesPlugin with pluginNeeded, so the old true in the first row
    // turns false and mcp follows directly. Later steps leave the flag as it was. Nothing moves
    // from verify, the last step, or from plugin when the flag keeps it out of the flow.
    const Case cases[] = {
        {Step::ai, true, false, true, Step::mcp, false},
        {Step::ai, false, true, false, Step::ai, false},  // refused: the flag stays too
        {Step::mac, true, true, false, Step::ai, false},  // pluginNeeded only counts on ai
        {Step::mcp, true, false, false, Step::chat, false},
        {Step::chat, true, false, false, Step::verify, false},
        {Step::verify, true, true, true, Step::verify, true},
        {Step::plugin, true, true, false, Step::plugin, false}, // not in the standard flow
        {Step::plugin, true, false, true, Step::mcp, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(title(c.from)) + (c.allowed ? " allowed" : " refused"));
        Navigation navigation = at(c.from, Host::codex);
        navigation.includesPlugin = c.includesPlugin;
        navigation.waitingForMac = true;
        navigation.next(c.allowed, c.pluginNeeded);
        EXPECT_EQ(navigation.step, c.expected);
        EXPECT_EQ(navigation.includesPlugin, c.includesAfter);
        // A real move ends the wait for the Mac; a refused or impossible one leaves it on.
        EXPECT_EQ(navigation.waitingForMac, c.expected == c.from);
    }
}

TEST(WizardNavigation, BackStepsWithinTheFlow)
{
    struct Case { Step from; bool includesPlugin; Step expected; };
    // back() walks the flow that includesPlugin selects, so mcp leads to plugin or straight to ai.
    // mac has no step before it, and plugin outside the flow has no position to step back from, so
    // both stay.
    const Case cases[] = {
        {Step::mac, false, Step::mac},     {Step::ai, false, Step::mac},
        {Step::mcp, false, Step::ai},      {Step::mcp, true, Step::plugin},
        {Step::verify, false, Step::chat}, {Step::plugin, false, Step::plugin},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(title(c.from));
        Navigation navigation = at(c.from);
        navigation.includesPlugin = c.includesPlugin;
        navigation.back();
        EXPECT_EQ(navigation.step, c.expected);
    }
}

TEST(WizardNavigation, PreparationProblemRemembersTheFirstInterruptedStep)
{
    Navigation navigation = at(Step::chat, Host::claude);
    navigation.observePluginProblem(true, false);
    EXPECT_TRUE(navigation.troubleshooting);
    EXPECT_EQ(navigation.problemReturn, Step::chat);

    // The step is moved by hand while the problem is still open. A second report must not
    // overwrite the recorded chat step, or the resolution would come back to verify.
    navigation.step = Step::verify;
    navigation.observePluginProblem(true, false);
    EXPECT_EQ(navigation.problemReturn, Step::chat);

    Navigation viaBack = navigation;
    navigation.observePluginProblem(false, false);
    EXPECT_TRUE(navigation.troubleshooting) << "no snapshot changes nothing";
    navigation.observePluginProblem(false, true);
    EXPECT_FALSE(navigation.troubleshooting);
    EXPECT_EQ(navigation.step, Step::chat);
    EXPECT_EQ(navigation.problemReturn, std::nullopt);

    // While troubleshooting, back() does not walk the flow: from verify that would give chat, but
    // it goes to ai and forgets the recorded step.
    viaBack.back();
    EXPECT_FALSE(viaBack.troubleshooting);
    EXPECT_EQ(viaBack.step, Step::ai);
    EXPECT_EQ(viaBack.problemReturn, std::nullopt);
}

TEST(WizardNavigation, ResolutionWithoutARecordedStepReturnsToPreparation)
{
    Navigation navigation = at(Step::mcp, Host::claude);
    // Set directly, so problemReturn is still empty. The resolution then falls back to plugin and
    // does not stay on mcp.
    navigation.troubleshooting = true;
    navigation.observePluginProblem(false, true);
    EXPECT_EQ(navigation.step, Step::plugin);
    EXPECT_FALSE(navigation.troubleshooting);
}

TEST(WizardNavigation, ProblemsOutsideThePreparedStepsAreIgnored)
{
    // Each row breaks one condition: a step ahead of the plugin step, no host, or a wizard that is
    // not presented.
    const Navigation cases[] = {
        at(Step::ai, Host::claude), at(Step::mac, Host::claude), at(Step::chat, std::nullopt),
        at(Step::chat, Host::claude, false),
    };
    for (const Navigation& start : cases) {
        SCOPED_TRACE(title(start.step));
        Navigation navigation = start;
        navigation.observePluginProblem(true, false);
        EXPECT_EQ(navigation, start);
    }
}

TEST(WizardNavigation, SelectingAHostLeavesTroubleshootingButKeepsTheStep)
{
    Navigation navigation = at(Step::mcp, Host::claude);
    navigation.observePluginProblem(true, false);
    // Selecting a host drops the problem and its return step but stays on mcp, unlike back(),
    // which leaves troubleshooting by going to ai.
    navigation.select(Host::codex);
    EXPECT_EQ(navigation.host, Host::codex);
    EXPECT_EQ(navigation.step, Step::mcp);
    EXPECT_FALSE(navigation.troubleshooting);
    EXPECT_EQ(navigation.problemReturn, std::nullopt);
}

TEST(WizardNavigation, AccountChangeStartsOverAndWaitsForTheNewMac)
{
    Navigation open = at(Step::verify, Host::codex);
    open.existingMCP = true;
    open.includesPlugin = true;
    open.resetAccount();
    EXPECT_TRUE(open.presented);
    EXPECT_EQ(open.step, Step::mac);
    EXPECT_EQ(open.host, std::nullopt);
    EXPECT_TRUE(open.waitingForMac);
    EXPECT_FALSE(open.existingMCP);
    EXPECT_FALSE(open.includesPlugin);

    // An account change leaves a closed wizard closed and does not start a wait; only the
    // presented one above waits for its Mac.
    Navigation closed = at(Step::chat, Host::claude, false);
    closed.resetAccount();
    EXPECT_FALSE(closed.presented);
    EXPECT_FALSE(closed.waitingForMac);
}

TEST(WizardNavigation, RestartPresentsTheMacStepWithNoHost)
{
    // Starts closed to show that, unlike resetAccount(), restart() also presents the wizard.
    Navigation navigation = at(Step::verify, Host::claude, false);
    navigation.troubleshooting = true;
    navigation.includesPlugin = true;
    navigation.existingMCP = true;
    navigation.restart();
    EXPECT_TRUE(navigation.presented);
    EXPECT_EQ(navigation.step, Step::mac);
    EXPECT_EQ(navigation.host, std::nullopt);
    EXPECT_FALSE(navigation.troubleshooting);
    EXPECT_FALSE(navigation.includesPlugin);
    EXPECT_TRUE(navigation.existingMCP) << "restart leaves the MCP answer to the driver";
}

TEST(WizardNavigation, ShownFlowDecidesByPluginNeedOnlyBeforeTheChoiceIsMade)
{
    Navigation navigation = at(Step::ai);
    // On ai the choice is still open, so the argument decides. On chat includesPlugin decides and
    // the argument is ignored, so a later change in plugin need cannot alter the list being shown.
    EXPECT_EQ(navigation.flow(true), flowSteps(true));
    EXPECT_EQ(navigation.flow(false), flowSteps(false));
    navigation.step = Step::chat;
    EXPECT_EQ(navigation.flow(true), flowSteps(false));
    navigation.includesPlugin = true;
    EXPECT_EQ(navigation.flow(false), flowSteps(true));
}

TEST(WizardNavigation, LastConnectionIsReadStrictly)
{
    auto management = [](Json atMs, Json receiving) {
        // nlohmann/json makes an object from a braced list when every element is a pair starting
        // with a string, hence the doubled braces at each level.
        return Json{{"hosts", {{"claude", {{"lastConnection", {{"atMs", atMs}, {"receiving", receiving}}}}}}}};
    };
    struct Case { const char* name; Json management; std::optional<ConnectionCheck> expected; };
    // The time must be a positive JSON integer no larger than 9007199254740991, which is 2^53 - 1,
    // the bound up to which a double holds integers exactly. So 1 passes while 0 and 2^53 fail.
    // 1700000000000.0 fails on its type, because the library stores it as floating point, and
    // receiving has to be a real boolean.
    const Case cases[] = {
        {"valid", management(1700000000000, false), ConnectionCheck{1700000000000, false}},
        {"largest safe", management(9007199254740991LL, true), ConnectionCheck{9007199254740991LL, true}},
        {"above safe", management(9007199254740992LL, true), std::nullopt},
        {"one", management(1, true), ConnectionCheck{1, true}},
        {"zero", management(0, true), std::nullopt},
        {"negative", management(-5, true), std::nullopt},
        {"fraction", management(1.5, true), std::nullopt},
        {"integral float", management(1700000000000.0, true), std::nullopt},
        {"boolean time", management(true, true), std::nullopt},
        {"numeric receiving", management(1700000000000, 1), std::nullopt},
        {"no hosts", Json::object(), std::nullopt},
        {"hosts not object", Json{{"hosts", Json::array()}}, std::nullopt},
        {"other host only", Json{{"hosts", {{"codex", {{"lastConnection", {{"atMs", 5}, {"receiving", true}}}}}}}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lastConnection(&c.management, Host::claude), c.expected);
    }
    EXPECT_EQ(lastConnection(nullptr, Host::claude), std::nullopt);
}

TEST(WizardNavigation, VerifyOutcomeCountsReportsUpToTwoSecondsBeforeTheAttempt)
{
    const std::int64_t since = 1700000010000;
    struct Case { const char* name; std::optional<ConnectionCheck> check; std::optional<std::int64_t> since; bool rowReady; VerifyOutcome expected; };
    // The cutoff is since - 2000 = 1700000008000, inclusive. A report from then on decides alone,
    // so receiving false gives reconnect even with a ready row. With a report at 1700000007999, no
    // report or no since, the row decides between ready and waiting.
    const Case cases[] = {
        {"2000 before receiving", ConnectionCheck{since - 2000, true}, since, false, VerifyOutcome::connected},
        {"2000 before not receiving", ConnectionCheck{since - 2000, false}, since, true, VerifyOutcome::reconnect},
        {"2001 before row ready", ConnectionCheck{since - 2001, true}, since, true, VerifyOutcome::ready},
        {"2001 before row not ready", ConnectionCheck{since - 2001, true}, since, false, VerifyOutcome::waiting},
        {"after the attempt", ConnectionCheck{since + 60000, true}, since, false, VerifyOutcome::connected},
        {"no since", ConnectionCheck{since, true}, std::nullopt, true, VerifyOutcome::ready},
        {"no since, row not ready", ConnectionCheck{since, true}, std::nullopt, false, VerifyOutcome::waiting},
        {"no check", std::nullopt, since, false, VerifyOutcome::waiting},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verifyOutcome(c.check, c.since, c.rowReady), c.expected);
    }
}

TEST(WizardNavigation, MacHandoffGivesAPreparedMacOncePerOpening)
{
    MacHandoff handoff;
    // Nothing is handed out before open(). After it, an unprepared Mac keeps the handoff active
    // for a later try, the first prepared one uses it up, and close() ends it unused.
    EXPECT_FALSE(handoff.takePrepared(true));
    handoff.open();
    EXPECT_FALSE(handoff.takePrepared(false));
    EXPECT_TRUE(handoff.active);
    EXPECT_TRUE(handoff.takePrepared(true));
    EXPECT_FALSE(handoff.takePrepared(true));
    handoff.open();
    handoff.close();
    EXPECT_FALSE(handoff.takePrepared(true));
}

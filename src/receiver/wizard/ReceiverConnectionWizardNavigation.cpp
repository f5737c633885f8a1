/*
 * Moves the wizard between its steps and judges whether the chosen host's chat is live. Each
 * transition rewrites the shared Navigation fields, and next and back find their neighbour in the
 * list from flowSteps, which depends on the stored plugin decision. open and resetAccount arm
 * waitingForMac, and observedMacReady uses it up to advance without a button press. For
 * verification, lastConnection extracts a report that verifyOutcome then weighs against the start
 * of the attempt.
 */
#include "receiver/wizard/ReceiverConnectionWizardNavigation.h"

#include "common/StrictJson.h"

#include <algorithm>

namespace ReceiverConnectionWizard {

namespace {

// Gives nothing when the flow lacks the step; next and back then stay where they are.
std::optional<std::size_t> position(const std::vector<Step>& flow, Step step)
{
    const auto it = std::find(flow.begin(), flow.end(), step);
    if (it == flow.end())
        return std::nullopt;
    return static_cast<std::size_t>(it - flow.begin());
}

// Forgets what one pass through the wizard ran into: the plugin decision, a
// problem being solved and the (reserved) sharing state.
void forgetPass(Navigation& navigation)
{
    navigation.troubleshooting = false;
    navigation.includesPlugin = false;
    navigation.sharing = false;
    navigation.sharingHost.reset();
    navigation.beforeSharing.reset();
    navigation.problemReturn.reset();
}

} // namespace

// A plain open resumes at the step where the wizard was closed, except that a closed wizard still
// on the Mac step skips to the AI choice once the Mac is ready.
void Navigation::open(bool macReady, bool additional)
{
    if (additional) {
        // The host stays, so another chat of the same AI needs no new choice.
        step = macReady ? Step::ai : Step::mac;
        existingMCP = false;
        forgetPass(*this);
    } else if (!presented && step == Step::mac && macReady) {
        step = Step::ai;
    }
    presented = true;
    // Computed after the step is settled, so it is true only on the Mac step with an unprepared
    // Mac.
    waitingForMac = step == Step::mac && !macReady;
}

void Navigation::select(Host chosen)
{
    host = chosen;
    problemReturn.reset();
    troubleshooting = false;
}

// Leaves waitingForMac off, so a ready Mac does not advance the wizard by itself after a restart;
// existingMCP keeps its value.
void Navigation::restart()
{
    presented = true;
    step = Step::mac;
    host.reset();
    waitingForMac = false;
    forgetPass(*this);
}

void Navigation::next(bool allowed, bool pluginNeeded)
{
    if (!allowed)
        return;
    // The plugin decision is stored only on leaving the AI step. Later calls ignore pluginNeeded,
    // so the flow cannot change under a person already past that point.
    if (step == Step::ai)
        includesPlugin = pluginNeeded;
    const std::vector<Step> steps = flowSteps(includesPlugin);
    const std::optional<std::size_t> at = position(steps, step);
    if (!at || *at + 1 >= steps.size())
        return;
    step = steps[*at + 1];
    waitingForMac = false;
}

void Navigation::back()
{
    if (troubleshooting) {
        // Whatever step the problem interrupted, back leads to the AI choice.
        troubleshooting = false;
        problemReturn.reset();
        step = Step::ai;
        return;
    }
    const std::vector<Step> steps = flowSteps(includesPlugin);
    const std::optional<std::size_t> at = position(steps, step);
    // The index is unsigned, so the first step must be caught before subtracting one.
    if (!at || *at == 0)
        return;
    step = steps[*at - 1];
    waitingForMac = false;
}

void Navigation::observePluginProblem(bool problem, bool resolved)
{
    if (!presented || !host || step == Step::mac || step == Step::ai)
        return;
    if (problem) {
        // Only the first report records the step, so repeated reports do not overwrite the place
        // to return to.
        if (!troubleshooting)
            problemReturn = step;
        troubleshooting = true;
    } else if (resolved && troubleshooting) {
        step = problemReturn.value_or(Step::plugin);
        problemReturn.reset();
        troubleshooting = false;
    }
}

void Navigation::observedMacReady(bool ready)
{
    if (presented && waitingForMac && ready) {
        step = Step::ai;
        waitingForMac = false;
    }
}

// Step and host stay, which lets the next open resume from them.
void Navigation::close()
{
    presented = false;
    waitingForMac = false;
}

void Navigation::resetAccount()
{
    step = Step::mac;
    host.reset();
    existingMCP = false;
    // With the window open, the wizard moves on once the Mac is ready again; when closed, open
    // works this out anew.
    waitingForMac = presented;
    forgetPass(*this);
}

std::vector<Step> Navigation::flow(bool pluginNeeded) const
{
    // Up to the AI step the decision is still open, so the caller's value previews the flow;
    // afterwards the stored one holds.
    const bool decision = (step == Step::mac || step == Step::ai) ? pluginNeeded : includesPlugin;
    return flowSteps(decision);
}

std::optional<ConnectionCheck> lastConnection(const nlohmann::json* management, Host host)
{
    using namespace StrictJson;
    // Lookups are chained without checks in between, so a missing level shows up as a null `last`.
    const Json* hosts = object(member(object(management), "hosts"));
    const Json* entry = object(member(hosts, rawValue(host)));
    const Json* last = object(member(entry, "lastConnection"));
    if (!last)
        return std::nullopt;
    // Only an integer literal counts: 1.7e12 or 1700000000000.0 do not.
    const std::optional<std::int64_t> atMs = exactInteger(member(last, "atMs"), 1, maxSafeInteger);
    const std::optional<bool> receiving = boolean(member(last, "receiving"));
    if (!atMs || !receiving)
        return std::nullopt;
    return ConnectionCheck{*atMs, *receiving};
}

VerifyOutcome verifyOutcome(const std::optional<ConnectionCheck>& lastConnection,
                            std::optional<std::int64_t> sinceMs, bool rowReady)
{
    // A report up to two seconds older than the attempt still belongs to it.
    if (lastConnection && sinceMs && lastConnection->atMs + 2000 >= *sinceMs)
        return lastConnection->receiving ? VerifyOutcome::connected : VerifyOutcome::reconnect;
    return rowReady ? VerifyOutcome::ready : VerifyOutcome::waiting;
}

bool MacHandoff::takePrepared(bool prepared)
{
    // An unprepared Mac leaves the hand-over active, so a later call can still take it.
    if (!active || !prepared)
        return false;
    active = false;
    return true;
}

} // namespace ReceiverConnectionWizard

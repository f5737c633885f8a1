/*
 * Carries out the wizard's actions and the service's preparation events on the state that Port
 * holds. wizardAction hands each action to a function that changes the state, copies a text, opens
 * a page or sends a request; replies and deadlines come back later as callbacks that update the
 * same state. Since the account or host may change meanwhile, the preparation and install
 * callbacks compare what they captured with the present values before using an answer. The
 * callbacks hold Port by reference, so it must outlive the requests it was given. New preparation
 * results are followed by updatePreparationNavigation, which tells the wizard whether a problem
 * stands.
 */
#include "receiver/wizard/ReceiverWizardDriver.h"

#include "receiver/wizard/ReceiverConnectionWizardPrompts.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace ReceiverWizardDriver {

namespace {

using ReceiverConnectionWizard::Action;

// A request whose answer counts only within `within`: past it `lapsed` runs
// instead and a later answer does nothing, so a service that lives on but never
// answers cannot hold the wizard, or through the busy state the tray's quit.
void requestWithin(Port& port, std::string_view method, Json params, std::chrono::milliseconds within,
                   std::function<void(Reply)> answered, std::function<void()> lapsed)
{
    // Shared by the answer and the deadline callback; whichever runs first sets `settled`, and the
    // other finds it set and returns.
    struct Wait {
        bool settled = false;
        std::function<void()> cancel;
    };
    auto wait = std::make_shared<Wait>();
    port.request(method, std::move(params), [wait, answered = std::move(answered)](Reply reply) {
        if (std::exchange(wait->settled, true))
            return;
        // Empty when the answer arrives inside port.request, before a timer exists. Otherwise the
        // timer is cancelled before `answered` runs, which may itself start new requests.
        if (auto cancel = std::exchange(wait->cancel, nullptr))
            cancel();
        answered(std::move(reply));
    });
    // Answered at once (no service): nothing to wait for.
    if (wait->settled)
        return;
    wait->cancel = port.schedule(within, [wait, lapsed = std::move(lapsed)] {
        if (std::exchange(wait->settled, true))
            return;
        // The timer has fired, so its cancel function is dropped rather than kept in the shared
        // Wait.
        wait->cancel = nullptr;
        lapsed();
    });
}

// The status check ended without a status: the lists read so far no longer count.
void checkFailed(Port& port)
{
    // Left set, this would make each later wizardRefresh return at its first test.
    port.wizardState().wizardChecking = false;
    port.invalidateChatConnections();
    port.wizardState().wizardNotice = std::string(refreshFailedNotice);
}

// Tells whether a recheck should have the plugin prepared again instead of just querying the
// state. An empty optional equals none of the texts and gives false.
bool isExternalFixFailure(const std::optional<std::string>& failure)
{
    return failure == "disabled" || failure == "sourceConflict" || failure == "policyBlocked";
}

// Works out whether the current step may be left and lets the wizard choose the step that follows.
// Both inputs are taken before the move, because they depend on the step and state being left.
void next(Port& port)
{
    State& state = port.wizardState();
    const std::int64_t now = port.now();
    const bool pluginNeeded = wizardNeedsPreparation(state);
    bool allowed = false;
    switch (state.wizard.step) {
    case Step::mac: allowed = port.macReady(now); break;
    // A host that is not ready may still pass here when it needs preparation, since that work is
    // done on the plugin step. Later steps have no such exception.
    case Step::ai:
        allowed = port.macReady(now) && state.wizard.host && (pluginNeeded || wizardAIReady(port, state, now));
        break;
    default: allowed = wizardAIReady(port, state, now); break;
    }
    state.wizard.next(allowed, pluginNeeded);
    state.wizardNotice.reset();
    updatePreparationNavigation(port);
    // Looks at the step now reached; on the verify step a check starts at once and its time is
    // recorded.
    if (port.wizardState().wizard.step == Step::verify)
        wizardRefresh(port, true);
}

// Selects the host in the wizard first, because refreshPreparation reads it from there to choose
// what to query.
void chooseHost(Port& port, Host host)
{
    State& state = port.wizardState();
    state.wizard.select(host);
    state.wizardNotice.reset();
    state.wizardCopiedStep.reset();
    if (host == Host::claude) {
        // Sent without a deadline, as no busy or checking flag waits for it; a failed reply
        // changes nothing.
        port.request("claude/pluginStatus", Json::object(), [&port](Reply reply) {
            if (reply)
                port.applyWizardPlugin(*reply);
        });
    }
    refreshPreparation(port, false);
}

// Only the vendors' fixed pages and the desktop app's page are ever opened.
void openSetup(Port& port)
{
    if (port.preview())
        return;
    const State& state = port.wizardState();
    const std::optional<ReceiverHostPreparation::Snapshot>& snapshot = state.hostPreparation.value;
    const bool onPlugin = state.wizard.step == Step::plugin;
    // The manual update page goes before the service's guide when the CLI failed on the plugin
    // step. If its address cannot be used, control falls through to the choices below.
    if (onPlugin && state.wizard.host == Host::claude && snapshot && snapshot->cliFailed()) {
        if (const std::optional<std::string> url = ReceiverOfficialGuide::claudeManualUpdate()) {
            port.openURL(*url);
            return;
        }
    }
    // A guide counts only if it belongs to the host now chosen; in every other case the
    // integrations page opens.
    if ((onPlugin || state.wizard.troubleshooting) && snapshot && snapshot->guide &&
        state.wizard.host == snapshot->guide->host) {
        port.openURL(snapshot->guide->url());
        return;
    }
    port.openMainPage("integrations");
}

// A prompt for the chat: shown only once the AI step is ready.
void copyPrompt(Port& port, const std::optional<std::string>& prompt, bool reconnect)
{
    State& state = port.wizardState();
    const std::int64_t now = port.now();
    // A missing prompt is reported before readiness is tested, so an unknown environment gets its
    // own notice and not the "not ready" one.
    if (!prompt) {
        state.wizardNotice = std::string(unknownEnvironmentNotice);
        return;
    }
    if (!wizardAIReady(port, state, now)) {
        state.wizardNotice = std::string(notReadyNotice);
        return;
    }
    if (!copyWizardText(port, *prompt))
        return;
    // Reached only after a successful copy, so a failed one marks no step as copied and leaves
    // wizardConnectionSince alone.
    State& after = port.wizardState();
    after.wizardCopiedStep = after.wizard.step;
    if (reconnect || after.wizard.step == Step::chat)
        after.wizardConnectionSince = now;
}

} // namespace

// Opens the wizard with the Mac state of this moment and then starts a refresh. The refresh passes
// false, so it does not count as a check the person asked for and leaves wizardCheckRequestedAt
// unchanged.
void openWizard(Port& port, bool additional)
{
    State& state = port.wizardState();
    const std::int64_t now = port.now();
    state.wizard.open(port.macReady(now), additional);
    state.wizardNotice.reset();
    state.wizardConnectionSince = now;
    port.post(wizardRequested);
    wizardRefresh(port, false);
}

// Reads the profile status and the Claude plugin status side by side. Only the first has a
// deadline and holds wizardChecking; the second may fail or stay unanswered without affecting the
// check.
void wizardRefresh(Port& port, bool check)
{
    State& state = port.wizardState();
    // While a check runs, another call is dropped whole, including the time that `check` would
    // have recorded.
    if (state.wizardChecking)
        return;
    state.wizardChecking = true;
    if (check)
        state.wizardCheckRequestedAt = port.now();
    requestWithin(
        port, "profiles/get", Json::object(), answerDeadline,
        [&port](Reply reply) {
            if (!reply) {
                checkFailed(port);
                return;
            }
            port.wizardState().wizardChecking = false;
            port.applyStatus(*reply, port.now());
            port.wizardState().wizardNotice.reset();
            // Comes after applyStatus, so the query uses the connection scope that holds once the
            // new status is in place.
            refreshPreparation(port, false);
        },
        [&port] { checkFailed(port); });
    port.request("claude/pluginStatus", Json::object(), [&port](Reply reply) {
        if (reply)
            port.applyWizardPlugin(*reply);
    });
}

// Queries the preparation state of the chosen host. With `recheck`, a Claude plugin blocked by an
// outside cause is first prepared again by the service, and the query follows when that ends.
void refreshPreparation(Port& port, bool recheck)
{
    State& state = port.wizardState();
    const std::optional<std::string> generation = port.connectionListScope();
    // Done before the guard below, so hostPreparation follows the wizard even when no host or
    // scope exists and nothing can be queried.
    state.hostPreparation.select(state.wizard.host, generation);
    if (!state.wizard.host || !generation)
        return;
    const Host host = *state.wizard.host;

    const std::optional<ReceiverHostPreparation::Snapshot>& snapshot = state.hostPreparation.value;
    if (recheck && host == Host::claude && snapshot && snapshot->state == "blocked" &&
        isExternalFixFailure(snapshot->failure)) {
        // The person changed the plugin in Claude Code: the service prepares it again.
        if (port.busy())
            return;
        port.setBusy(true);
        // The generation is captured by value, so it can be compared with the account's scope at
        // the time of the answer.
        const auto stillClaude = [&port, generation] {
            const std::optional<std::string> current = port.connectionListScope();
            return current && current == generation && port.wizardState().wizard.host == Host::claude;
        };
        requestWithin(
            port, "claude/pluginPrepare", Json::object(), pluginDeadline,
            [&port, stillClaude](Reply reply) {
                // Busy ends before the test for a stale answer; the other way round, a change of
                // account or host would leave the port busy.
                port.setBusy(false);
                if (!stillClaude())
                    return;
                if (reply)
                    port.applyWizardPlugin(*reply);
                // Passing false matters: it goes straight to the query, so a plugin that is still
                // blocked does not start another preparation.
                refreshPreparation(port, false);
            },
            [&port, stillClaude] {
                port.setBusy(false);
                if (!stillClaude())
                    return;
                port.wizardState().wizardNotice = std::string(installFailedNotice);
                refreshPreparation(port, false);
            });
        return;
    }

    // The serial ties an answer to its query; without one no query is sent.
    const std::optional<std::int64_t> serial = state.hostPreparation.beginQuery();
    if (!serial)
        return;
    Json params{{"host", std::string(ReceiverConnectionWizard::rawValue(host))}, {"accountGeneration", *generation}};
    // Serves both outcomes: a null result stands for a failed reply or a passed deadline. The
    // scope is read again here, so finishQuery gets the present one beside the serial of the
    // query.
    const auto finish = [&port, serial = *serial](const Json* result) {
        port.wizardState().hostPreparation.finishQuery(result, serial, port.connectionListScope());
        updatePreparationNavigation(port);
    };
    requestWithin(
        port, "hosts/prerequisites", std::move(params), answerDeadline,
        [finish](Reply reply) { finish(reply ? &*reply : nullptr); }, [finish] { finish(nullptr); });
}

// Starts a preparation on the plugin step, and reports its end through the reply, the deadline or
// receivePreparation. It requires that the port is not busy but does not set busy itself;
// hostPreparation tracks the progress.
void prepareHost(Port& port, bool official)
{
    State& state = port.wizardState();
    const std::optional<std::string> generation = port.connectionListScope();
    if (!port.macReady(port.now()) || state.wizard.step != Step::plugin || port.busy() || !state.wizard.host ||
        !generation)
        return;
    const Host host = *state.wizard.host;
    // Comes after all the guards, since a request begun here has to be ended by finishPrepare,
    // prepareFailed or an event.
    const std::optional<std::string> request = state.hostPreparation.beginPrepare(official);
    if (!request)
        return;
    state.wizardNotice.reset();
    Json params{{"host", std::string(ReceiverConnectionWizard::rawValue(host))},
                {"accountGeneration", *generation},
                {"requestId", *request}};
    // The key is sent only for the official install; an ordinary preparation has no "mode" at all.
    if (official)
        params["mode"] = "officialInstall";
    // Tests the account scope and host but not the step, so an answer still counts after the
    // person has gone to another page.
    const auto sameHost = [&port, generation, host] {
        const std::optional<std::string> current = port.connectionListScope();
        return current && current == generation && port.wizardState().wizard.host == host;
    };
    requestWithin(
        port, "hosts/prepare", std::move(params), answerDeadline,
        [&port, sameHost, generation, request = *request](Reply reply) {
            if (!sameHost())
                return;
            State& s = port.wizardState();
            if (!reply) {
                // The request id goes along so that hostPreparation can tell which request failed.
                s.hostPreparation.prepareFailed(request);
                return;
            }
            s.hostPreparation.finishPrepare(&*reply, request, generation);
            updatePreparationNavigation(port);
        },
        [&port, sameHost, request = *request] {
            // Progress that came as events already ended the wait for the answer.
            State& s = port.wizardState();
            if (sameHost() && s.hostPreparation.loading && !s.hostPreparation.operationID)
                s.hostPreparation.prepareFailed(request);
        });
}

// Asks the service to install the Claude plugin. Both uses send the same request;
// `recheckAfterExternalFix` only selects which test of the plugin state must allow it.
void prepareClaude(Port& port, bool recheckAfterExternalFix)
{
    const State& state = port.wizardState();
    if (port.busy())
        return;
    // Troubleshooting offers the same action, so it is accepted there as well as on the plugin
    // step.
    if (state.wizard.step != Step::plugin && !state.wizard.troubleshooting)
        return;
    if (state.wizard.host != Host::claude)
        return;
    const bool allowed = recheckAfterExternalFix ? state.wizardPlugin.canRecheckAfterExternalFix()
                                                 : state.wizardPlugin.canInstall();
    if (!allowed || !port.macReady(port.now()))
        return;
    port.setBusy(true);
    port.clearError();
    const std::optional<std::string> generation = port.wizardGeneration();
    // Ends the busy state; true while the answer still counts for this account.
    const auto settle = [&port, generation] {
        port.setBusy(false);
        // Two empty generations compare equal, so a matching generation alone would not prove that
        // an account is there; the other two tests are needed as well.
        return port.wizardGeneration() == generation && port.signedIn() && port.appAccountMatch();
    };
    requestWithin(
        port, "claude/pluginInstall", Json::object(), pluginDeadline,
        [&port, settle](Reply reply) {
            if (!settle())
                return;
            if (!reply) {
                port.wizardState().wizardNotice = std::string(installFailedNotice);
                return;
            }
            port.applyWizardPlugin(*reply);
            State& s = port.wizardState();
            // For these two states the notice is cleared; in all others the plugin's own message
            // becomes the notice.
            if (s.wizardPlugin.state == "cliMissing" || s.wizardPlugin.state == "cliUpdate")
                s.wizardNotice.reset();
            else
                s.wizardNotice = s.wizardPlugin.message;
            refreshPreparation(port, false);
        },
        [&port, settle] {
            // settle() must run even if no notice follows, because it is what ends the busy state.
            if (settle())
                port.wizardState().wizardNotice = std::string(installFailedNotice);
        });
}

// Takes a preparation event that the service sends by itself. An event that hostPreparation does
// not accept has no effect on the navigation.
void receivePreparation(Port& port, const Json& event)
{
    State& state = port.wizardState();
    ReceiverHostPreparation& preparation = state.hostPreparation;
    // Read before accept(), which may change these very fields. The second part covers a request
    // that was sent but has no operation id yet, so a preparation that finishes at once is noticed
    // too.
    const bool wasPreparing =
        preparation.running() || (preparation.loading && preparation.requestID && !preparation.operationID);
    if (!preparation.accept(&event, port.connectionListScope(), true))
        return;
    updatePreparationNavigation(port);
    // Needs wasPreparing, so a "ready" event with no preparation under way does not turn the page
    // under the person. The wizard is moved directly, with `allowed` true and no plugin step
    // needed, rather than through next() above.
    State& after = port.wizardState();
    // A finished preparation moves the wizard on by itself.
    if (wasPreparing && after.wizard.presented && after.wizard.step == Step::plugin &&
        after.hostPreparation.value && after.hostPreparation.value->ready())
        after.wizard.next(true, false);
}

// Passes the latest snapshot's verdict on to the wizard; called after a query or preparation
// result has been stored.
void updatePreparationNavigation(Port& port)
{
    State& state = port.wizardState();
    const std::optional<ReceiverHostPreparation::Snapshot>& snapshot = state.hostPreparation.value;
    // Without a snapshot both flags are false: an unknown state neither raises a problem nor
    // clears one.
    const bool problem = snapshot && snapshot->problem();
    const bool resolved = snapshot && !snapshot->problem();
    state.wizard.observePluginProblem(problem, resolved);
}

// Fills in the Mac state and the connection scope from the port and leaves the decision to the
// overload below.
bool wizardAIReady(const Port& port, const State& state, std::int64_t now)
{
    return wizardAIReady(port.macReady(now), state, port.connectionListScope());
}

bool wizardAIReady(bool macReady, const State& state, const std::optional<std::string>& scope)
{
    // The preparation result must belong to the host now chosen and to the current scope. With
    // Claude chosen while hostPreparation still holds Codex, this is false even if Codex could
    // continue.
    return macReady && state.hostPreparation.host == state.wizard.host && state.hostPreparation.generation == scope &&
           state.hostPreparation.canContinue();
}

// False without a chosen host. Unlike wizardAIReady it does not compare host or scope, so it
// relies on refreshPreparation having selected them.
bool wizardNeedsPreparation(const State& state)
{
    return state.wizard.host.has_value() && state.hostPreparation.needsStep();
}

// Copies a text and always replaces the wizard's notice with the outcome. Callers use the result
// to mark a step as copied only when the clipboard took the text.
bool copyWizardText(Port& port, std::string_view text)
{
    const bool copied = port.copy(text);
    State& state = port.wizardState();
    // On the mcp and chat steps the text is meant for a chat, so the notice also says to paste it
    // and go on.
    if (!copied)
        state.wizardNotice = std::string(copyFailedNotice);
    else if (state.wizard.step == Step::mcp || state.wizard.step == Step::chat)
        state.wizardNotice = "채팅창에 붙여넣고 다음을 눌러주세요.";
    else
        state.wizardNotice = "복사했습니다.";
    return copied;
}

// Opens the guide that the port gives for a host's row, independent of the wizard's own host and
// snapshot. Without a guide nothing opens.
void openOfficialGuide(Port& port, Host host)
{
    if (port.preview())
        return;
    if (const std::optional<ReceiverOfficialGuide::Link> guide = port.rowGuide(host, port.now()))
        port.openURL(guide->url());
}

// Reports through the quick copy notice and leaves wizardNotice alone, unlike the wizard's
// copyReload action.
bool copyReloadCommand(Port& port)
{
    const bool copied = port.copy(reloadCommand);
    port.setQuickCopyNotice(copied ? "/reload-plugins를 복사했습니다." : "복사하지 못했습니다. 다시 시도해 주세요.");
    return copied;
}

namespace {

// The copy actions: a text for the clipboard, or a notice why there is none.
void wizardCopy(Port& port, const Action& action)
{
    State& state = port.wizardState();
    switch (action.kind()) {
    case Action::Case::copyMCP:
        if (!port.environmentKnown())
            state.wizardNotice = std::string(unknownEnvironmentNotice);
        else
            copyWizardText(port, port.endpoint());
        return;
    case Action::Case::copyMCPPrompt: {
        const std::optional<std::string> prompt = ReceiverConnectionWizard::mcpPrompt(port.endpoint());
        if (!prompt)
            state.wizardNotice = std::string(unknownEnvironmentNotice);
        else if (copyWizardText(port, *prompt))
            port.wizardState().wizardCopiedStep = Step::mcp;
        return;
    }
    case Action::Case::copyPrompt: {
        const std::string endpoint = port.endpoint();
        // The verify step gets the verification prompt and the others the session prompt;
        // copyPrompt handles the case where either is missing.
        copyPrompt(port,
                   state.wizard.step == Step::verify
                       ? ReceiverConnectionWizard::verificationPrompt(state.wizard.host, endpoint)
                       : ReceiverConnectionWizard::sessionPrompt(state.wizard.host, endpoint),
                   false);
        return;
    }
    case Action::Case::copyReconnect:
        copyPrompt(port, ReceiverConnectionWizard::reconnectPrompt(state.wizard.host, port.endpoint()), true);
        return;
    case Action::Case::copyReload: copyWizardText(port, reloadCommand); return;
    case Action::Case::copyUpdate: {
        const std::optional<ReceiverHostPreparation::Snapshot>& snapshot = state.hostPreparation.value;
        // Null without a snapshot. The command is then chosen from an empty source, while an
        // update command named by the snapshot comes first.
        const ReceiverHostPreparation::Item* cli = snapshot ? snapshot->cli() : nullptr;
        const std::string command = cli && cli->updateCommand
                                        ? *cli->updateCommand
                                        : std::string(ReceiverHostPreparation::updateCommand(
                                              cli ? cli->source : std::optional<std::string>{}));
        copyWizardText(port, command);
        return;
    }
    default: return;
    }
}

// Takes an offered invocation; one no longer offered is refused with a notice.
void selectInvocation(Port& port, const std::string& text, std::int64_t now)
{
    State& state = port.wizardState();
    // The list is read at the moment of the choice, since an entry shown earlier may have gone. In
    // that case the former selection is cleared as well, so it does not stay in force unnoticed.
    const std::vector<std::string> offered = port.offeredInvocations(now);
    if (std::find(offered.begin(), offered.end(), text) != offered.end()) {
        state.selectedInvocation = text;
        state.wizardNotice.reset();
    } else {
        state.selectedInvocation.reset();
        state.wizardNotice = std::string(staleInvocationNotice);
    }
}

} // namespace

// The entry point for the wizard's buttons. The time is read once and passed on where an action
// needs it.
void wizardAction(Port& port, const Action& action)
{
    State& state = port.wizardState();
    const std::int64_t now = port.now();
    switch (action.kind()) {
    case Action::Case::startMac:
    case Action::Case::openMac:
        if (!port.preview())
            port.openMainPage("onboarding");
        return;
    case Action::Case::cancelMac: return;
    case Action::Case::back:
        state.wizard.back();
        state.wizardNotice.reset();
        state.wizardCopiedStep.reset();
        return;
    case Action::Case::next: next(port); return;
    case Action::Case::close:
    case Action::Case::finish:
        state.wizard.close();
        port.post(wizardClosed);
        return;
    case Action::Case::codex: chooseHost(port, Host::codex); return;
    case Action::Case::claude: chooseHost(port, Host::claude); return;
    case Action::Case::prepareClaude: prepareClaude(port, false); return;
    case Action::Case::recheckClaude: prepareClaude(port, true); return;
    case Action::Case::prepareHost: prepareHost(port, false); return;
    case Action::Case::installOfficialCLI: prepareHost(port, true); return;
    case Action::Case::refreshPreparation: refreshPreparation(port, false); return;
    case Action::Case::recheckPreparation: refreshPreparation(port, true); return;
    case Action::Case::openSetup: openSetup(port); return;
    case Action::Case::refresh: wizardRefresh(port, false); return;
    case Action::Case::check: wizardRefresh(port, true); return;
    case Action::Case::copyMCP:
    case Action::Case::copyMCPPrompt:
    case Action::Case::copyPrompt:
    case Action::Case::copyReconnect:
    case Action::Case::copyReload:
    case Action::Case::copyUpdate: wizardCopy(port, action); return;
    case Action::Case::mcpMissing:
    case Action::Case::mcpExisting:
        // Both actions share this code, and the kind decides the flag. The copied mark is cleared
        // because it belongs to the former choice.
        state.wizard.existingMCP = action.kind() == Action::Case::mcpExisting;
        state.wizardCopiedStep.reset();
        return;
    case Action::Case::anotherChat:
        // Starts over for an additional chat as openWizard does, but also drops the earlier check
        // time and copied step, and neither posts wizardRequested nor refreshes.
        state.wizard.open(port.macReady(now), true);
        state.wizardNotice.reset();
        state.wizardCheckRequestedAt.reset();
        state.wizardCopiedStep.reset();
        state.wizardConnectionSince = now;
        return;
    case Action::Case::helpStart:
        state.wizard.restart();
        state.wizardNotice.reset();
        state.wizardCopiedStep.reset();
        return;
    case Action::Case::shareHelp: port.openConnectionList(state.wizard.host); return;
    case Action::Case::hostConnections: port.openConnectionList(action.host()); return;
    // This kind must carry a text, and so must copyInvocation: the value is dereferenced without a
    // test.
    case Action::Case::selectInvocation: selectInvocation(port, *action.text(), now); return;
    case Action::Case::copyInvocation: port.copyInvocation(*action.text(), now); return;
    }
}

} // namespace ReceiverWizardDriver

// The receiver model's side of the connection wizard: the driver's port over
// the model, the account's readiness and the panel's inputs; the session,
// the driver and the panel assembly hold every decision.

#include "receiver/core/ReceiverModel.h"

#include "common/StrictJson.h"
#include "receiver/connections/ReceiverChatConnectionGate.h"
#include "receiver/core/ReceiverEndpoints.h"
#include "receiver/tray/ReceiverManagedPresentation.h"
#include "receiver/wizard/ReceiverWizardPanelAssembly.h"

#include <algorithm>

namespace {

using ReceiverConnectionWizard::Host;

// This is text for display and not an address, so code that needs a real endpoint must ask
// environmentKnown or listEndpoint first.
constexpr std::string_view unknownEndpoint = "확인할 수 없음";

// Reduces a row to what the panel needs. Every state other than ready looks the same in the flag,
// and only the detail text can tell them apart.
ReceiverConnectionWizard::HostRowView rowView(const ReceiverHostPresentation::Row& row)
{
    return {.label = std::string(row.label()),
            .ready = row.state == ReceiverHostPresentation::State::ready,
            .detail = row.detail};
}

} // namespace

// The model's state as the driver sees it.

ReceiverWizardDriver::State& ReceiverModel::WizardPort::wizardState() { return model_.wizard_.change(); }
std::int64_t ReceiverModel::WizardPort::now() const { return model_.now(); }
bool ReceiverModel::WizardPort::busy() const { return model_.busy_; }

void ReceiverModel::WizardPort::setBusy(bool busy) { model_.setBusy(busy); }

void ReceiverModel::WizardPort::clearError() { model_.setError(std::nullopt); }
bool ReceiverModel::WizardPort::preview() const { return model_.isPreview_; }
bool ReceiverModel::WizardPort::macReady(std::int64_t now) const { return model_.wizardMacReady(now); }
std::optional<std::string> ReceiverModel::WizardPort::connectionListScope() const
{
    return model_.connectionListScope();
}
std::optional<std::string> ReceiverModel::WizardPort::wizardGeneration() const { return model_.wizard_.generation(); }
bool ReceiverModel::WizardPort::signedIn() const { return model_.account_.signedIn(); }
bool ReceiverModel::WizardPort::appAccountMatch() const { return model_.account_.appAccountMatch(); }
std::string ReceiverModel::WizardPort::endpoint() const { return model_.wizardEndpoint(); }

// The driver has to ask this separately, because endpoint() returns a non-empty text even when the
// environment is unknown.
bool ReceiverModel::WizardPort::environmentKnown() const
{
    return model_.displayEnvironment_ != ReceiverHostPresentation::Environment::unknown;
}

// Uses the same filtered connections as the model's copyInvocation, so what is offered and what
// may be copied follow one rule for a given time.
std::vector<std::string> ReceiverModel::WizardPort::offeredInvocations(std::int64_t now) const
{
    return ReceiverChatConnectionGate::offeredInvocations(model_.visibleChatConnections(now));
}

// Builds the full display snapshot to read one row, so the guide agrees with the row the panel
// shows for the same time.
std::optional<ReceiverOfficialGuide::Link> ReceiverModel::WizardPort::rowGuide(Host host, std::int64_t now) const
{
    return model_.displaySnapshot(now).row(host).guide;
}

// Passes the request to the model and narrows a failure to its description, the only part of the
// error the driver receives. The completion must be callable, since it is invoked without a check.
void ReceiverModel::WizardPort::request(std::string_view method, Json params,
                                        std::function<void(ReceiverWizardDriver::Reply)> done)
{
    model_.request(method, std::move(params), [done = std::move(done)](Reply reply) {
        if (reply)
            done(std::move(*reply));
        else
            done(std::unexpected(reply.error().description));
    });
}

std::function<void()> ReceiverModel::WizardPort::schedule(std::chrono::milliseconds delay, std::function<void()> fire)
{
    return model_.scheduleWhileAlive(delay, std::move(fire));
}

// A missing copy function counts as a failed copy. The connect phrase and the quick copy come
// through here too, so they report that failure to their callers.
bool ReceiverModel::WizardPort::copy(std::string_view text)
{
    return model_.system_.copyText && model_.system_.copyText(text);
}

void ReceiverModel::WizardPort::openURL(const std::string& url)
{
    if (model_.system_.workspace) model_.system_.workspace->openURL(url);
}

void ReceiverModel::WizardPort::openMainPage(std::string_view page) { model_.openMainPage(page); }

// Turns the driver's two notification names into the model's signals; any other name is ignored.
void ReceiverModel::WizardPort::post(std::string_view notification)
{
    if (notification == ReceiverWizardDriver::wizardRequested) emit model_.wizardRequested();
    if (notification == ReceiverWizardDriver::wizardClosed) emit model_.wizardClosed();
}

void ReceiverModel::WizardPort::openConnectionList(std::optional<Host> host) { model_.openConnectionList(host); }

// The model's result is dropped here, so the driver does not learn from this call whether the text
// was copied.
void ReceiverModel::WizardPort::copyInvocation(const std::string& text, std::int64_t now)
{
    model_.copyInvocation(text, now);
}

// The observation time comes from the caller and is not read here, so the driver decides which
// moment the snapshot stands for.
void ReceiverModel::WizardPort::applyStatus(const Json& snapshot, std::int64_t observedAt)
{
    model_.apply(snapshot, observedAt);
}

void ReceiverModel::WizardPort::applyWizardPlugin(const Json& status) { model_.applyWizardPlugin(status); }
void ReceiverModel::WizardPort::invalidateChatConnections() { model_.invalidateChatConnections(); }

void ReceiverModel::WizardPort::setQuickCopyNotice(std::string notice)
{
    model_.set(Property::quickCopyNotice, model_.quickCopyNotice_, std::move(notice));
}

// The model's members.

std::string ReceiverModel::wizardEndpoint() const
{
    // An unknown environment leaves the switch and gets the placeholder text, so the result is
    // never empty on that path.
    switch (displayEnvironment_.value()) {
    case ReceiverHostPresentation::Environment::production: return std::string(ReceiverEndpoints::productionConnect());
    case ReceiverHostPresentation::Environment::dev: return std::string(ReceiverEndpoints::development());
    case ReceiverHostPresentation::Environment::unknown: break;
    }
    return std::string(unknownEndpoint);
}

// All four conditions must hold at the given time: the service is ready, the account is connected,
// the snapshot is recent and the policy belongs to this account. The visible connections depend on
// this too, so losing one condition also affects what may be copied.
bool ReceiverModel::wizardMacReady(std::int64_t nowMs) const
{
    return serviceReady_ && account_.connected() && snapshotRecent(nowMs) && account_.policyOfThisAccount();
}

// Collects the panel's inputs from the model, the wizard's state and the account, then leaves the
// assembly to decide. The one time passed in is used for every check, so readiness, preparation
// and rows cannot disagree because the clock moved on.
ReceiverConnectionWizard::Panel ReceiverModel::wizardPanel(std::int64_t nowMs) const
{
    ReceiverConnectionWizard::PanelInputs in;
    in.wizard = wizard_.state().wizard;
    in.busy = busy_;
    in.wizardChecking = wizard_.state().wizardChecking;
    in.wizardNotice = wizard_.state().wizardNotice;
    in.hostPreparation = wizard_.state().hostPreparation;
    in.management = account_.management();
    in.endpoint = wizardEndpoint();
    in.environmentKnown = displayEnvironment_ != ReceiverHostPresentation::Environment::unknown;
    in.displayObservedAt = displayObservedAt_;
    in.wizardCheckRequestedAt = wizard_.state().wizardCheckRequestedAt;
    in.wizardConnectionSince = wizard_.state().wizardConnectionSince;
    in.wizardCopiedStep = wizard_.state().wizardCopiedStep;
    in.macReady = wizardMacReady(nowMs);
    // Needs macReady from the line above, so the two must stay in this order.
    in.aiReady = ReceiverWizardDriver::wizardAIReady(in.macReady, wizard_.state(), connectionListScope());
    in.needsPreparation = wizardNeedsPreparation(nowMs);
    // One snapshot serves both rows, which keeps them from describing different moments.
    const auto display = displaySnapshot(nowMs);
    in.codexRow = rowView(display.codex);
    in.claudeRow = rowView(display.claude);
    in.home = system_.home;
    return ReceiverConnectionWizard::assemblePanel(in);
}

// Hands the stored connections to the gate together with the current readiness, so callers should
// use this result and not chatConnections_ when offering something to copy.
ReceiverConnectionWizard::ChatConnections ReceiverModel::visibleChatConnections(std::int64_t nowMs) const
{
    return ReceiverChatConnectionGate::visibleChatConnections(chatConnections_, wizardMacReady(nowMs), nowMs);
}

// The list of offered invocations is worked out anew for the given time and passed along with the
// text, so the decision does not rest on what was on screen earlier.
bool ReceiverModel::copyInvocation(const std::string& text, std::int64_t nowMs)
{
    return wizard_.copyInvocation(text,
                                  ReceiverChatConnectionGate::offeredInvocations(visibleChatConnections(nowMs)));
}

/*
 * Keeps the account part of the service's snapshots and acts on it. The fold methods pass each
 * value through set() together with the Change it belongs to; the policy queries and listScope()
 * then read the folded state. toggleReceiving() asks the service to flip the pause and ends
 * through either the reply or a deadline, each of which clears the busy state.
 */
#include "receiver/core/ReceiverAccount.h"

#include "common/StrictJson.h"
#include "receiver/connections/ReceiverChatConnectionGate.h"
#include "receiver/tray/ReceiverManagedPresentation.h"

#include <utility>

ReceiverAccount::ReceiverAccount(Services services) : services_(std::move(services)) {}

void ReceiverAccount::foldManagement(const Json& snapshot)
{
    // A snapshot without a management object clears the stored one instead of keeping the last
    // known.
    const auto* management = StrictJson::object(StrictJson::member(snapshot, "management"));
    set(Change::management, management_, management != nullptr ? std::optional<Json>(*management) : std::nullopt);
}

void ReceiverAccount::foldSignIn(const Json& snapshot)
{
    set(Change::appAccountMatch, appAccountMatch_,
        StrictJson::boolean(StrictJson::member(snapshot, "appAccountMatch")).value_or(false));
    // Missing or mistyped fields fall back to "unknown" or false, never to the previous snapshot's
    // value.
    const auto* state = StrictJson::member(snapshot, "appAccountState");
    set(Change::appAccountState, appAccountState_,
        state != nullptr && state->is_string() ? state->get<std::string>() : std::string("unknown"));
    set(Change::signedIn, signedIn_, StrictJson::boolean(StrictJson::member(snapshot, "signedIn")).value_or(false));
}

const nlohmann::json* ReceiverAccount::policy() const
{
    // The result points into management_, so it must not be kept across the next foldManagement().
    return StrictJson::object(StrictJson::member(management_ ? &*management_ : nullptr, "policy"));
}

bool ReceiverAccount::policyAvailable() const
{
    if (!connected() || !management_) return false;
    return ReceiverManagedPresentation::validPolicy(policy());
}

bool ReceiverAccount::policyOfThisAccount() const
{
    const Json* owned = policy();
    if (!ReceiverManagedPresentation::validPolicy(owned)) return false;
    const auto* managed = StrictJson::member(management_ ? &*management_ : nullptr, "accountGeneration");
    const auto* generation = StrictJson::member(owned, "accountGeneration");
    // Both generations must be strings and equal; two equal numbers would not count as a match.
    return managed != nullptr && generation != nullptr && managed->is_string() && generation->is_string()
        && *managed == *generation;
}

std::optional<std::string> ReceiverAccount::listScope() const
{
    return ReceiverChatConnectionGate::connectionListScope(
        {.signedIn = signedIn_,
         .appAccountMatch = appAccountMatch_,
         .appAccountState = appAccountState_,
         .policyValid = ReceiverManagedPresentation::validPolicy(policy()),
         .management = management_ ? &*management_ : nullptr});
}

void ReceiverAccount::toggleReceiving()
{
    if ((services_.busy && services_.busy()) || !policyAvailable()) return;
    const Json* current = policy();
    if (current == nullptr) return;
    const auto paused = StrictJson::boolean(StrictJson::member(*current, "paused"));
    const auto* generation = StrictJson::member(*current, "accountGeneration");
    const auto revision = StrictJson::exactInteger(StrictJson::member(*current, "revision"));
    // Everything the request needs is checked before setBusy(true), so an incomplete policy
    // returns without leaving the controls busy.
    if (!paused || generation == nullptr || !generation->is_string() || !revision) return;
    services_.setBusy(true);
    Json params = Json::object();
    params["accountGeneration"] = *generation;
    // The revision the choice was based on goes along: a policy with paused false at revision 7
    // sends paused true and expectedRevision 7.
    params["expectedRevision"] = *revision;
    params["paused"] = !*paused;
    // Both callbacks capture this and may run after the account is gone, so each tests the weak
    // pointer before touching a member.
    const std::weak_ptr<bool> alive = alive_;
    // An "error" of any form is a failure, as for the tray's actions: taken
    // for an empty answer it would be applied and sign the person out.
    const auto id = services_.request("account/pause", std::move(params), [this, alive](Reply reply) {
        if (alive.expired()) return;
        // The member is emptied before the stored function is called, so nothing run by that call
        // finds it still set.
        if (toggleDeadlineTask_) std::exchange(toggleDeadlineTask_, nullptr)();
        services_.setBusy(false);
        if (reply && !reply->empty()) {
            services_.applySnapshot(*reply);
            return;
        }
        if (reply) {
            // A result that is no snapshot says nothing of the policy now.
            services_.refresh();
            return;
        }
        // The service keeps the policy it had; ask for it again.
        services_.showError(std::string(toggleFailedText));
        services_.refresh();
    });
    if (!id) return;
    // A service that lives on but never answers must not leave every control
    // of the tray waiting, its quit included.
    toggleDeadlineTask_ = services_.schedule(services_.toggleDeadline, [this, alive, toggleId = *id] {
        if (alive.expired()) return;
        toggleDeadlineTask_ = nullptr;
        // When abandon() refuses the id, the deadline leaves the busy state alone and shows no
        // error; otherwise the toggle ends here as failed.
        if (!services_.abandon(toggleId)) return;
        services_.setBusy(false);
        services_.showError(std::string(toggleFailedText));
        services_.refresh();
    });
}

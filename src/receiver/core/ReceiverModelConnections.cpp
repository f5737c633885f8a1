// The receiver model's side of the connected-chats lists and of the tray's
// quick copy: the registry of list sessions, the scoped list read and the rule
// that only a text rebuilt now from a fresh reading reaches the pasteboard.

#include "receiver/core/ReceiverModel.h"

#include "common/StrictJson.h"
#include "receiver/connections/ReceiverChatConnectionGate.h"
#include "receiver/tray/ReceiverConnectionGuide.h"
#include "receiver/tray/ReceiverManagedPresentation.h"
#include "receiver/tray/ReceiverTimeFormat.h"
#include "receiver/wizard/ReceiverConnectionWizardPrompts.h"

namespace {

using ReceiverConnectionWizard::Host;

// The same error answers a model that is gone, an account without a scope and an account that
// changed during the read.
ReceiverConnectionListSession::ReadError scopeError()
{
    return {std::string(ReceiverModel::listScopeErrorText)};
}

} // namespace

// An unknown environment yields no endpoint, and without one writeConnectPhrase refuses to copy.
std::optional<std::string> ReceiverModel::listEndpoint() const
{
    if (displayEnvironment_ == ReceiverHostPresentation::Environment::unknown) return std::nullopt;
    return std::string(displayEnvironment_.server());
}

// Keeps one session per list key: the first call creates and registers it, and later calls for the
// same host get the same object. The registry and the callers share its ownership.
std::shared_ptr<ReceiverConnectionListSession> ReceiverModel::connectionList(std::optional<Host> host)
{
    const std::string key = ReceiverChatConnectionGate::listKey(host);
    if (auto found = connectionLists_.find(key); found != connectionLists_.end()) return found->second;

    // The session may outlive the model: every function checks that it is still there.
    const std::weak_ptr<bool> alive = alive_;
    ReceiverConnectionListSession::Services services;
    services.now = [this, alive] { return alive.expired() ? std::int64_t{0} : now(); };
    services.schedule = [this, alive](std::chrono::milliseconds delay, std::function<void()> fire) {
        // Returns a function that does nothing instead of an empty one, so that the caller can
        // still invoke the result without an exception.
        if (alive.expired()) return std::function<void()>([] {});
        return scheduleWhileAlive(delay, std::move(fire));
    };
    services.environmentName = [](std::string_view endpoint) { return ReceiverConnectionWizard::environmentName(endpoint); };
    services.connectInboxPrompt = [](const ReceiverConnectionWizard::ChatConnections::Inbox& inbox,
                                     const std::vector<ReceiverConnectionWizard::ChatConnections::Responsibility>& duties,
                                     std::string_view endpoint) {
        return ReceiverConnectionWizard::connectInboxPrompt(inbox, duties, endpoint);
    };
    auto session = ReceiverConnectionListSession::create(
        host,
        [this, alive]() -> std::optional<std::string> {
            return alive.expired() ? std::nullopt : connectionListScope();
        },
        [this, alive]() -> std::optional<std::string> { return alive.expired() ? std::nullopt : listEndpoint(); },
        [this, alive, key, host](ReceiverConnectionListSession::Completion done) {
            if (alive.expired()) {
                // The completion is answered even though the model is gone, so the session is not
                // left waiting for a reply.
                if (done) done(std::unexpected(scopeError()));
                return;
            }
            readConnectionList(key, host, std::move(done));
        },
        [this, alive](const std::string& text) { return !alive.expired() && writeConnectPhrase(text); },
        std::move(services));
    connectionLists_.emplace(key, session);
    return session;
}

// Reads the profiles for one list and accepts the reply only if the account scope held from
// request to answer. The scope is noted before the request, compared again when the reply arrives,
// and finally matched against the generation named in the reply itself.
void ReceiverModel::readConnectionList(const std::string& key, std::optional<Host> host,
                                       ReceiverConnectionListSession::Completion done)
{
    if (!done) return;
    const std::optional<std::string> scope = connectionListScope();
    if (!scope) {
        done(std::unexpected(scopeError()));
        return;
    }
    const std::weak_ptr<bool> alive = alive_;
    request("profiles/get", Json{{"inspectHost", key}},
            [this, alive, scope, host, done = std::move(done)](Reply reply) {
                // The account may have changed while the read was in flight.
                if (alive.expired() || connectionListScope() != scope) {
                    // The expiry test comes first in the condition, because connectionListScope
                    // may only be called on a living model.
                    done(std::unexpected(scopeError()));
                    return;
                }
                if (!reply) {
                    done(std::unexpected(ReceiverConnectionListSession::ReadError{reply.error().description}));
                    return;
                }
                const auto* management = StrictJson::object(StrictJson::member(&*reply, "management"));
                const auto* generation = StrictJson::member(management, "accountGeneration");
                // An unchanged local scope does not prove which account the reply describes, so
                // its own generation must match as well. A missing or non-string generation is
                // refused in the same way.
                if (generation == nullptr || !generation->is_string() || generation->get<std::string>() != *scope) {
                    done(std::unexpected(scopeError()));
                    return;
                }
                // The whole reply updates the model before the session gets its part, so both work
                // from the same reading. The lines after this use the model again, hence the
                // renewed check that it still exists.
                apply(*reply, now());
                if (alive.expired()) return;
                const auto* connections = StrictJson::member(&*reply, "chatConnections");
                std::optional<ReceiverConnectionWizard::HostStatistics> statistics;
                // Statistics belong to a single host; the list without a host is delivered with
                // none.
                if (host) {
                    const auto check = ReceiverManagedPresentation::inboxHostCheck(
                        StrictJson::object(connections), ReceiverConnectionWizard::rawValue(*host), true,
                        ReceiverTimeFormat::current());
                    if (check) statistics = check->statistics;
                }
                done(ReceiverConnectionListSession::Reply{
                    .value = ReceiverConnectionWizard::ChatConnections::read(connections),
                    .scope = connectionListScope(),
                    .statistics = std::move(statistics)});
            });
}

bool ReceiverModel::writeConnectPhrase(const std::string& text)
{
    const auto endpoint = listEndpoint();
    if (!endpoint) return false;
    // The phrase is checked against the connections visible at this moment, with the prompt
    // builder passed in so that the expected text can be built for the current endpoint. A phrase
    // shown earlier can therefore be refused now.
    const bool offered = ReceiverChatConnectionGate::offersConnectPhrase(
        visibleChatConnections(now()), text, *endpoint,
        [](const ReceiverConnectionWizard::ChatConnections::Inbox& inbox,
           const std::vector<ReceiverConnectionWizard::ChatConnections::Responsibility>& duties,
           std::string_view built) { return ReceiverConnectionWizard::connectInboxPrompt(inbox, duties, built); });
    // One way to the pasteboard, the same the wizard's copies take.
    return offered && wizardPort_.copy(text);
}

void ReceiverModel::notifyConnectionLists(bool scopeChanged, std::int64_t observedAtMs)
{
    // The scope is read once, so every session in this round is told the same value even if a
    // handler changes the model meanwhile.
    const auto scope = connectionListScope();
    // A session's handlers may reach back into the model; walk a copy.
    const auto sessions = connectionLists_;
    for (const auto& [key, session] : sessions) {
        // The scope change goes first, so that a session already knows the new scope when the
        // connections read under it arrive.
        if (scopeChanged) session->scopeDidChange(scope);
        session->observedConnections(chatConnections_, scope, observedAtMs);
    }
}

void ReceiverModel::openConnectionList(std::optional<Host> host)
{
    // The session is created and opened before the signal goes out, so a receiver of the signal
    // that looks up the key finds it ready.
    connectionList(host)->open();
    emit connectionListRequested(QString::fromStdString(ReceiverChatConnectionGate::listKey(host)));
}

void ReceiverModel::setQuickCopyPurpose(ReceiverConnectionWizard::CopyPurpose purpose)
{
    set(Property::quickCopyPurpose, quickCopyPurpose_, purpose);
    set(Property::quickCopyNotice, quickCopyNotice_, std::nullopt);
}

// Builds the request text for the chosen purpose and environment and copies it through the
// wizard's port. It returns false without touching the notice when there is no text or the account
// has a blocker; only a real copy attempt, successful or not, sets one.
bool ReceiverModel::copyQuickConnectionRequest()
{
    const auto text = ReceiverConnectionGuide::quickCopyRequest(quickCopyPurpose_, displayEnvironment_);
    if (!text) return false;
    const Json* management = account_.management() ? &*account_.management() : nullptr;
    if (ReceiverConnectionGuide::connectionBlocker(management)) return false;
    const bool copied = wizardPort_.copy(*text);
    set(Property::quickCopyNotice, quickCopyNotice_,
        std::string(copied ? "복사했습니다." : "복사하지 못했습니다. 다시 시도해 주세요."));
    return copied;
}

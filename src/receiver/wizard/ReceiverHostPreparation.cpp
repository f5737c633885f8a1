/*
 * Tracks the preparation of one host through two exchanges, a status query and a preparation
 * request. Both set the loading flag, so neither can start while the other awaits its first
 * answer. select fixes the host and generation, a query must then store a snapshot, and
 * beginPrepare decides from that snapshot whether a preparation may start. finishQuery is matched
 * by serial, while accept, finishPrepare and prepareFailed are matched by request identifier.
 * running, canContinue and needsStep are derived from the stored snapshot and flags.
 */
#include "receiver/wizard/ReceiverHostPreparation.h"

#include "common/Crypto.h"

#include <algorithm>
#include <cctype>

void ReceiverHostPreparation::select(std::optional<Host> newHost, const std::optional<std::string>& newGeneration)
{
    // Selecting the same pair again must keep the snapshot and any request in flight, so nothing
    // is reset here.
    if (newHost == host && newGeneration == generation)
        return;
    host = newHost;
    generation = newGeneration;
    value.reset();
    requestID.reset();
    operationID.reset();
    loading = false;
    failedRead = false;
    // Replies to queries sent before this change no longer match.
    ++querySerial;
}

std::optional<std::int64_t> ReceiverHostPreparation::beginQuery()
{
    if (!host || !generation || loading)
        return std::nullopt;
    ++querySerial;
    loading = true;
    failedRead = false;
    return querySerial;
}

void ReceiverHostPreparation::finishQuery(const nlohmann::json* result, std::int64_t serial,
                                          const std::optional<std::string>& currentGeneration)
{
    // A late reply leaves loading alone, because that flag may by now belong to a newer query.
    if (serial != querySerial || currentGeneration != generation)
        return;
    loading = false;
    const std::optional<Snapshot> snapshot = Snapshot::read(result);
    if (!snapshot || !host || snapshot->host != *host || !generation || snapshot->generation != *generation) {
        // The previous snapshot stays in value, but failedRead keeps canContinue false until a
        // later exchange clears the flag.
        failedRead = true;
        return;
    }
    if (value && snapshot->observedAtMs < value->observedAtMs)
        return;
    value = snapshot;
    // Taking over the identifiers lets acceptSnapshot follow a preparation that this object did
    // not start itself. A snapshot without them clears both.
    requestID = snapshot->requestID;
    operationID = snapshot->operationID;
}

std::optional<std::string> ReceiverHostPreparation::beginPrepare(
    bool official, const std::function<std::optional<std::string>()>& makeIdentifier)
{
    if (loading || !value)
        return std::nullopt;
    // The official installation has its own condition and does not look at canPrepare. It is
    // refused when its path is already occupied.
    if (official) {
        const Item* tool = value->cli();
        if (!value->officialNeeded() || (tool && tool->officialPathInUse))
            return std::nullopt;
    } else if (!value->canPrepare) {
        return std::nullopt;
    }
    if (requestID && value->state == "running")
        return std::nullopt;

    // The identifier is made before any field changes, so a failure here leaves the state as it
    // was.
    std::optional<std::string> identifier = makeIdentifier ? makeIdentifier() : std::nullopt;
    if (!identifier)
        return std::nullopt;
    // Snapshot::read lower-cases the identifiers it reads and acceptSnapshot compares them
    // exactly, so an upper-case one would never match its own progress.
    std::transform(identifier->begin(), identifier->end(), identifier->begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    requestID = identifier;
    operationID.reset();
    loading = true;
    failedRead = false;
    return identifier;
}

std::optional<std::string> ReceiverHostPreparation::beginPrepare(bool official)
{
    return beginPrepare(official, [] { return Crypto::uuidText(); });
}

bool ReceiverHostPreparation::acceptSnapshot(const Snapshot& snapshot,
                                             const std::optional<std::string>& currentGeneration)
{
    if (!host || snapshot.host != *host)
        return false;
    if (!generation || snapshot.generation != *generation || currentGeneration != generation)
        return false;
    if (!requestID || snapshot.requestID != requestID)
        return false;
    // The first matching snapshot sets the operation. From then on a snapshot naming another
    // operation is refused, even under the same request.
    if (!snapshot.operationID || (operationID && operationID != snapshot.operationID))
        return false;
    // Snapshots may arrive out of order. With 2000 stored, 1500 is refused, while another 2000 is
    // taken.
    if (value && snapshot.observedAtMs < value->observedAtMs)
        return false;
    value = snapshot;
    operationID = snapshot.operationID;
    loading = false;
    failedRead = false;
    return true;
}

bool ReceiverHostPreparation::accept(const nlohmann::json* object,
                                     const std::optional<std::string>& currentGeneration, bool /*event*/)
{
    const std::optional<Snapshot> snapshot = Snapshot::read(object);
    return snapshot && acceptSnapshot(*snapshot, currentGeneration);
}

void ReceiverHostPreparation::finishPrepare(const nlohmann::json* result, std::string_view request,
                                            const std::optional<std::string>& currentGeneration)
{
    if (!requestID || *requestID != request || currentGeneration != generation)
        return;
    const std::optional<Snapshot> snapshot = Snapshot::read(result);
    if (snapshot && acceptSnapshot(*snapshot, currentGeneration))
        return;

    const bool sameScope = snapshot && host && snapshot->host == *host && generation
                           && snapshot->generation == *generation;
    // acceptSnapshot refuses a snapshot without identifiers, so this answer is handled apart.
    // Clearing the request lets a later attempt begin.
    if (sameScope && !snapshot->requestID && !snapshot->operationID
        && (snapshot->state == "busy" || snapshot->state == "unavailable")) {
        // The service started nothing; its answer is still the newest word.
        value = snapshot;
        loading = false;
        requestID.reset();
        operationID.reset();
        return;
    }
    // Progress has overtaken the reply: with an event at 2000 stored, a reply for the same
    // operation observed at 1500 is no failure and changes nothing.
    if (sameScope && snapshot->requestID == requestID && snapshot->operationID == operationID && value
        && value->observedAtMs > snapshot->observedAtMs)
        return;

    // Without a request identifier, acceptSnapshot refuses further progress of this preparation.
    loading = false;
    failedRead = true;
    requestID.reset();
    operationID.reset();
}

void ReceiverHostPreparation::prepareFailed(std::string_view request)
{
    if (!requestID || *requestID != request)
        return;
    loading = false;
    failedRead = true;
    requestID.reset();
    operationID.reset();
}

bool ReceiverHostPreparation::running() const
{
    return requestID && value && value->state == "running";
}

bool ReceiverHostPreparation::canContinue() const
{
    if (loading || failedRead || !value)
        return false;
    // Pending plugin reload counts as settled here but not in Snapshot::ready, so needsStep still
    // shows the step while canContinue already allows leaving it.
    const bool settled = value->state == "ready"
                         || (value->state == "userAction" && value->userAction == "reloadPlugins");
    return settled && value->allRequiredReady();
}

bool ReceiverHostPreparation::needsStep() const
{
    if (loading || failedRead || !value)
        return true;
    return !value->ready();
}

std::string_view ReceiverHostPreparation::updateCommand(const std::optional<std::string>& source)
{
    if (source == "homebrew")
        return "brew upgrade claude-code";
    if (source == "npm")
        return "npm install -g @anthropic-ai/claude-code@latest";
    // Covers "native" as well as an absent or unknown source.
    return "claude update";
}

std::string ReceiverHostPreparation::changeNotice(const std::optional<CLIChange>& change)
{
    if (!change)
        return {};
    // Both sentences begin with a space because they are appended directly to an explanation.
    if (change->kind == "official")
        return " 공식 설치본 Claude Code(" + change->to
               + ")를 설치했습니다. 모브라는 이 설치본을 쓰고, 터미널의 claude는 기존 설치본일 수 있습니다.";
    return " Claude Code를 업데이트했습니다(지금 " + change->to
           + "). 열려 있던 Claude 세션은 다시 시작하거나 /reload-plugins를 실행해야 모브라와 이어집니다.";
}

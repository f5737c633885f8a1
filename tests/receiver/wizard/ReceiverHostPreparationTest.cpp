/*
 * Drives a ReceiverHostPreparation as a plain value through its request cycle and checks its
 * public state after each step. A host and generation are selected first; beginQuery then hands
 * out a serial that finishQuery must present with the reply, and beginPrepare adopts a request id
 * that accept, finishPrepare and prepareFailed are matched against. Replies and events are JSON
 * objects built by snapshot(), whose timestamps, host, generation and ids decide whether they are
 * taken. The helpers known() and running() supply the two usual starting points, an idle snapshot
 * and an accepted running operation. Comparing whole copies shows that a refused input changed
 * nothing.
 */
#include "receiver/wizard/ReceiverHostPreparation.h"

#include <gtest/gtest.h>

using Json = nlohmann::json;
using ReceiverConnectionWizard::Host;

namespace {

// Keep this in lower case: one test passes the upper-case spelling to beginPrepare and expects
// exactly this text back.
const std::string requestA = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string requestB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// running() adopts operation1; operation2 plays the operation that does not belong to the request.
const std::string operation1 = "11111111-2222-4333-8444-555555555555";
const std::string operation2 = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// The defaults describe an idle Claude snapshot of gen-1 that allows a preparation, so a test
// names just what differs. Those names are designated initializers, which C++ requires in
// declaration order; reordering the members breaks the callers.
struct Fields {
    const char* host = "claude";
    const char* generation = "gen-1";
    // The baseline for the age checks: tests place replies around it, such as 999 as too old and
    // 1000 as still acceptable.
    double observedAtMs = 1000;
    const char* state = "idle";
    bool canPrepare = true;
    // An empty optional here leaves its key out of the JSON altogether instead of writing a null.
    std::optional<std::string> requestId{};
    std::optional<std::string> operationId{};
    std::optional<std::string> failure{};
    bool cliReady = true;
};

// Builds the reply as the JSON a host would send. The phase stays "checking" whatever the state
// is, so no test here depends on it.
Json snapshot(const Fields& f)
{
    Json object{{"host", f.host},   {"accountGeneration", f.generation}, {"observedAtMs", f.observedAtMs},
                {"state", f.state}, {"phase", "checking"},              {"canPrepare", f.canPrepare}};
    // The order matters: the official installation test erases or edits the cli entry through
    // index 1.
    object["items"] = Json::array({
        {{"kind", "desktopApplication"}, {"required", true}, {"state", "ready"}},
        {{"kind", "cli"}, {"required", true}, {"state", f.cliReady ? "ready" : "missing"}},
        {{"kind", "sessionPlugin"}, {"required", true}, {"state", "ready"}},
    });
    if (f.requestId)
        object["requestId"] = *f.requestId;
    if (f.operationId)
        object["operationId"] = *f.operationId;
    if (f.failure)
        object["failure"] = *f.failure;
    return object;
}

// beginPrepare takes a source of ids instead of an id, so this makes one that yields the same text
// at each call. The string is captured by value because the returned function outlives the
// parameter.
std::function<std::optional<std::string>()> fixedId(std::string id)
{
    return [id] { return std::optional<std::string>(id); };
}

// Must equal the default of Fields::generation, since finishQuery and accept compare the
// generation inside the reply as well as the one passed to them.
const std::optional<std::string> gen1 = "gen-1";
const std::optional<std::string> gen2 = "gen-2";

// Selected for Claude Code with a known snapshot that allows a preparation.
ReceiverHostPreparation known(const Fields& fields = {})
{
    ReceiverHostPreparation preparation;
    preparation.select(Host::claude, gen1);
    // The dereference relies on the select above: beginQuery returns nothing without both a host
    // and a generation, or while a request is in flight.
    const std::int64_t serial = *preparation.beginQuery();
    const Json reply = snapshot(fields);
    // The fields must keep host claude and gen-1. A reply naming another host or generation is
    // rejected and would leave no snapshot and failedRead set.
    preparation.finishQuery(&reply, serial, gen1);
    return preparation;
}

// A preparation sent with requestA and its operation accepted from an event.
ReceiverHostPreparation running()
{
    ReceiverHostPreparation preparation = known();
    // EXPECT is used because a fatal ASSERT can only appear in a function returning void, and this
    // helper returns the model.
    EXPECT_EQ(preparation.beginPrepare(false, fixedId(requestA)), requestA);
    // The event has to repeat the request id, bring an operation id and be no older than the 1000
    // held by known(). Accepting it ends loading, so a query may be started while the operation
    // runs.
    const Json event = snapshot({.observedAtMs = 2000, .state = "running", .requestId = requestA, .operationId = operation1});
    EXPECT_TRUE(preparation.accept(&event, gen1, true));
    return preparation;
}

} // namespace

TEST(HostPreparation, SelectingTheSameHostAndGenerationChangesNothing)
{
    ReceiverHostPreparation preparation = known();
    // The copy is compared as a whole, so even a bumped serial would show up as a change.
    const ReceiverHostPreparation before = preparation;
    preparation.select(Host::claude, gen1);
    EXPECT_EQ(preparation, before);

    preparation.select(Host::claude, gen2);
    // Moving the serial on is what makes a reply to a query sent before the switch unrecognisable;
    // the old snapshot goes too, as it describes another generation.
    EXPECT_EQ(preparation.querySerial, before.querySerial + 1);
    EXPECT_EQ(preparation.value, std::nullopt);
    EXPECT_FALSE(preparation.loading);
    EXPECT_EQ(preparation.generation, gen2);
}

TEST(HostPreparation, AQueryOfAnEarlierGenerationIsNeverApplied)
{
    ReceiverHostPreparation preparation;
    preparation.select(Host::claude, gen1);
    const std::int64_t serial = *preparation.beginQuery();
    EXPECT_TRUE(preparation.loading);

    preparation.select(Host::claude, gen2);
    EXPECT_FALSE(preparation.loading);
    const Json oldReply = snapshot({});
    // The late reply is refused whichever generation the caller reports as current, gen1 included,
    // because the selection has moved on since its serial was issued. It is not counted as a
    // failed read either, as nobody is waiting for it any more.
    for (const std::optional<std::string>& current : {gen1, gen2}) {
        SCOPED_TRACE(current.value_or("-"));
        preparation.finishQuery(&oldReply, serial, current);
        EXPECT_EQ(preparation.value, std::nullopt);
        EXPECT_FALSE(preparation.failedRead);
    }

    // A fresh query of the new generation whose reply still names the old one.
    const std::int64_t fresh = *preparation.beginQuery();
    // Here the serial and the current generation match and just the content is wrong, so the
    // awaited query ends as a failed read.
    preparation.finishQuery(&oldReply, fresh, gen2);
    EXPECT_EQ(preparation.value, std::nullopt);
    EXPECT_TRUE(preparation.failedRead);
}

TEST(HostPreparation, QueryNeedsASelectionAndNoRequestInFlight)
{
    ReceiverHostPreparation none;
    EXPECT_EQ(none.beginQuery(), std::nullopt);
    // A host without a generation does not count as a selection.
    none.select(Host::codex, std::nullopt);
    EXPECT_EQ(none.beginQuery(), std::nullopt);

    ReceiverHostPreparation preparing = known();
    // A pending preparation occupies the same loading slot as a query, so neither can start during
    // the other.
    ASSERT_TRUE(preparing.beginPrepare(false, fixedId(requestA)));
    EXPECT_EQ(preparing.beginQuery(), std::nullopt);

    ReceiverHostPreparation querying;
    querying.select(Host::claude, gen1);
    const std::int64_t first = *querying.beginQuery();
    EXPECT_EQ(querying.beginQuery(), std::nullopt);
    // The refused second call must not advance the serial, or the reply to the first query would
    // no longer match.
    EXPECT_EQ(first, querying.querySerial);
}

TEST(HostPreparation, UnusableQueryRepliesMarkTheReadFailedAndKeepTheSnapshot)
{
    struct Case { const char* name; std::optional<Json> reply; };
    // The foreign snapshots carry 5000, newer than the held 1000, so their refusal comes from host
    // or generation and not from age.
    const Case cases[] = {
        {"no result", std::nullopt},
        {"invalid", Json{{"host", "claude"}}},
        {"other host", snapshot({.host = "codex", .observedAtMs = 5000})},
        {"other generation", snapshot({.generation = "gen-9", .observedAtMs = 5000})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiverHostPreparation preparation = known();
        const auto held = preparation.value;
        const std::int64_t serial = *preparation.beginQuery();
        // A null pointer stands for a request that produced no result.
        preparation.finishQuery(c.reply ? &*c.reply : nullptr, serial, gen1);
        EXPECT_TRUE(preparation.failedRead);
        EXPECT_FALSE(preparation.loading);
        EXPECT_EQ(preparation.value, held);
    }
}

TEST(HostPreparation, OlderQueryReplyIsDroppedWithoutFailure)
{
    ReceiverHostPreparation preparation = known({.observedAtMs = 1000});
    struct Case { double observedAtMs; bool replaced; };
    // The boundary is inclusive. Against a held 1000, a reply of 999 is dropped and the state
    // stays idle, while 1000 and 1001 replace it with ready. A dropped reply still ends loading
    // and is no failure, since the newer snapshot remains valid.
    for (const Case c : {Case{999, false}, Case{1000, true}, Case{1001, true}}) {
        SCOPED_TRACE(c.observedAtMs);
        // Each case works on its own copy, so a replaced snapshot cannot shift the baseline for
        // the next.
        ReceiverHostPreparation copy = preparation;
        const std::int64_t serial = *copy.beginQuery();
        const Json reply = snapshot({.observedAtMs = c.observedAtMs, .state = "ready"});
        copy.finishQuery(&reply, serial, gen1);
        EXPECT_FALSE(copy.failedRead);
        EXPECT_FALSE(copy.loading);
        EXPECT_EQ(copy.value->state, c.replaced ? "ready" : "idle");
    }
}

TEST(HostPreparation, QueryReplyTakesTheSnapshotIdentifiers)
{
    ReceiverHostPreparation preparation = running();
    // Possible although an operation is running, because running() leaves loading cleared.
    const std::int64_t serial = *preparation.beginQuery();
    const Json same = snapshot({.observedAtMs = 3000, .state = "running", .requestId = requestA, .operationId = operation1});
    preparation.finishQuery(&same, serial, gen1);
    EXPECT_TRUE(preparation.running());

    const std::int64_t next = *preparation.beginQuery();
    // Carries no ids, and the model takes that over: the request and operation ids it held are
    // cleared, which ends the running state even though no closing event arrived.
    const Json ended = snapshot({.observedAtMs = 4000, .state = "ready"});
    preparation.finishQuery(&ended, next, gen1);
    EXPECT_FALSE(preparation.running());
    EXPECT_EQ(preparation.requestID, std::nullopt);
    EXPECT_EQ(preparation.operationID, std::nullopt);
    EXPECT_FALSE(preparation.failedRead);
}

TEST(HostPreparation, PreparationStartsOnlyWhenTheSnapshotAllowsIt)
{
    ReceiverHostPreparation unknown;
    unknown.select(Host::claude, gen1);
    EXPECT_EQ(unknown.beginPrepare(false, fixedId(requestA)), std::nullopt) << "nothing known yet";

    ReceiverHostPreparation refused = known({.canPrepare = false});
    EXPECT_EQ(refused.beginPrepare(false, fixedId(requestA)), std::nullopt);

    ReceiverHostPreparation noIdentifier = known();
    // When the id source yields nothing, the start is refused before loading is set; otherwise the
    // model would wait for a request that was never sent.
    EXPECT_EQ(noIdentifier.beginPrepare(false, [] { return std::optional<std::string>(); }), std::nullopt);
    EXPECT_FALSE(noIdentifier.loading);

    ReceiverHostPreparation started = known();
    // The id is normalised to lower case before it is stored and returned, so later comparisons
    // with replies see one spelling.
    EXPECT_EQ(started.beginPrepare(false, fixedId("0F8FAD5B-D9CB-469F-A165-70867728950E")), requestA);
    EXPECT_EQ(started.requestID, requestA);
    EXPECT_TRUE(started.loading);
    EXPECT_EQ(started.beginPrepare(false, fixedId(requestB)), std::nullopt) << "one request at a time";

    // The event behind running() has canPrepare true and loading is already cleared, so the
    // refusal comes from the operation in progress.
    ReceiverHostPreparation busy = running();
    EXPECT_EQ(busy.beginPrepare(false, fixedId(requestB)), std::nullopt) << "a running preparation";
}

TEST(HostPreparation, OfficialInstallationRequiresTheSnapshotToNeedIt)
{
    ReceiverHostPreparation codex;
    codex.select(Host::codex, gen1);
    const std::int64_t serial = *codex.beginQuery();
    // canPrepare is true in this snapshot, yet the request with the first argument true is refused
    // for Codex.
    const Json codexReply = snapshot({.host = "codex", .state = "failed", .failure = "cliSourceUnsupported"});
    codex.finishQuery(&codexReply, serial, gen1);
    ASSERT_TRUE(codex.value);
    EXPECT_EQ(codex.beginPrepare(true, fixedId(requestA)), std::nullopt);

    ReceiverHostPreparation claude;
    claude.select(Host::claude, gen1);
    const std::int64_t claudeSerial = *claude.beginQuery();
    // canPrepare is false here and the official request still goes through: that route depends on
    // the failure and the cli entry, not on the flag that governs an ordinary preparation.
    Json claudeReply = snapshot({.state = "failed", .canPrepare = false, .failure = "cliSourceUnsupported"});
    // Removes the cli entry, leaving the desktop application and the session plugin.
    claudeReply["items"].erase(1);
    claude.finishQuery(&claudeReply, claudeSerial, gen1);
    // Without an id source beginPrepare makes its own id. The checks below cover the length of 36
    // and the lower-case hexadecimal and hyphen alphabet, not the position of the hyphens.
    const std::optional<std::string> id = claude.beginPrepare(true);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 36u);
    for (char c : *id)
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-') << c;
    EXPECT_TRUE(claude.loading);

    ReceiverHostPreparation taken;
    taken.select(Host::claude, gen1);
    const std::int64_t takenSerial = *taken.beginQuery();
    Json takenReply = snapshot({.state = "failed", .failure = "cliUpdateFailed", .cliReady = false});
    takenReply["items"][1]["source"] = "npm";
    takenReply["items"][1]["officialPathInUse"] = true;
    taken.finishQuery(&takenReply, takenSerial, gen1);
    // Needing the official installation and being able to start it are separate questions:
    // officialNeeded stays true while officialPathInUse blocks the request.
    EXPECT_TRUE(taken.value->officialNeeded());
    EXPECT_EQ(taken.beginPrepare(true, fixedId(requestA)), std::nullopt) << "the official place is taken";
}

TEST(HostPreparation, EventsCountOnlyForThisPreparation)
{
    struct Case { const char* name; Fields fields; std::optional<std::string> current; bool accepted; };
    // The first case is a valid event, and the others each change one thing in it or in the
    // generation passed alongside. The last two pin the age limit against the held 1000: 999 is
    // refused, 1000 accepted.
    const Case cases[] = {
        {"first progress", {.observedAtMs = 1500, .state = "running", .requestId = requestA, .operationId = operation1}, gen1, true},
        {"no request id", {.observedAtMs = 1500, .state = "running", .operationId = operation1}, gen1, false},
        {"other request", {.observedAtMs = 1500, .state = "running", .requestId = requestB, .operationId = operation1}, gen1, false},
        {"no operation id", {.observedAtMs = 1500, .state = "running", .requestId = requestA}, gen1, false},
        {"other host", {.host = "codex", .observedAtMs = 1500, .state = "running", .requestId = requestA, .operationId = operation1}, gen1, false},
        {"other generation", {.generation = "gen-2", .observedAtMs = 1500, .state = "running", .requestId = requestA, .operationId = operation1}, gen1, false},
        {"model moved on", {.observedAtMs = 1500, .state = "running", .requestId = requestA, .operationId = operation1}, gen2, false},
        {"older than held", {.observedAtMs = 999, .state = "running", .requestId = requestA, .operationId = operation1}, gen1, false},
        {"as old as held", {.observedAtMs = 1000, .state = "running", .requestId = requestA, .operationId = operation1}, gen1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiverHostPreparation preparation = known();
        ASSERT_TRUE(preparation.beginPrepare(false, fixedId(requestA)));
        // Taken after beginPrepare, so the comparison for refused events also proves that the
        // request is still pending with loading set.
        const ReceiverHostPreparation before = preparation;
        const Json event = snapshot(c.fields);
        EXPECT_EQ(preparation.accept(&event, c.current, true), c.accepted);
        if (c.accepted) {
            EXPECT_FALSE(preparation.loading);
            EXPECT_EQ(preparation.operationID, operation1);
            EXPECT_EQ(preparation.requestID, requestA);
        } else {
            EXPECT_EQ(preparation, before);
        }
    }
}

TEST(HostPreparation, OutOfOrderAndForeignOperationEventsAreIgnored)
{
    ReceiverHostPreparation preparation = running();
    const Json newer = snapshot({.observedAtMs = 3000, .state = "running", .requestId = requestA, .operationId = operation1});
    const Json older = snapshot({.observedAtMs = 2500, .state = "ready", .requestId = requestA, .operationId = operation1});
    // Newest of the three and with the right request id, but refused because the operation id was
    // fixed by the first accepted event. Both refused events say "ready", so taking either would
    // show in the state checked below.
    const Json foreign = snapshot({.observedAtMs = 4000, .state = "ready", .requestId = requestA, .operationId = operation2});
    EXPECT_TRUE(preparation.accept(&newer, gen1, true));
    EXPECT_FALSE(preparation.accept(&older, gen1, true));
    EXPECT_FALSE(preparation.accept(&foreign, gen1, true));
    EXPECT_EQ(preparation.value->observedAtMs, 3000);
    EXPECT_EQ(preparation.value->state, "running");
    EXPECT_EQ(preparation.operationID, operation1);
}

TEST(HostPreparation, PrepareReplyOutcomes)
{
    // The last four members are the expected state afterwards; runningFirst picks whether an event
    // has already been accepted before the reply arrives.
    struct Case {
        const char* name;
        bool runningFirst;
        std::optional<Json> reply;
        std::string request;
        std::optional<std::string> current;
        bool failed; bool loading; std::optional<std::string> requestID; std::optional<std::string> state;
    };
    // Without ids, "busy" and "unavailable" are taken as answers and release the request, the
    // latter even at 500 against a held 1000, while "failed" counts as a failed read and keeps the
    // old snapshot. A reply for another request or account leaves the request pending. After
    // running(), which holds 2000, a reply at 1500 is harmless if it names the same operation, but
    // naming another one drops the request and keeps the held snapshot.
    const Case cases[] = {
        {"progress of this request", false,
         snapshot({.observedAtMs = 2000, .state = "ready", .requestId = requestA, .operationId = operation1}),
         requestA, gen1, false, false, requestA, "ready"},
        {"busy without identifiers", false, snapshot({.observedAtMs = 2000, .state = "busy"}),
         requestA, gen1, false, false, std::nullopt, "busy"},
        {"unavailable without identifiers", false, snapshot({.observedAtMs = 500, .state = "unavailable"}),
         requestA, gen1, false, false, std::nullopt, "unavailable"},
        {"failed without identifiers", false, snapshot({.observedAtMs = 2000, .state = "failed"}),
         requestA, gen1, true, false, std::nullopt, "idle"},
        {"invalid reply", false, Json{{"ok", true}}, requestA, gen1, true, false, std::nullopt, "idle"},
        {"no result", false, std::nullopt, requestA, gen1, true, false, std::nullopt, "idle"},
        {"reply to another request", false, snapshot({.observedAtMs = 2000, .state = "busy"}),
         requestB, gen1, false, true, requestA, "idle"},
        {"account changed", false, snapshot({.observedAtMs = 2000, .state = "busy"}),
         requestA, gen2, false, true, requestA, "idle"},
        {"older reply of the running operation", true,
         snapshot({.observedAtMs = 1500, .state = "running", .requestId = requestA, .operationId = operation1}),
         requestA, gen1, false, false, requestA, "running"},
        {"older reply of another operation", true,
         snapshot({.observedAtMs = 1500, .state = "running", .requestId = requestA, .operationId = operation2}),
         requestA, gen1, true, false, std::nullopt, "running"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiverHostPreparation preparation = c.runningFirst ? running() : known();
        // running() has already sent requestA, and a second beginPrepare would be refused.
        if (!c.runningFirst) {
            ASSERT_TRUE(preparation.beginPrepare(false, fixedId(requestA)));
        }
        preparation.finishPrepare(c.reply ? &*c.reply : nullptr, c.request, c.current);
        EXPECT_EQ(preparation.failedRead, c.failed);
        EXPECT_EQ(preparation.loading, c.loading);
        EXPECT_EQ(preparation.requestID, c.requestID);
        // An operation id must not outlive the request it belongs to.
        if (!c.requestID) {
            EXPECT_EQ(preparation.operationID, std::nullopt);
        }
        // Guards the dereference that follows. No outcome in the table discards the snapshot; a
        // failure leaves the previous one in place.
        ASSERT_TRUE(preparation.value);
        EXPECT_EQ(preparation.value->state, c.state);
    }
}

TEST(HostPreparation, FailedPrepareRequestEndsOnlyThatRequest)
{
    ReceiverHostPreparation preparation = running();
    // A failure reported for some other request must leave the running operation alone.
    preparation.prepareFailed(requestB);
    EXPECT_TRUE(preparation.running());
    preparation.prepareFailed(requestA);
    EXPECT_FALSE(preparation.running());
    EXPECT_TRUE(preparation.failedRead);
    EXPECT_FALSE(preparation.loading);
    EXPECT_EQ(preparation.requestID, std::nullopt);
    EXPECT_EQ(preparation.operationID, std::nullopt);

    const std::int64_t serial = *preparation.beginQuery();
    // The flag is cleared as soon as the query starts, without waiting for its reply.
    EXPECT_FALSE(preparation.failedRead) << "the next query clears the failure";
    EXPECT_GT(serial, 0);
}

TEST(HostPreparation, ContinueAndStepNeeds)
{
    // The two expectations are not opposites: "reloadPlugins" lets the user continue and still
    // asks for a step, whereas "osApproval" blocks. A "ready" state is not enough either when a
    // required item is missing.
    struct Case { const char* name; Fields fields; std::optional<std::string> userAction; bool canContinue; bool needsStep; };
    const Case cases[] = {
        {"ready", {.state = "ready"}, std::nullopt, true, false},
        {"ready with a missing cli", {.state = "ready", .cliReady = false}, std::nullopt, false, true},
        {"reload plugins", {.state = "userAction"}, "reloadPlugins", true, true},
        {"os approval", {.state = "userAction"}, "osApproval", false, true},
        {"idle", {.state = "idle"}, std::nullopt, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json reply = snapshot(c.fields);
        // Fields has no member for this key, so it is added to the finished JSON.
        if (c.userAction)
            reply["userAction"] = *c.userAction;
        ReceiverHostPreparation preparation;
        preparation.select(Host::claude, gen1);
        const std::int64_t serial = *preparation.beginQuery();
        // Before the first reply nothing is known, which counts as needing a step and not being
        // able to continue.
        EXPECT_FALSE(preparation.canContinue());
        EXPECT_TRUE(preparation.needsStep());
        preparation.finishQuery(&reply, serial, gen1);
        EXPECT_EQ(preparation.canContinue(), c.canContinue);
        EXPECT_EQ(preparation.needsStep(), c.needsStep);
    }

    ReceiverHostPreparation failed = known({.state = "ready"});
    // Set directly to isolate the flag: a failed read overrides a held snapshot that is otherwise
    // ready.
    failed.failedRead = true;
    EXPECT_FALSE(failed.canContinue());
    EXPECT_TRUE(failed.needsStep());
    // A model with no host selected needs a step too.
    EXPECT_TRUE(ReceiverHostPreparation{}.needsStep());
}

TEST(HostPreparation, UpdateCommandBySource)
{
    struct Case { std::optional<std::string> source; std::string_view command; };
    // The match is exact and case-sensitive: "homebrew" gives the brew command, but "Homebrew"
    // falls back to "claude update", as does a missing source.
    const Case cases[] = {
        {"homebrew", "brew upgrade claude-code"},
        {"npm", "npm install -g @anthropic-ai/claude-code@latest"},
        {"native", "claude update"},
        {"Homebrew", "claude update"},
        {std::nullopt, "claude update"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source.value_or("-"));
        EXPECT_EQ(ReceiverHostPreparation::updateCommand(c.source), c.command);
    }
}

// Both notices start with a space and no change gives an empty string, so the result can be
// appended to other text without a check. The literals are compared in full, so any change of
// wording or spacing must be made here as well.
TEST(HostPreparation, ChangeNoticeWrapsTheVersionExactly)
{
    using Change = ReceiverHostPreparation::CLIChange;
    EXPECT_EQ(ReceiverHostPreparation::changeNotice(std::nullopt), "");
    // The first member picks the wording and the second is inserted unchanged, so "2.1.400"
    // appears as it is inside the parentheses.
    EXPECT_EQ(ReceiverHostPreparation::changeNotice(Change{"official", "2.1.400"}),
              " 공식 설치본 Claude Code(2.1.400)를 설치했습니다. 모브라는 이 설치본을 쓰고, 터미널의 claude는 기존 설치본일 수 있습니다.");
    EXPECT_EQ(ReceiverHostPreparation::changeNotice(Change{"updated", "2.2"}),
              " Claude Code를 업데이트했습니다(지금 2.2). 열려 있던 Claude 세션은 다시 시작하거나 /reload-plugins를 실행해야 모브라와 이어집니다.");
}

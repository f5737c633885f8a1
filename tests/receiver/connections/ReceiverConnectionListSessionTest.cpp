/*
 * Checks the connection list in two layers: the snapshot, a plain value that filters, ages and
 * pages rows, and the session, which reads, copies and takes pushes around one snapshot. The
 * session tests run on a Harness that replaces clock, scope, endpoint, reader, clipboard writer
 * and timers, so a test decides when a read is answered and what the world looks like by then. The
 * usual path is open or refresh, a completion waiting in `pending`, an optional change to the
 * harness, an answer, then checks on snapshot, notice and flags. Answers are taken oldest first,
 * which is how late replies to abandoned reads are staged. Many tests are tables of cases, each
 * run on a new snapshot or Harness.
 */
#include "receiver/connections/ReceiverConnectionListSession.h"

#include <gtest/gtest.h>

#include <deque>

using ReceiverConnectionWizard::ChatConnections;
using ReceiverConnectionWizard::HostStatistics;
using Host = ReceiverConnectionWizard::Host;
using Connection = ChatConnections::Connection;
using Session = ReceiverConnectionListSession;

namespace {

// In milliseconds and exactly on a second, so adding 999 stays within 15:04:05 while adding 60'000
// gives 15:05:05. The expected date texts below depend on this.
constexpr std::int64_t listT0 = 1'767'625'445'000; // 2026-01-05 15:04:05 UTC
const std::string endpointText = "https://mcp.example/mcp";

// Without `inboxId` the row has no inbox and cannot be copied. It has exactly one responsibility,
// which is where "roles 1" in the expected copied phrase comes from.
Connection row(std::int64_t id, Host host, bool receiving = true, std::optional<std::string> inboxId = std::nullopt)
{
    Connection c;
    c.id = id;
    c.host = host;
    c.accountName = "모브라";
    c.receiving = receiving;
    c.responsibilities = {{"#help", "배포", "배포 질문", true}};
    if (inboxId) c.inbox = ChatConnections::Inbox{*inboxId, "#help", std::nullopt};
    return c;
}

// The observation time is stored as a double, which is why expectations cast `listT0` before
// comparing.
ChatConnections record(std::vector<Connection> rows, std::int64_t observedAtMs = listT0, std::int64_t offline = 0)
{
    ChatConnections value;
    value.available = true;
    value.observedAtMs = static_cast<double>(observedAtMs);
    value.connections = std::move(rows);
    value.offlineClaude = offline;
    return value;
}

// In this unfiltered record the ids equal the indices. A Claude list drops row 0, so there
// `connections.at(0)` is id 1 and `at(1)` is id 2 with inbox "in-2".
ChatConnections mixed()
{
    return record({row(0, Host::codex, true, "in-c"), row(1, Host::claude, true, "in-1"),
                   row(2, Host::claude, true, "in-2")});
}

// A session over fakes: reads wait in `pending` until the test answers them,
// timers in `timers` until it fires them.
struct Harness {
    // Copies of a Timer share `over`, so a copy handed out by armed() and the cancel function
    // given to the session act on the same flag as the entry in `timers`.
    struct Timer {
        std::chrono::milliseconds delay;
        std::function<void()> fire;
        // Cancelled or fired.
        std::shared_ptr<bool> over = std::make_shared<bool>(false);
    };

    // The session gets `scope`, `endpoint`, `now` and `writeSucceeds` through callbacks that look
    // at these fields when called. Changing one between a request and its answer therefore
    // simulates a change the session was not told about.
    std::optional<std::string> scope = "gen-1";
    std::optional<std::string> endpoint = endpointText;
    std::int64_t now = listT0;
    std::deque<Session::Completion> pending;
    std::vector<std::string> written;
    bool writeSucceeds = true;
    int changes = 0;
    std::vector<Timer> timers;
    // Declared last so that it is destroyed first, while the fields its callbacks refer to still
    // exist.
    std::shared_ptr<Session> session;

    // The callbacks capture `this`, so a Harness has to stay where it was built; a copied or moved
    // one would leave the session pointing at the old object.
    explicit Harness(std::optional<Host> host)
    {
        Session::Services services;
        services.now = [this] { return now; };
        // Only `endpointText` has a known environment. Other endpoints give nullopt, which drives
        // the "unknown endpoint" copy case.
        services.environmentName = [](std::string_view e) -> std::optional<std::string> {
            if (e == endpointText) return std::string("상용");
            return std::nullopt;
        };
        // Puts inbox id, number of roles and endpoint into the phrase, so one string comparison
        // shows which inbox, roles and endpoint the session passed.
        services.connectInboxPrompt = [](const ChatConnections::Inbox& inbox,
                                         const std::vector<ChatConnections::Responsibility>& roles,
                                         std::string_view e) -> std::optional<std::string> {
            return "connect " + inbox.id + " roles " + std::to_string(roles.size()) + " via " + std::string(e);
        };
        // A fixed locale and time zone keep the expected Korean date texts independent of the
        // machine running the tests.
        services.dateFormat = {"ko_KR", "UTC"};
        // The returned cancel function holds the shared flag rather than a reference to the Timer,
        // because a later push_back may reallocate `timers`.
        services.schedule = [this](std::chrono::milliseconds delay, std::function<void()> fire) {
            timers.push_back({delay, std::move(fire)});
            return std::function<void()>([over = timers.back().over] { *over = true; });
        };
        session = Session::create(
            host, [this] { return scope; }, [this] { return endpoint; },
            [this](Session::Completion done) { pending.push_back(std::move(done)); },
            [this](const std::string& text) {
                // The text is recorded before the result is returned, so a refused write still
                // shows up in `written`.
                written.push_back(text);
                return writeSucceeds;
            },
            std::move(services));
        session->setChangeHandler([this] { ++changes; });
    }

    // Answers the oldest waiting read. With nothing waiting the assertion fails and leaves only
    // this helper; the calling test goes on.
    void answer(Session::ReadResult result)
    {
        ASSERT_FALSE(pending.empty());
        // The completion is taken off the queue before it runs, so the queue is already consistent
        // if the call leads to another read being queued.
        auto done = std::move(pending.front());
        pending.pop_front();
        done(std::move(result));
    }
    // The default reply scope equals the harness's default `scope`, so a plain reply passes the
    // scope check and a test names a scope only when that is its subject.
    void reply(ChatConnections value, std::optional<std::string> replyScope = "gen-1",
               std::optional<HostStatistics> statistics = std::nullopt)
    {
        answer(Session::Reply{std::move(value), std::move(replyScope), std::move(statistics)});
    }
    void fail() { answer(std::unexpected(Session::ReadError{"Movra 1"})); }

    // The timers neither cancelled nor fired.
    std::vector<Timer> armed() const
    {
        std::vector<Timer> found;
        for (const Timer& timer : timers)
            if (!*timer.over) found.push_back(timer);
        return found;
    }
    // The flag is set first, so the timer already counts as spent while its callback runs. `timer`
    // may be a copy from armed(), since the flag is shared.
    static void fire(const Timer& timer)
    {
        *timer.over = true;
        timer.fire();
    }

    // Opens the list and answers its first read with `value`.
    void openWith(ChatConnections value)
    {
        session->open();
        reply(std::move(value));
    }
};

std::vector<std::int64_t> ids(const ReceiverConnectionListSnapshot& snapshot)
{
    std::vector<std::int64_t> out;
    for (const auto& c : snapshot.connections) out.push_back(c.id);
    return out;
}

} // namespace

// Pins the age limits at both ends: a record 5000 ms old or 1000 ms ahead of the clock is
// accepted, while 6000 ms old or 1001 ms ahead is refused. A missing scope refuses even a fresh
// record.
TEST(ConnectionListSnapshot, ReplaceKeepsOnlyFreshRecordsUnderAScope)
{
    struct Case {
        const char* name;
        std::optional<Host> host;
        std::optional<std::string> scope;
        std::int64_t now;
        bool available;
        std::vector<std::int64_t> ids;
        std::int64_t offline;
    };
    const Case cases[] = {
        {"all hosts", std::nullopt, "g", listT0, true, {0, 1, 2}, 4},
        {"claude list", Host::claude, "g", listT0, true, {1, 2}, 4},
        {"codex list never counts offline Claude", Host::codex, "g", listT0, true, {0}, 0},
        {"no scope", std::nullopt, std::nullopt, listT0, false, {}, 0},
        {"5 s old", Host::claude, "g", listT0 + 5000, true, {1, 2}, 4},
        {"6 s old", Host::claude, "g", listT0 + 6000, false, {}, 0},
        {"1 s ahead", Host::claude, "g", listT0 - 1000, true, {1, 2}, 4},
        {"1.001 s ahead", Host::claude, "g", listT0 - 1001, false, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto snapshot = ReceiverConnectionListSnapshot::empty(c.host);
        // Page, expanded row and responsibility page start away from their defaults, so the checks
        // below can tell a reset from a value that was never set.
        snapshot.page = 3;
        snapshot.expandedID = 1;
        snapshot.responsibilityPage = 2;
        auto value = mixed();
        value.offlineClaude = 4;
        snapshot.replace(value, c.scope, c.now);
        // The given scope is stored even when the record is refused as too old; only the record's
        // own data is dropped.
        EXPECT_EQ(snapshot.scope, c.scope);
        EXPECT_EQ(snapshot.host, c.host);
        EXPECT_EQ(snapshot.available, c.available);
        // A refused record leaves 0 instead of its own time, just as its rows and offline count
        // are emptied.
        EXPECT_EQ(snapshot.observedAtMs, c.available ? static_cast<double>(listT0) : 0.0);
        EXPECT_EQ(ids(snapshot), c.ids);
        EXPECT_EQ(snapshot.offlineClaude, c.offline);
        EXPECT_EQ(snapshot.page, 0);
        EXPECT_FALSE(snapshot.expandedID);
        EXPECT_EQ(snapshot.responsibilityPage, 0);
    }
}

// An id that is not listed changes nothing at all, including the responsibility page. Expanding a
// row starts its responsibilities at page 0, and toggling the expanded row again collapses it.
TEST(ConnectionListSnapshot, ToggleExpandsCollapsesAndIgnoresUnknownRows)
{
    auto snapshot = ReceiverConnectionListSnapshot::empty(std::nullopt);
    snapshot.replace(mixed(), "g", listT0);
    snapshot.responsibilityPage = 2;
    snapshot.toggle(7);
    EXPECT_FALSE(snapshot.expandedID);
    EXPECT_EQ(snapshot.responsibilityPage, 2);
    snapshot.toggle(1);
    EXPECT_EQ(snapshot.expandedID, 1);
    EXPECT_EQ(snapshot.responsibilityPage, 0);
    // Moves off page 0 again, so switching directly from row 1 to row 2 has something to reset.
    snapshot.responsibilityPage = 1;
    snapshot.toggle(2);
    EXPECT_EQ(snapshot.expandedID, 2);
    EXPECT_EQ(snapshot.responsibilityPage, 0);
    snapshot.toggle(2);
    EXPECT_FALSE(snapshot.expandedID);

    // Row 0 is the Codex row and keeps its receiving flag; only Claude rows lose theirs.
    snapshot.markClaudeUnconfirmed();
    EXPECT_TRUE(snapshot.connections[0].receiving);
    EXPECT_FALSE(snapshot.connections[1].receiving);
    // Invalidating must leave nothing of the old list behind, so the whole value is compared with
    // an empty snapshot of the same host.
    snapshot.invalidate();
    EXPECT_EQ(snapshot, ReceiverConnectionListSnapshot::empty(std::nullopt));
}

TEST(ConnectionListSession, OpenReadsAndAppliesTheReply)
{
    Harness h(Host::claude);
    HostStatistics statistics;
    statistics.confirmedTargets = 2;
    h.session->open();
    EXPECT_TRUE(h.session->presented());
    EXPECT_TRUE(h.session->loading());
    ASSERT_EQ(h.pending.size(), 1u);
    // Neither call may queue a second read while the first is unanswered; otherwise two answers
    // would compete for one list.
    h.session->open();
    h.session->refresh();
    EXPECT_EQ(h.pending.size(), 1u) << "a second open or a refresh in flight starts no read";
    h.reply(mixed(), "gen-1", statistics);
    EXPECT_FALSE(h.session->loading());
    EXPECT_EQ(ids(h.session->snapshot()), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(h.session->snapshot().scope, "gen-1");
    ASSERT_TRUE(h.session->statistics());
    EXPECT_EQ(h.session->statistics()->confirmedTargets, 2);
    EXPECT_FALSE(h.session->notice());
    EXPECT_GT(h.changes, 0);
}

// Closing abandons the read in flight, and reopening starts its own. A reply must therefore be
// tied to the request it answers, not merely to the list being open and loading.
TEST(ConnectionListSession, ReplyAfterCloseAndReopenIsIgnored)
{
    Harness h(Host::claude);
    h.session->open();
    h.session->close();
    EXPECT_FALSE(h.session->loading());
    h.session->open();
    ASSERT_EQ(h.pending.size(), 2u);
    // Answers the abandoned read, which is the older of the two. Row 5 would appear in the list if
    // the session took it for the new one.
    h.reply(record({row(5, Host::claude)}));
    EXPECT_TRUE(h.session->loading()) << "the first read's reply is stale";
    EXPECT_TRUE(h.session->snapshot().connections.empty());
    h.reply(mixed());
    EXPECT_FALSE(h.session->loading());
    EXPECT_EQ(ids(h.session->snapshot()), (std::vector<std::int64_t>{1, 2}));

    h.session->close();
    h.session->refresh();
    EXPECT_EQ(h.pending.size(), 0u) << "a closed list is not read";
}

TEST(ConnectionListSession, ReplyIsHeldAfterTheSessionIsGone)
{
    Harness h(Host::claude);
    h.session->open();
    // The completion is moved out and outlives the session, as with a service that answers late.
    // There is no expectation after the call; the point is that it returns without using the
    // session.
    auto done = std::move(h.pending.front());
    h.session.reset();
    done(Session::Reply{mixed(), "gen-1", std::nullopt}); // must not touch the freed session
}

// A reply is accepted only if its scope matches the scope current at that moment, and also the
// scope at the request if there was one. For example, asked under gen-1 and answered with gen-2
// while gen-2 is current is refused, though asked with no scope it is accepted.
TEST(ConnectionListSession, ReplyScopeChecks)
{
    struct Case {
        const char* name;
        std::optional<std::string> scopeAtRequest;
        std::optional<std::string> scopeAtReply;
        std::optional<std::string> replyScope;
        bool accepted;
    };
    const Case cases[] = {
        {"same scope throughout", "gen-1", "gen-1", "gen-1", true},
        {"reply without scope", "gen-1", "gen-1", std::nullopt, false},
        {"reply of another scope", "gen-1", "gen-1", "gen-2", false},
        {"scope gone at the reply", "gen-1", std::nullopt, "gen-1", false},
        {"requested under another scope", "gen-1", "gen-2", "gen-2", false},
        {"requested without scope", std::nullopt, "gen-2", "gen-2", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(std::nullopt);
        // Set before open(), because the scope in force when the read starts is one of the values
        // compared.
        h.scope = c.scopeAtRequest;
        h.session->open();
        h.scope = c.scopeAtReply;
        h.reply(mixed(), c.replyScope);
        EXPECT_EQ(h.session->snapshot().available, c.accepted);
        EXPECT_EQ(h.session->snapshot().connections.size(), c.accepted ? 3u : 0u);
        EXPECT_EQ(h.session->notice(),
                  c.accepted ? std::nullopt : std::optional<std::string>("계정 연결을 확인한 뒤 새로고침하세요."));
    }
}

// A record 6000 ms old passes the scope check but fails the age limit. The list ends up empty
// without a notice, unlike a scope mismatch or a failed read, which both set one.
TEST(ConnectionListSession, StaleReplyEmptiesTheListWithoutNotice)
{
    Harness h(Host::claude);
    h.session->open();
    h.now = listT0 + 6000;
    h.reply(mixed());
    EXPECT_FALSE(h.session->snapshot().available);
    EXPECT_TRUE(h.session->snapshot().connections.empty());
    EXPECT_FALSE(h.session->notice());
}

// A failed refresh keeps the old rows but no longer vouches for the Claude ones, so their
// receiving flags go off while the Codex row keeps its own. If nothing was loaded before, there
// are no rows to keep and the notice differs.
TEST(ConnectionListSession, FailedReadKeepsRowsAndMarksClaudeUnconfirmed)
{
    Harness h(std::nullopt);
    h.openWith(mixed());
    h.session->refresh();
    h.fail();
    EXPECT_EQ(h.session->notice(), "새로고침하지 못해 이전 조회 결과를 유지합니다.");
    const auto& rows = h.session->snapshot().connections;
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_TRUE(rows[0].receiving);
    EXPECT_FALSE(rows[1].receiving);
    EXPECT_FALSE(rows[2].receiving);

    Harness empty(std::nullopt);
    empty.session->open();
    empty.fail();
    EXPECT_EQ(empty.session->notice(), "연결된 채팅을 조회하지 못했습니다. 새로고침해 다시 확인하세요.");
}

TEST(ConnectionListSession, ScopeChangeInvalidatesAndDropsWorkInFlight)
{
    Harness h(Host::claude);
    h.session->scopeDidChange("gen-2");
    EXPECT_FALSE(h.session->notice()) << "nothing was loaded yet";

    h.openWith(mixed());
    // Reporting the scope the list was already read under has no effect, so a repeated
    // notification does not cost the user the loaded rows.
    h.session->scopeDidChange("gen-1");
    EXPECT_TRUE(h.session->snapshot().available);
    h.session->refresh();
    h.session->scopeDidChange("gen-2");
    EXPECT_FALSE(h.session->loading());
    EXPECT_FALSE(h.session->snapshot().available);
    EXPECT_FALSE(h.session->snapshot().scope);
    EXPECT_EQ(h.session->notice(), "계정 연결이 바뀌었습니다. 새로고침해 다시 확인하세요.");
    // Both the harness scope and this reply's scope are still gen-1, so comparing those two would
    // let the reply in. It is refused because the scope change abandoned the read.
    h.reply(mixed());
    EXPECT_FALSE(h.session->snapshot().available) << "the read in flight became stale";
    EXPECT_TRUE(h.pending.empty()) << "the list is not read again by itself";

    // A closed list is invalidated too, so reopening it cannot show rows that belong to the former
    // scope.
    Harness closed(Host::claude);
    closed.openWith(mixed());
    closed.session->close();
    closed.session->scopeDidChange(std::nullopt);
    EXPECT_FALSE(closed.session->snapshot().available);
    EXPECT_EQ(closed.session->notice(), "계정 연결이 바뀌었습니다. 새로고침해 다시 확인하세요.");
}

// Protects what the user is looking at: a push replaces the rows, and so resets page and
// expansion, only for a reason. With no chats offline, each listed Claude chat still receiving is
// enough to keep the list, whatever else changed. With chats offline, any difference in the rows
// replaces it. A listed chat that was not receiving leads to replacement even by identical rows.
TEST(ConnectionListSession, PushesReplaceTheListOnlyWhenAClaudeChatIsLostOrTheOfflineCountMoves)
{
    const auto claudeA = row(1, Host::claude, true, "in-1");
    const auto claudeB = row(2, Host::claude, true, "in-2");
    auto changedTitle = claudeB;
    changedTitle.title = "새 제목";
    // Differs from claudeB only in its reply time. The same change is ignored when no chats are
    // offline but replaces the list when 2 are.
    auto laterReply = claudeB;
    laterReply.lastReplied = listT0 + 900;
    const std::vector<Connection> listed{claudeA, claudeB};
    struct Case {
        const char* name;
        std::vector<Connection> listed;
        std::int64_t listedOffline;
        ChatConnections pushed;
        bool replaced;
    };
    const Case cases[] = {
        {"identical", listed, 0, record({claudeA, claudeB}, listT0 + 1000), false},
        {"a reply time moved", listed, 0, record({claudeA, laterReply}, listT0 + 1000), false},
        {"a row's texts changed", listed, 0, record({claudeA, changedTitle}, listT0 + 1000), false},
        {"a new chat", listed, 0, record({claudeA, claudeB, row(3, Host::claude)}, listT0 + 1000), false},
        {"a new Codex chat", listed, 0, record({row(5, Host::codex), claudeA, claudeB}, listT0 + 1000), false},
        {"a chat stops receiving", listed, 0, record({claudeA, row(2, Host::claude, false, "in-2")}, listT0 + 1000), true},
        {"a chat disappeared", listed, 0, record({claudeA}, listT0 + 1000), true},
        {"a chat disappeared as another came", listed, 0, record({claudeA, row(3, Host::claude)}, listT0 + 1000), true},
        {"offline count changed", listed, 0, record({claudeA, claudeB}, listT0 + 1000, 1), true},
        {"chats offline, rows identical", listed, 2, record({claudeA, claudeB}, listT0 + 1000, 2), false},
        {"chats offline, a row changed", listed, 2, record({claudeA, laterReply}, listT0 + 1000, 2), true},
        {"a listed chat was not receiving", {claudeA, row(2, Host::claude, false, "in-2")}, 0,
         record({claudeA, row(2, Host::claude, false, "in-2")}, listT0 + 1000), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(Host::claude);
        h.openWith(record(c.listed, listT0, c.listedOffline));
        // The expanded row and page 1 serve as markers. Replacement resets both, so they reveal a
        // replaced list even where the pushed rows equal the listed ones.
        h.session->toggle(2);
        h.session->setPage(1);
        h.now = listT0 + 1000;
        h.session->observedConnections(c.pushed, "gen-1", listT0 + 1000);
        const auto& snapshot = h.session->snapshot();
        if (c.replaced) {
            // Whole rows are compared, so a replaced list must carry the pushed texts and times,
            // not just the same ids.
            EXPECT_EQ(snapshot.connections, c.pushed.connections);
            EXPECT_EQ(snapshot.offlineClaude, c.pushed.offlineClaude);
            EXPECT_EQ(snapshot.page, 0);
            EXPECT_FALSE(snapshot.expandedID);
        } else {
            EXPECT_EQ(snapshot.connections, c.listed);
            EXPECT_EQ(snapshot.page, 1);
            EXPECT_EQ(snapshot.expandedID, 2);
            // The push was observed 1000 ms later, but an ignored push must not move the time
            // either, or old rows would be shown as newly confirmed.
            EXPECT_EQ(snapshot.observedAtMs, static_cast<double>(listT0));
        }
    }
}

// Each case opens a loaded list and breaks one condition: the list must include Claude, the push
// must carry the current scope, and the session must be open and neither reading nor copying.
TEST(ConnectionListSession, PushesAreIgnoredOutsideTheirConditions)
{
    struct Case {
        const char* name;
        std::optional<Host> host;
        std::function<void(Harness&)> setUp;
        std::optional<std::string> scope;
    };
    const Case cases[] = {
        {"codex list", Host::codex, [](Harness&) {}, "gen-1"},
        {"other scope", std::nullopt, [](Harness&) {}, "gen-2"},
        {"no scope", std::nullopt, [](Harness&) {}, std::nullopt},
        {"closed", std::nullopt, [](Harness& h) { h.session->close(); }, "gen-1"},
        {"loading", std::nullopt, [](Harness& h) { h.session->refresh(); }, "gen-1"},
        {"copying", std::nullopt, [](Harness& h) { h.session->copyConnect(h.session->snapshot().connections[0]); },
         "gen-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(c.host);
        h.openWith(mixed());
        c.setUp(h);
        // A copy taken after `setUp`, so only the effect of the pushes is compared.
        const auto before = h.session->snapshot();
        // Drops the listed Claude chats and moves the offline count, either of which would replace
        // the list if the push were considered.
        auto pushed = record({row(9, Host::claude, false), row(10, Host::codex, false)});
        pushed.offlineClaude = 3;
        h.session->observedConnections(pushed, c.scope, listT0);
        EXPECT_EQ(h.session->snapshot(), before);
        // The unavailable record takes the other path, the one that marks rows unconfirmed, and
        // must be ignored under the same conditions.
        h.session->observedConnections(ChatConnections::unavailable(), c.scope, listT0);
        EXPECT_EQ(h.session->snapshot(), before);
    }
}

// A push that is unavailable or too old says nothing reliable about the chats, so the rows stay
// and only their receiving flags go off.
TEST(ConnectionListSession, StalePushMarksClaudeRowsUnconfirmed)
{
    Harness h(Host::claude);
    h.openWith(mixed());
    h.session->observedConnections(ChatConnections::unavailable(), "gen-1", listT0);
    EXPECT_EQ(h.session->notice(), "최신 수신 상태를 확인하지 못해 이전 조회 결과를 표시합니다.");
    for (const auto& c : h.session->snapshot().connections) EXPECT_FALSE(c.receiving);
    EXPECT_EQ(h.session->snapshot().connections.size(), 2u);

    Harness quiet(Host::claude);
    quiet.openWith(record({row(1, Host::claude, false)}));
    // The record was observed at `listT0`, so it is 5001 ms old, 1 ms over the limit. The only
    // listed row was already not receiving, so there is no flag to withdraw and no notice.
    quiet.session->observedConnections(mixed(), "gen-1", listT0 + 5001);
    EXPECT_FALSE(quiet.session->notice()) << "no Claude row was receiving";

    // A fresh push after the marks restores the receiving rows.
    h.session->observedConnections(mixed(), "gen-1", listT0);
    // Rows marked as not receiving make the next usable push replace the list, and that
    // replacement also clears the notice.
    EXPECT_FALSE(h.session->notice());
    EXPECT_TRUE(h.session->snapshot().connections.at(0).receiving);
}

// Covers the checks made before any read starts. The row must match a listed one by inbox and host
// together: "in-c" is listed, but under Codex, so a Claude row naming it is refused. The scope is
// compared at the moment of copying, so a change that was not announced through scopeDidChange is
// caught as well.
TEST(ConnectionListSession, CopyIsGatedOnScopeRowAndEnvironment)
{
    struct Case {
        const char* name;
        std::function<void(Harness&)> setUp;
        Connection row;
        const char* notice;
    };
    const Case cases[] = {
        {"row without inbox", [](Harness&) {}, row(1, Host::claude), "현재 계정의 연결 정보를 다시 확인하세요."},
        {"inbox no longer listed", [](Harness&) {}, row(1, Host::claude, true, "in-9"),
         "현재 계정의 연결 정보를 다시 확인하세요."},
        {"same inbox on another host", [](Harness&) {}, row(1, Host::claude, true, "in-c"),
         "현재 계정의 연결 정보를 다시 확인하세요."},
        {"scope changed silently", [](Harness& h) { h.scope = "gen-2"; }, row(1, Host::claude, true, "in-1"),
         "현재 계정의 연결 정보를 다시 확인하세요."},
        {"scope gone", [](Harness& h) { h.scope.reset(); }, row(1, Host::claude, true, "in-1"),
         "현재 계정의 연결 정보를 다시 확인하세요."},
        {"while loading", [](Harness& h) { h.session->refresh(); }, row(1, Host::claude, true, "in-1"),
         "현재 계정의 연결 정보를 다시 확인하세요."},
        {"closed", [](Harness& h) { h.session->close(); }, row(1, Host::claude, true, "in-1"),
         "현재 계정의 연결 정보를 다시 확인하세요."},
        {"no endpoint", [](Harness& h) { h.endpoint.reset(); }, row(1, Host::claude, true, "in-1"),
         "설치 환경을 확인하지 못했습니다."},
        {"unknown endpoint", [](Harness& h) { h.endpoint = "https://elsewhere/mcp"; },
         row(1, Host::claude, true, "in-1"), "설치 환경을 확인하지 못했습니다."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(std::nullopt);
        h.openWith(mixed());
        c.setUp(h);
        // Not always 0: in the "while loading" case the refresh is already waiting, so the count
        // is compared with its earlier value.
        const auto pendingBefore = h.pending.size();
        h.session->copyConnect(c.row);
        EXPECT_EQ(h.session->notice(), c.notice);
        EXPECT_FALSE(h.session->copying());
        EXPECT_EQ(h.pending.size(), pendingBefore) << "no read starts";
        EXPECT_TRUE(h.written.empty());
    }
}

// Copying reads again and builds the phrase only if the reply has the current scope, is at most
// 5000 ms old and still lists the inbox under the same host. Otherwise nothing is written, so the
// user does not paste a phrase for a connection that has changed.
TEST(ConnectionListSession, CopyWritesOnlyAPhraseRebuiltFromAFreshReply)
{
    auto moved = mixed();
    // Index 2 here is the row with id 2, the same one that `at(1)` picks from the filtered Claude
    // list below. The chat is still present, but its inbox is a different one.
    moved.connections[2].inbox->id = "in-other";
    auto otherHost = mixed();
    otherHost.connections[2].host = Host::codex;
    struct Case {
        const char* name;
        std::function<void(Harness&)> beforeReply;
        std::optional<Session::ReadResult> result;
        bool writeSucceeds;
        const char* notice;
    };
    const char* changed = "연결 정보나 권한이 바뀌었습니다. 새로고침해 확인하세요.";
    const Case cases[] = {
        {"copied", [](Harness&) {}, Session::Reply{mixed(), "gen-1", {}}, true,
         "이 수신함으로 연결 문구를 복사했습니다. 이어받을 채팅에 붙여 넣어 주세요."},
        {"pasteboard refused", [](Harness&) {}, Session::Reply{mixed(), "gen-1", {}}, false,
         "연결 문구를 복사하지 못했습니다."},
        {"read failed", [](Harness&) {}, std::unexpected(Session::ReadError{"x"}), true, changed},
        {"reply of another scope", [](Harness&) {}, Session::Reply{mixed(), "gen-2", {}}, true, changed},
        {"reply without scope", [](Harness&) {}, Session::Reply{mixed(), std::nullopt, {}}, true, changed},
        {"scope changed meanwhile", [](Harness& h) { h.scope = "gen-2"; }, Session::Reply{mixed(), "gen-1", {}},
         true, changed},
        {"record 5.001 s old", [](Harness& h) { h.now = listT0 + 5001; }, Session::Reply{mixed(), "gen-1", {}}, true,
         changed},
        {"record 5 s old", [](Harness& h) { h.now = listT0 + 5000; }, Session::Reply{mixed(), "gen-1", {}}, true,
         "이 수신함으로 연결 문구를 복사했습니다. 이어받을 채팅에 붙여 넣어 주세요."},
        {"inbox gone", [](Harness&) {}, Session::Reply{moved, "gen-1", {}}, true, changed},
        {"chat now on another host", [](Harness&) {}, Session::Reply{otherHost, "gen-1", {}}, true, changed},
        {"unavailable record", [](Harness&) {}, Session::Reply{ChatConnections::unavailable(), "gen-1", {}}, true,
         changed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(Host::claude);
        h.openWith(mixed());
        h.writeSucceeds = c.writeSucceeds;
        h.session->copyConnect(h.session->snapshot().connections.at(1)); // inbox "in-2"
        EXPECT_TRUE(h.session->copying());
        EXPECT_FALSE(h.session->notice());
        // The copy's read is the one waiting; a refresh now must not queue another beside it.
        h.session->refresh();
        EXPECT_EQ(h.pending.size(), 1u) << "no refresh while copying";
        c.beforeReply(h);
        // Taken just before the answer, to show that the fresh record serves the phrase only and
        // its rows are not moved into the list.
        const auto before = h.session->snapshot();
        h.answer(*c.result);
        EXPECT_FALSE(h.session->copying());
        EXPECT_EQ(h.session->notice(), c.notice);
        EXPECT_EQ(h.session->snapshot(), before) << "a copy never changes the list";
        // A refused write counts as written because the harness records the text before reporting
        // failure. In the remaining cases the writer must not be called at all.
        const bool wrote = std::string(c.notice).starts_with("이 수신함") || !c.writeSucceeds;
        EXPECT_EQ(h.written, wrote ? std::vector<std::string>{"connect in-2 roles 1 via " + endpointText}
                                   : std::vector<std::string>{});
    }
}

// Closing also abandons a copy. After reopening, two reads wait: the copy's first, then the list's
// own.
TEST(ConnectionListSession, CopyReplyAfterCloseIsIgnored)
{
    Harness h(Host::claude);
    h.openWith(mixed());
    h.session->copyConnect(h.session->snapshot().connections.at(0));
    h.session->close();
    h.session->open();
    // Goes to the abandoned copy. It must neither write a phrase nor be taken as the answer to the
    // reopened list's read.
    h.reply(mixed());
    EXPECT_TRUE(h.written.empty());
    EXPECT_TRUE(h.session->loading()) << "the reopened list's own read is still pending";
    h.reply(mixed());
    EXPECT_FALSE(h.session->loading());
    EXPECT_FALSE(h.session->notice());
}

// The deadline gives a read that is never answered an end, so loading or copying cannot stay on
// for good. Once it fires, the read counts as over and a late answer has no effect.
TEST(ConnectionListSession, AReadTheServiceNeverAnswersFailsAtItsDeadlineAndItsLateAnswerIsIgnored)
{
    struct Case {
        const char* name;
        std::function<void(Harness&)> start;
        // The notice depends on what was waiting. For a copy it is the text of a refused write,
        // not the "changed" text that a read reported as failed produces.
        const char* notice;
        std::vector<std::int64_t> rows;
    };
    const Case cases[] = {
        {"first read", [](Harness& h) { h.session->open(); },
         "연결된 채팅을 조회하지 못했습니다. 새로고침해 다시 확인하세요.", {}},
        {"refresh",
         [](Harness& h) {
             h.openWith(mixed());
             h.session->refresh();
         },
         "새로고침하지 못해 이전 조회 결과를 유지합니다.", {1, 2}},
        {"copy's read",
         [](Harness& h) {
             h.openWith(mixed());
             h.session->copyConnect(h.session->snapshot().connections.at(1));
         },
         "연결 문구를 복사하지 못했습니다.", {1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(Host::claude);
        c.start(h);
        ASSERT_TRUE(h.session->loading() || h.session->copying());
        // The refresh and copy cases have already had one read answered by openWith(), so finding
        // a single armed timer shows that the answer cancelled the earlier deadline.
        const auto armed = h.armed();
        ASSERT_EQ(armed.size(), 1u) << "an answered read leaves no deadline behind";
        EXPECT_EQ(armed[0].delay, Session::answerWithin);

        Harness::fire(armed[0]);
        EXPECT_FALSE(h.session->loading());
        EXPECT_FALSE(h.session->copying());
        EXPECT_EQ(h.session->notice(), c.notice);
        EXPECT_EQ(ids(h.session->snapshot()), c.rows);

        // The answer comes after all: nothing of it is shown, copied or kept.
        const auto changes = h.changes;
        // The timed-out read is still in `pending`, so this answers it late. Row 7 is in no
        // expected list and would give away any use of the reply.
        h.reply(record({row(1, Host::claude, true, "in-1"), row(2, Host::claude, true, "in-2"),
                        row(7, Host::claude, true, "in-7")}));
        EXPECT_EQ(h.changes, changes);
        EXPECT_EQ(h.session->notice(), c.notice);
        EXPECT_EQ(ids(h.session->snapshot()), c.rows);
        EXPECT_TRUE(h.written.empty());

        // The person reads again, as the notice asks.
        h.session->refresh();
        ASSERT_TRUE(h.session->loading());
        h.reply(mixed());
        EXPECT_FALSE(h.session->loading());
        EXPECT_EQ(ids(h.session->snapshot()), (std::vector<std::int64_t>{1, 2}));
        EXPECT_TRUE(h.armed().empty());
    }
}

TEST(ConnectionListSession, TitlesAndRowTexts)
{
    EXPECT_EQ(Harness(std::nullopt).session->title(), "연결된 채팅");
    EXPECT_EQ(Harness(Host::codex).session->title(), "Codex 연결된 채팅");
    EXPECT_EQ(Harness(Host::claude).session->title(), "Claude Code 연결된 채팅");

    Harness h(Host::claude);
    // Has no route check yet, so the state reads as unconfirmed although `receiving` is true.
    auto c = row(1, Host::claude);
    EXPECT_EQ(h.session->routeDescription(c), "수신 상태 · 미확인");
    c.routeCheck = ChatConnections::RouteCheck{"수신 가능", listT0, true};
    // The route check alone gives only the waiting wording; the confirmed wording needs
    // `roundTripConfirmed` as well.
    EXPECT_EQ(h.session->routeDescription(c), "수신 상태 · 수신 대기(실제 수신 미확인) (2026년 1월 5일 오후 3:04:05)");
    c.roundTripConfirmed = true;
    EXPECT_EQ(h.session->routeDescription(c), "수신 상태 · 수신 가능 (2026년 1월 5일 오후 3:04:05)");
    // Turning `receiving` off outweighs both the route check and the confirmed round trip, and the
    // check's time disappears from the text.
    c.receiving = false;
    EXPECT_EQ(h.session->routeDescription(c), "수신 상태 · 미확인");

    struct Case {
        std::optional<std::int64_t> receipt;
        const char* text;
    };
    // Elapsed time is rounded down: 59'999 ms is still "just now", 60'000 ms is 1 minute and
    // 7'200'000 ms is 2 hours. A receipt 30 s in the future also reads as "just now" instead of
    // giving a negative age.
    for (const Case& r : {Case{std::nullopt, "아직 실제 수신 없음"}, Case{listT0 + 30'000, "마지막 수신 방금"},
                          Case{listT0 - 59'999, "마지막 수신 방금"}, Case{listT0 - 60'000, "마지막 수신 1분 전"},
                          Case{listT0 - 7'200'000, "마지막 수신 2시간 전"}}) {
        SCOPED_TRACE(r.text);
        auto receipt = row(1, Host::claude);
        receipt.lastReplied = r.receipt;
        EXPECT_EQ(h.session->lastReceiptDescription(receipt, listT0), r.text);
    }

    auto attention = row(1, Host::claude);
    EXPECT_FALSE(h.session->attentionDescription(attention));
    EXPECT_FALSE(h.session->attentionDetail(attention));
    attention.attention = ChatConnections::Attention{12, ChatConnections::Attention::Reason::wakeFailed, listT0};
    EXPECT_EQ(h.session->attentionDescription(attention), "메시지 12건 처리 안 됨 · 채팅을 깨우지 못함");
    // The detail is the short description plus advice and the start time; the short form leaves
    // both out.
    EXPECT_EQ(h.session->attentionDetail(attention),
              "메시지 12건 처리 안 됨 · 채팅을 깨우지 못함 — 채팅을 열어 확인해 주세요 · 2026년 1월 5일 오후 3:04:05부터");
    // With a checked route and a confirmed round trip, the detail first says that receiving works,
    // so the unprocessed messages are not taken for a connection failure.
    attention.routeCheck = ChatConnections::RouteCheck{"수신 가능", listT0, true};
    attention.roundTripConfirmed = true;
    // Without a start time the closing "since" part is dropped and the rest stays.
    attention.attention->since.reset();
    EXPECT_EQ(h.session->attentionDetail(attention),
              "받기는 정상 · 메시지 12건 처리 안 됨 · 채팅을 깨우지 못함 — 채팅을 열어 확인해 주세요");
}

// The overview line shortens what would repeat. List and statistics times merge when they show the
// same second, and a statistics time on the same day omits the date. The all-hosts list shows no
// statistics time even when the reply brings statistics.
TEST(ConnectionListSession, OverviewLine)
{
    HostStatistics sameSecond;
    // 999 ms later still displays as 15:04:05, so one time stands for both. The 2 confirmed
    // targets match the 2 listed Claude rows, and the separate chat count is left out.
    sameSecond.checkedAt = listT0 + 999;
    sameSecond.confirmedTargets = 2;
    HostStatistics laterSameDay;
    laterSameDay.checkedAt = listT0 + 60'000;
    HostStatistics otherDay;
    // Exactly one day later, so the clock time is identical and only the date differs; the
    // statistics time must then be written with its full date.
    otherDay.checkedAt = listT0 + 86'400'000;
    const std::string listed = "2026년 1월 5일 오후 3:04:05";
    struct Case {
        const char* name;
        std::optional<Host> host;
        std::optional<HostStatistics> statistics;
        bool loaded;
        std::string expected;
    };
    const Case cases[] = {
        {"all hosts", std::nullopt, std::nullopt, true, "이 컴퓨터 · 채팅 3개 · " + listed + " 확인"},
        {"all hosts with statistics", std::nullopt, laterSameDay, true, "이 컴퓨터 · 채팅 3개 · " + listed + " 확인"},
        {"host list without statistics", Host::claude, std::nullopt, true, "이 컴퓨터 · 채팅 2개 · 목록 " + listed},
        {"checked in the same second, count confirmed", Host::claude, sameSecond, true,
         "이 컴퓨터 · " + listed + " 확인"},
        {"checked later the same day", Host::claude, laterSameDay, true,
         "이 컴퓨터 · 채팅 2개 · 목록 " + listed + " · 통계 오후 3:05:05"},
        {"checked another day", Host::claude, otherDay, true,
         "이 컴퓨터 · 채팅 2개 · 목록 " + listed + " · 통계 2026년 1월 6일 오후 3:04:05"},
        {"nothing loaded", Host::claude, std::nullopt, false, "이 컴퓨터"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(c.host);
        h.session->open();
        // Statistics arrive only with a reply. A failed first read leaves neither rows nor times,
        // and the line shrinks to its fixed first part.
        if (c.loaded)
            h.reply(mixed(), "gen-1", c.statistics);
        else
            h.fail();
        EXPECT_EQ(h.session->overview(), c.expected);
    }
}

/*
 * Drives ReceiverHostPreparation through its public calls and checks the Panel it builds for the
 * plugin step. The helpers assemble a JSON reply, select a host, open a query and finish it with
 * that reply; a running operation additionally needs a prepare request and an accepted event. The
 * panel call then combines the stored snapshot, the query state, an optional message and the home
 * folder into text, rows and controls. The account generation has to be the same string in select,
 * in the reply and in each later call, which is why it is shared here.
 */
#include "receiver/wizard/ReceiverHostPreparation.h"
#include "receiver/wizard/WizardTestSamples.h"

#include <gtest/gtest.h>

using Json = nlohmann::json;
using namespace ReceiverConnectionWizard;

namespace {

// Passed to panel so that paths under it are shortened: /Users/ann/.local/bin/claude is shown as
// ~/.local/bin/claude.
const std::string home = "/Users/ann";
using WizardTestSamples::request;
using WizardTestSamples::operation;
using WizardTestSamples::item;
// Must stay equal to the accountGeneration that snapshot writes, since the helpers present the
// replies as belonging to this account.
const std::optional<std::string> generation = "gen-1";

// Desktop app and plugin are always ready, so the cli state alone decides whether all three items
// are ready. The cli sits at index 1.
Json claudeItems(const char* cliState = "ready")
{
    return Json::array({item("desktopApplication", "ready"), item("cli", cliState), item("sessionPlugin", "ready")});
}

// Builds a complete reply whose canPrepare is true whatever the state. Keys in extra are added or
// replace the defaults, so a test states only what differs.
Json snapshot(const char* state, Json items, Json extra = Json::object(), const char* host = "claude")
{
    Json object{{"host", host},   {"accountGeneration", "gen-1"}, {"observedAtMs", 1000}, {"state", state},
                {"phase", "checking"}, {"canPrepare", true},       {"items", std::move(items)}};
    // A bare {} passed as extra becomes a JSON null, and update accepts only an object, so without
    // this check the unavailable case would throw.
    if (extra.is_object())
        object.update(extra);
    return object;
}

// Selected for `host` with `reply` as the answer of the latest query.
ReceiverHostPreparation known(const Json& reply, Host host = Host::claude)
{
    // The order matters: select sets the host and generation, beginQuery hands out the serial, and
    // finishQuery returns that serial with the reply so the answer can be matched to its query.
    ReceiverHostPreparation preparation;
    preparation.select(host, generation);
    const std::int64_t serial = *preparation.beginQuery();
    preparation.finishQuery(&reply, serial, generation);
    return preparation;
}

// A preparation request sent and its operation reported running in `phase`.
ReceiverHostPreparation running(const char* phase)
{
    // Starts from an idle reply with a missing cli, a state in which preparing is allowed, so that
    // beginPrepare can hand out a request id.
    ReceiverHostPreparation preparation = known(snapshot("idle", claudeItems("missing")));
    // The id source is injected and returns the fixed sample value, which lets the event below
    // carry the same requestId. Without that match the operation would not count as one started
    // here.
    const auto id = preparation.beginPrepare(false, [] { return std::optional<std::string>(request); });
    EXPECT_TRUE(id);
    Json event = snapshot("running", claudeItems("missing"), {{"requestId", request}, {"operationId", operation}});
    event["phase"] = phase;
    // Later than the 1000 in the first reply, so the event is the newer observation of the two.
    event["observedAtMs"] = 2000;
    // A rejected event would leave the idle panel in place and make the caller's comparisons
    // misleading, so the helper checks acceptance itself.
    EXPECT_TRUE(preparation.accept(&event, generation, true));
    return preparation;
}

std::vector<std::string> titlesWithState(const std::vector<Control>& controls)
{
    // Marks disabled controls with " (off)", so comparing titles also fails when a button that
    // should be usable is disabled.
    std::vector<std::string> list;
    for (const Control& control : controls)
        list.push_back(control.title + (control.enabled ? "" : " (off)"));
    return list;
}

using Rows = std::vector<std::pair<std::string, std::string>>;

} // namespace

TEST(HostPreparationPanel, FixedFields)
{
    // Covers the values that belong to the step itself, using the simplest reply: everything
    // ready, no guide and no message. The absent message must leave the notice empty too.
    const Panel panel = known(snapshot("ready", claudeItems())).panel(true, std::nullopt, home);
    EXPECT_EQ(panel.step, Step::plugin);
    EXPECT_EQ(panel.status, "");
    EXPECT_EQ(panel.summaryLabelWidth, 128);
    EXPECT_EQ(panel.stepLabel, "AI 연결 준비");
    EXPECT_FALSE(panel.quickHelp);
    EXPECT_TRUE(panel.backEnabled);
    EXPECT_TRUE(panel.showsStepProgress);
    EXPECT_EQ(panel.flow, flowSteps(false));
    EXPECT_EQ(panel.notice, std::nullopt);
    EXPECT_EQ(panel.content, std::nullopt);
    EXPECT_EQ(panel.promptSummary, Panel::defaultPromptSummary);
    // Rows follow the order of the items, and the titles are the Claude ones because the selected
    // host is claude.
    EXPECT_EQ(panel.summaryRows,
              (Rows{{"Claude Desktop", "준비됨"}, {"Claude Code", "준비됨"}, {"모브라 플러그인", "준비됨"}}));
}

TEST(HostPreparationPanel, Situations)
{
    // Holds a whole ReceiverHostPreparation, since the panel depends on the query and request
    // history as well as on the last reply.
    struct Case {
        const char* name;
        ReceiverHostPreparation preparation;
        std::string title;
        std::string explanation;
        std::optional<Command> command;
        Control primary;
        bool busy;
        bool troubleshooting;
    };
    const std::string defaultTitle = "Claude Code 연결을 준비하세요";
    // Shared by three rows that end in the same advice: no host chosen, a reply that could not be
    // read, and a ready state contradicted by a missing item.
    const std::string unreadable = "현재 준비 결과를 확인하지 못했습니다. 설치를 새로 시작하지 않고 상태를 다시 확인합니다.";
    ReceiverHostPreparation nothing;
    // A second query is opened over a ready reply and left unfinished. The loading text must win
    // over both the ready result and the guide stored with it.
    ReceiverHostPreparation loadingReady = known(snapshot("ready", claudeItems(), {{"guide", {{"host", "claude"}, {"reason", "cliSourceUnknown"}}}}));
    (void)loadingReady.beginQuery();
    // No reply has ever arrived here, so the title can come only from the selected host.
    ReceiverHostPreparation firstQuery;
    firstQuery.select(Host::codex, generation);
    (void)firstQuery.beginQuery();
    // Had a good reply first, then a query that ended with no object. The earlier ready result
    // must not be shown as if it were current.
    ReceiverHostPreparation unreadReply = known(snapshot("ready", claudeItems()));
    {
        const std::int64_t serial = *unreadReply.beginQuery();
        unreadReply.finishQuery(nullptr, serial, generation);
    }

    // Busy is true while a query is open or while an operation requested here is running; the
    // phase then chooses the sentence. A running state without that request shows the install text
    // with a disabled button. Failed and osApproval rows offer prepareHost, while blocked and
    // unavailable offer a recheck, because canPrepare is dropped in those states even though the
    // reply sends true. Reloading plugins with all items ready is the one userAction row that
    // allows next and is not troubleshooting. A cli timeout suggests claude update even without a
    // cli item.
    const Case cases[] = {
        {"nothing chosen", nothing, "AI 준비 상태를 확인해 주세요", unreadable, std::nullopt,
         {Action::refreshPreparation(), "다시 확인", true}, false, false},
        {"first query", firstQuery, "Codex 연결을 준비하세요", "설치 상태를 확인하고 있습니다.", std::nullopt,
         {Action::refreshPreparation(), "준비 중", false}, true, false},
        {"query over a ready snapshot, guide held back", loadingReady, defaultTitle, "설치 상태를 확인하고 있습니다.",
         std::nullopt, {Action::refreshPreparation(), "준비 중", false}, true, false},
        {"running, downloading", running("downloading"), defaultTitle, "공식 설치 파일을 내려받고 있습니다.",
         std::nullopt, {Action::refreshPreparation(), "준비 중", false}, true, false},
        {"running, complete", running("complete"), defaultTitle, "준비 결과를 확인하고 있습니다.", std::nullopt,
         {Action::refreshPreparation(), "준비 중", false}, true, false},
        {"running without a request of ours", known(snapshot("running", claudeItems("missing"))), defaultTitle,
         "공식 설치 경로로 필요한 앱과 도구를 설치하고 모브라 연결 구성요소를 준비합니다. 이미 준비된 항목은 유지합니다.",
         std::nullopt, {Action::prepareHost(), "설치하고 계속", false}, false, false},
        {"another host preparing", known(snapshot("busy", claudeItems())), defaultTitle,
         "다른 AI의 준비가 진행 중입니다. 준비를 마친 뒤 상태를 다시 확인하세요.", std::nullopt,
         {Action::refreshPreparation(), "다시 확인", true}, false, false},
        {"unreadable reply", unreadReply, "Claude Code 준비 상태를 확인해 주세요", unreadable, std::nullopt,
         {Action::refreshPreparation(), "다시 확인", true}, false, false},
        {"ready with a required item missing", known(snapshot("ready", claudeItems("missing"))),
         "Claude Code 준비 상태를 확인해 주세요", unreadable, std::nullopt,
         {Action::refreshPreparation(), "다시 확인", true}, false, false},
        {"ready after an official install",
         known(snapshot("ready", claudeItems(), {{"cliChange", {{"kind", "official"}, {"to", "2.1.400"}}}})), defaultTitle,
         "이 컴퓨터의 앱과 연결 구성요소가 준비됐습니다. 채팅에서 movra MCP 연결을 이어가세요. 공식 설치본 Claude "
         "Code(2.1.400)를 설치했습니다. 모브라는 이 설치본을 쓰고, 터미널의 claude는 기존 설치본일 수 있습니다.",
         std::nullopt, {Action::next(), "다음", true}, false, false},
        {"reload plugins", known(snapshot("userAction", claudeItems(), {{"userAction", "reloadPlugins"}})), defaultTitle,
         "Claude Desktop의 Code 채팅에서 아래 명령어를 실행한 뒤 다음으로 이동하세요.",
         Command{"/reload-plugins", Action::copyReload()}, {Action::next(), "다음", true}, false, false},
        {"system approval", known(snapshot("userAction", claudeItems("missing"), {{"userAction", "osApproval"}})),
         "관리자 승인이 필요합니다",
         "설치에 필요한 권한을 확인하지 못했습니다. 관리자 승인이나 설치 위치 권한을 확인한 뒤 다시 확인하세요.",
         std::nullopt, {Action::prepareHost(), "다시 준비", true}, false, true},
        {"plugin disabled", known(snapshot("blocked", claudeItems(), {{"failure", "disabled"}})),
         "모브라 플러그인이 꺼져 있습니다",
         "Claude Desktop의 Code 채팅에서 /plugin → Installed를 열고 모브라 플러그인을 활성화한 뒤 다시 확인하세요.",
         std::nullopt, {Action::recheckPreparation(), "조치 후 다시 확인", true}, false, true},
        {"install failed", known(snapshot("failed", claudeItems("missing"), {{"failure", "cliInstallFailed"}})),
         "Claude Code 설치를 마치지 못했습니다",
         "Claude Code를 설치하지 못했습니다. 공식 설치 안내에 따라 설치한 뒤 다시 준비를 누르세요.", std::nullopt,
         {Action::prepareHost(), "다시 준비", true}, false, true},
        {"timed out without a cli item",
         known(snapshot("failed", Json::array({item("desktopApplication", "ready")}), {{"failure", "cliTimedOut"}})),
         "Claude Code 업데이트를 마치지 못했습니다",
         "업데이트가 제한 시간 안에 끝나지 않았습니다. 터미널에서 claude update를 실행한 뒤 다시 준비를 누르세요.",
         Command{"claude update", Action::copyUpdate()}, {Action::prepareHost(), "다시 준비", true}, false, true},
        {"unknown failure, can prepare", known(snapshot("failed", claudeItems("missing"), {{"failure", "other"}})),
         "Claude Code 준비를 마치지 못했습니다",
         "현재 설치 상태를 다시 검사하고 필요한 준비를 한 번 더 시도할 수 있습니다.", std::nullopt,
         {Action::prepareHost(), "다시 준비", true}, false, true},
        {"unavailable", known(snapshot("unavailable", Json::array(), {}, "codex"), Host::codex),
         "Codex 준비를 마치지 못했습니다", "설치 위치와 앱의 로그인 상태를 확인한 뒤 준비 상태를 다시 확인하세요.",
         std::nullopt, {Action::recheckPreparation(), "조치 후 다시 확인", true}, false, true},
        {"plain update", known(snapshot("idle", claudeItems("needsPreparation"))), defaultTitle,
         "설치 상태와 지원 버전을 확인한 뒤 필요한 업데이트와 모브라 연결 준비를 진행합니다.", std::nullopt,
         {Action::prepareHost(), "업데이트하고 계속", true}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first argument is true here so that a disabled primary button comes from the
        // situation itself; the tests that pass false cover the other cause.
        const Panel panel = c.preparation.panel(true, std::nullopt, home);
        EXPECT_EQ(panel.title, c.title);
        EXPECT_EQ(panel.explanation, c.explanation);
        EXPECT_EQ(panel.command, c.command);
        EXPECT_EQ(panel.primary, c.primary);
        EXPECT_EQ(panel.busy, c.busy);
        EXPECT_EQ(panel.troubleshooting, c.troubleshooting);
    }
}

TEST(HostPreparationPanel, LoadingKeepsTheHeldRowsAndHoldsBackTheGuide)
{
    ReceiverHostPreparation preparation =
        known(snapshot("ready", claudeItems(), {{"guide", {{"host", "claude"}, {"reason", "cliSourceUnknown"}}}}));
    (void)preparation.beginQuery();
    // The rows still come from the reply held before the new query, so the list does not vanish
    // while loading. The guide in that same reply gives no button until the query ends.
    const Panel panel = preparation.panel(true, std::nullopt, home);
    EXPECT_EQ(panel.summaryRows.size(), 3u);
    EXPECT_TRUE(panel.actions.empty());
}

TEST(HostPreparationPanel, CandidateRowsShowWhenThereIsAChoiceToSee)
{
    // One candidate has every field and is selected; the other lacks version and source, which
    // brings out the placeholder texts.
    const Json first{{"path", "/Users/ann/.local/bin/claude"}, {"version", "2.1.400"}, {"source", "native"}, {"selected", true}};
    const Json second{{"path", "/opt/homebrew/bin/claude"}, {"selected", false}};
    // Attaches the candidates to the cli item and keeps the other two items ready, so any row past
    // the third comes from a candidate.
    const auto cliWith = [](const char* state, Json candidates) {
        Json cli = item("cli", state);
        cli["candidates"] = std::move(candidates);
        return Json::array({item("desktopApplication", "ready"), cli, item("sessionPlugin", "ready")});
    };
    // The selected flag picks the label, used installation or other installation. The path is
    // shortened only for the first, because the second lies outside the home folder.
    const std::pair<std::string, std::string> firstRow{"사용한 설치본", "~/.local/bin/claude · 2.1.400 · 공식 설치"};
    const std::pair<std::string, std::string> secondRow{"다른 설치본", "/opt/homebrew/bin/claude · 판 확인 불가 · 설치 방식 확인 불가"};
    struct Case { const char* name; Json items; Rows extra; };
    // A ready cli with a single candidate adds no row, since there is nothing to compare. Two
    // candidates add both rows, and a cli that is not ready shows even one.
    const Case cases[] = {
        {"ready, one", cliWith("ready", Json::array({first})), {}},
        {"ready, two", cliWith("ready", Json::array({first, second})), {firstRow, secondRow}},
        {"missing, one", cliWith("missing", Json::array({second})), {secondRow}},
        {"missing, none", cliWith("missing", Json::array()), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Panel panel = known(snapshot("idle", c.items)).panel(true, std::nullopt, home);
        // Three item rows must exist before the iterator is moved past them; otherwise begin() + 3
        // would run beyond the end.
        ASSERT_GE(panel.summaryRows.size(), 3u);
        EXPECT_EQ(Rows(panel.summaryRows.begin() + 3, panel.summaryRows.end()), c.extra);
    }
}

TEST(HostPreparationPanel, UpdateFailureNamesTheSourceCommandAndOffersTheOfficialInstall)
{
    // Kept as a separate object and placed at index 1, which the second half of the test changes
    // through items[1].
    Json cli = item("cli", "needsPreparation");
    cli["source"] = "homebrew";
    cli["minimumVersion"] = "2.1.328";
    cli["version"] = "2.0.1";
    Json items = Json::array({item("desktopApplication", "ready"), cli, item("sessionPlugin", "ready")});
    // The part common to both replies: required version, current version and the command for the
    // source. For homebrew the command is brew upgrade claude-code.
    const std::string first =
        "업데이트한 뒤에도 Claude Code가 2.1.328 이상이 아닙니다(지금 2.0.1). 터미널에서 brew upgrade claude-code를 "
        "실행한 뒤 다시 준비를 누르세요.";

    // Passing false disables the primary button but leaves the secondary buttons enabled, as the
    // titles without " (off)" show.
    Panel panel = known(snapshot("failed", items, {{"failure", "cliUpdateFailed"}})).panel(false, std::nullopt, home);
    EXPECT_EQ(panel.explanation, first +
                                     " 공식 설치를 누르면 공식 설치본을 ~/.local/bin에 따로 설치하고 모브라는 그 설치본을 "
                                     "씁니다. 지금 설치본과 셸 PATH는 바꾸지 않습니다.");
    EXPECT_EQ(panel.command, (Command{"brew upgrade claude-code", Action::copyUpdate()}));
    EXPECT_EQ(titlesWithState(panel.actions), (std::vector<std::string>{"공식 업데이트 안내", "공식 설치"}));
    EXPECT_EQ(panel.actions[1].action, Action::installOfficialCLI());
    EXPECT_EQ(panel.primary, (Control{Action::prepareHost(), "다시 준비", false}));

    // With the official location already occupied, the install offer must disappear from the
    // buttons and its sentence must be replaced by the reason.
    items[1]["officialPathInUse"] = true;
    panel = known(snapshot("failed", items, {{"failure", "cliUpdateFailed"}})).panel(true, std::nullopt, home);
    EXPECT_EQ(panel.explanation, first +
                                     " ~/.local/bin/claude 자리에 다른 설치본이 있어 공식 설치본을 따로 설치하지 않습니다. "
                                     "그 설치본을 확인한 뒤 다시 확인하세요.");
    EXPECT_EQ(titlesWithState(panel.actions), (std::vector<std::string>{"공식 업데이트 안내"}));

    // The item's own command wins; without a minimum version the sentence says "지원 버전".
    Json own = item("cli", "needsPreparation");
    own["source"] = "homebrew";
    own["updateCommand"] = "brew upgrade claude-code@latest";
    // This cli has no version either, so the parenthesis with the current version is left out
    // along with the minimum.
    panel = known(snapshot("failed", Json::array({own}), {{"failure", "cliUpdateFailed"}})).panel(true, std::nullopt, home);
    EXPECT_TRUE(panel.explanation.starts_with(
        "업데이트한 뒤에도 Claude Code가 지원 버전 이상이 아닙니다. 터미널에서 brew upgrade claude-code@latest를 "))
        << panel.explanation;
}

TEST(HostPreparationPanel, UpdateNeededExplainsTheVersionAndSource)
{
    // The phrase goes into the sentence and the command into the copyable box; they are separate
    // columns because they can differ.
    struct Case { std::optional<std::string> source; std::optional<std::string> version; std::string phrase; std::string command; };
    // Homebrew is described as brew upgrade while the command names the package in full. With no
    // source the command falls back to claude update, but the sentence names no method, since the
    // installation type is unknown.
    const Case cases[] = {
        {"native", "2.0.1", "공식 설치의 claude update로 ", "claude update"},
        {"homebrew", std::nullopt, "Homebrew의 brew upgrade로 ", "brew upgrade claude-code"},
        {"npm", "2.0.1", "npm의 npm install -g @anthropic-ai/claude-code@latest로 ",
         "npm install -g @anthropic-ai/claude-code@latest"},
        {std::nullopt, "2.0.1", "", "claude update"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + c.phrase);
        Json cli = item("cli", "needsPreparation");
        cli["minimumVersion"] = "2.1.328";
        // Absent values are left out of the object instead of being written as null, which is how
        // an optional key is missing from a reply.
        if (c.source) cli["source"] = *c.source;
        if (c.version) cli["version"] = *c.version;
        const Panel panel = known(snapshot("idle", Json::array({item("desktopApplication", "ready"), cli}))).panel(true, std::nullopt, home);
        // Traced for the native row: minimum 2.1.328, then "(지금 2.0.1)", then the phrase with
        // claude update. The homebrew row has no version, so the sentence goes straight from the
        // requirement to the period.
        EXPECT_EQ(panel.explanation, "Claude Code 2.1.328 이상이 필요합니다" +
                                         (c.version ? "(지금 " + *c.version + ")" : std::string()) +
                                         ". 업데이트하고 계속을 누르면 " + c.phrase +
                                         "업데이트한 뒤 모브라 플러그인을 새 판으로 다시 준비합니다.");
        EXPECT_EQ(panel.command, (Command{c.command, Action::copyUpdate()}));
        EXPECT_EQ(panel.primary, (Control{Action::prepareHost(), "업데이트하고 계속", true}));
    }
}

TEST(HostPreparationPanel, GuideSentenceAndButtonAppearOnce)
{
    const Json guide{{"host", "claude"}, {"reason", "cliSourceUnknown"}};
    // Starts with a space because it is appended to another sentence; the expectations below rely
    // on that.
    const std::string sentence =
        " Claude Code 설치 방식을 확인하지 못해 자동으로 업데이트할 수 없습니다. 설치 안내 열기에서 공식 설치 방법을 확인할 수 있습니다.";

    // The order is fixed: failure advice, guide sentence, then the message with a space before it.
    // The failure already brings an official update button, so the guide must not add a setup
    // button of its own.
    Panel panel = known(snapshot("failed", claudeItems("ready"), {{"failure", "cliSourceUnsupported"}, {"guide", guide}}))
                      .panel(false, "복사했습니다.", home);
    EXPECT_EQ(panel.explanation, "자동 업데이트를 지원하는 설치를 확인하지 못했습니다. 공식 설치 방식별 안내에 따라 조치한 뒤 "
                                 "다시 확인하세요." + sentence + " 복사했습니다.");
    EXPECT_EQ(titlesWithState(panel.actions), (std::vector<std::string>{"공식 업데이트 안내"}));

    // An empty message must add nothing, not even a space, so the text ends exactly with the guide
    // sentence. With no failure button present, the guide now supplies the setup button, and it
    // stays enabled although the primary one is off.
    panel = known(snapshot("idle", claudeItems("missing"), {{"guide", guide}})).panel(false, "", home);
    EXPECT_TRUE(panel.explanation.ends_with(sentence)) << panel.explanation;
    EXPECT_EQ(panel.actions, (std::vector<Control>{{Action::openSetup(), "설치 안내 열기", true}}));
    EXPECT_FALSE(panel.primary->enabled);
}

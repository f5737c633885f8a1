/*
 * Checks how Snapshot::read turns a JSON object into a typed snapshot, and what the snapshot then
 * concludes about readiness, problems and the need for an official installation. Most tests start
 * from one valid object, change a few keys and read it again. Two kinds of fault are kept apart: a
 * bad required key or identifier rejects the whole object, while a bad optional detail is dropped
 * and the rest survives. The last tests build items, candidates or a snapshot directly, because
 * display text and failure grouping need no parsing.
 */
#include "receiver/wizard/ReceiverHostPreparation.h"
#include "receiver/wizard/WizardTestSamples.h"

#include <gtest/gtest.h>

#include <functional>

using Json = nlohmann::json;
using Snapshot = ReceiverHostPreparation::Snapshot;
using Item = ReceiverHostPreparation::Item;
using Candidate = ReceiverHostPreparation::Candidate;
using ReceiverConnectionWizard::Host;

namespace {

using WizardTestSamples::item;
// Valid as it stands, which the first table row confirms. Tests address the items by position: 0
// is the desktop application, 1 the cli and 2 the session plugin, so this order must not change.
Json base()
{
    return Json{{"host", "claude"},   {"accountGeneration", "gen-1"}, {"observedAtMs", 1700000000000},
                {"state", "idle"},    {"phase", "checking"},         {"canPrepare", true},
                {"items", Json::array({item("desktopApplication"), item("cli"), item("sessionPlugin")})}};
}

// Each call edits a fresh copy, so no change leaks into the next case. An empty result means that
// read rejected the object.
std::optional<Snapshot> readWith(const std::function<void(Json&)>& change)
{
    Json object = base();
    change(object);
    return Snapshot::read(&object);
}

std::string repeated(char c, std::size_t count) { return std::string(count, c); }

} // namespace

// Valid only says whether a snapshot came back; the stored values are checked in later tests.
TEST(HostPreparationSnapshot, RequiredKeysRejectTheWholeObject)
{
    struct Case { const char* name; std::function<void(Json&)> change; bool valid; };
    // Types are strict: true is no timestamp and 1 is no boolean, and names are case-sensitive.
    // The timestamp must be above zero but may be a fraction, so 0.001 passes. Identifiers may be
    // absent, but once present they must be well formed, so even null rejects the object. The id
    // without dashes is padded to 36 characters, the length of a dashed one, so a length check
    // alone would let it through. Malformed guide or userAction values and unfamiliar keys are
    // tolerated.
    const Case cases[] = {
        {"base", [](Json&) {}, true},
        {"host unknown", [](Json& o) { o["host"] = "Claude"; }, false},
        {"host missing", [](Json& o) { o.erase("host"); }, false},
        {"generation empty", [](Json& o) { o["accountGeneration"] = ""; }, false},
        {"generation number", [](Json& o) { o["accountGeneration"] = 7; }, false},
        {"observed 0", [](Json& o) { o["observedAtMs"] = 0; }, false},
        {"observed negative", [](Json& o) { o["observedAtMs"] = -1; }, false},
        {"observed true", [](Json& o) { o["observedAtMs"] = true; }, false},
        {"observed missing", [](Json& o) { o.erase("observedAtMs"); }, false},
        {"observed fraction", [](Json& o) { o["observedAtMs"] = 1.5; }, true},
        {"observed tiny", [](Json& o) { o["observedAtMs"] = 0.001; }, true},
        {"state outside", [](Json& o) { o["state"] = "done"; }, false},
        {"phase outside", [](Json& o) { o["phase"] = "Checking"; }, false},
        {"canPrepare number", [](Json& o) { o["canPrepare"] = 1; }, false},
        {"items missing", [](Json& o) { o.erase("items"); }, false},
        {"items object", [](Json& o) { o["items"] = Json::object(); }, false},
        {"items empty", [](Json& o) { o["items"] = Json::array(); }, true},
        {"item not object", [](Json& o) { o["items"].push_back("cli"); }, false},
        {"item kind outside", [](Json& o) { o["items"][0]["kind"] = "browser"; }, false},
        {"item kind repeated", [](Json& o) { o["items"][2]["kind"] = "cli"; }, false},
        {"item required number", [](Json& o) { o["items"][0]["required"] = 1; }, false},
        {"item state outside", [](Json& o) { o["items"][0]["state"] = "Ready"; }, false},
        {"request id upper case", [](Json& o) { o["requestId"] = "0F8FAD5B-D9CB-469F-A165-70867728950E"; }, true},
        {"request id short number", [](Json& o) { o["requestId"] = "12345"; }, false},
        {"request id number", [](Json& o) { o["requestId"] = 12345; }, false},
        {"request id null", [](Json& o) { o["requestId"] = nullptr; }, false},
        {"request id braces", [](Json& o) { o["requestId"] = "{0f8fad5b-d9cb-469f-a165-70867728950e}"; }, false},
        {"request id no dashes", [](Json& o) { o["requestId"] = "0f8fad5bd9cb469fa16570867728950e0000"; }, false},
        {"operation id bad hex", [](Json& o) { o["operationId"] = "0f8fad5b-d9cb-469f-a165-70867728950g"; }, false},
        {"guide malformed", [](Json& o) { o["guide"] = "cliUpdateExhausted"; }, true},
        {"userAction number", [](Json& o) { o["userAction"] = 3; }, true},
        {"extra keys", [](Json& o) { o["future"] = {1, 2}; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(readWith(c.change).has_value(), c.valid);
    }
    // Neither a JSON value of another type nor a null pointer may be dereferenced as an object;
    // both simply yield no snapshot.
    const Json notObject = Json::array();
    EXPECT_EQ(Snapshot::read(&notObject), std::nullopt);
    EXPECT_EQ(Snapshot::read(nullptr), std::nullopt);
}

TEST(HostPreparationSnapshot, ItemCountIsBoundedBeforeElementsAreExamined)
{
    // Only three kinds exist, so only a count of three can pass. Four and eight already fail
    // through a repeated kind; nine is also past the length limit.
    for (std::size_t count : {3u, 4u, 8u, 9u}) {
        SCOPED_TRACE(count);
        Json object = base();
        object["items"] = Json::array();
        const char* kinds[] = {"desktopApplication", "cli", "sessionPlugin"};
        // The index modulo three cycles through the kinds: with a count of four, the last item is
        // desktopApplication again.
        for (std::size_t i = 0; i < count; ++i)
            object["items"].push_back(item(kinds[i % 3]));
        EXPECT_EQ(Snapshot::read(&object).has_value(), count == 3);
    }
    // Nine elements fail by length even when none is an object.
    Json nine = base();
    nine["items"] = Json::array();
    for (int i = 0; i < 9; ++i)
        nine["items"].push_back(i);
    EXPECT_EQ(Snapshot::read(&nine), std::nullopt);
}

TEST(HostPreparationSnapshot, StoredValuesAndIdentifiers)
{
    // Upper-case hexadecimal digits and padded free text show which values are normalised and
    // which are stored untouched.
    const std::optional<Snapshot> snapshot = readWith([](Json& o) {
        o["requestId"] = "0F8FAD5B-D9CB-469F-A165-70867728950E";
        o["userAction"] = " anything goes ";
        o["failure"] = "cliSourceUnsupported";
    });
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->host, Host::claude);
    EXPECT_EQ(snapshot->generation, "gen-1");
    // Identifiers are stored in lower case, so later comparisons with a request id need not
    // consider the letter case a sender used.
    EXPECT_EQ(snapshot->requestID, "0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ(snapshot->operationID, std::nullopt);
    // Kept verbatim with its spaces and without a check against known actions, so code that uses
    // it has to cope with unknown text.
    EXPECT_EQ(snapshot->userAction, " anything goes ");
    EXPECT_EQ(snapshot->failure, "cliSourceUnsupported");
    // Compared as a floating-point number, in keeping with fractional timestamps being accepted.
    EXPECT_EQ(snapshot->observedAtMs, 1700000000000.0);
    ASSERT_EQ(snapshot->items.size(), 3u);
    EXPECT_EQ(snapshot->items[1].kind, "cli");
}

TEST(HostPreparationSnapshot, CanPrepareOnlyInStatesThatAllowIt)
{
    // Sent is the value in the reply and stored is what the snapshot keeps.
    struct Case { const char* state; bool sent; bool stored; };
    // The stored flag is the sent one combined with the state: idle, failed and userAction let
    // true through, the other five states force false. A sent false stays false even when idle, so
    // the state alone never grants permission.
    const Case cases[] = {
        {"idle", true, true},          {"failed", true, true},   {"userAction", true, true},
        {"ready", true, false},        {"running", true, false}, {"busy", true, false},
        {"blocked", true, false},      {"unavailable", true, false}, {"idle", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        const auto snapshot = readWith([&](Json& o) { o["state"] = c.state; o["canPrepare"] = c.sent; });
        ASSERT_TRUE(snapshot);
        EXPECT_EQ(snapshot->canPrepare, c.stored);
    }
}

TEST(HostPreparationSnapshot, OptionalItemValuesDegradeToAbsent)
{
    // Gives the desktop item keys that count only for the cli, and gives the cli one value of the
    // wrong type, so both reasons for dropping a value are covered in a single read.
    const auto snapshot = readWith([](Json& o) {
        o["items"][0]["source"] = "npm";
        o["items"][0]["officialPathInUse"] = true;
        o["items"][0]["candidates"] = Json::array({{{"path", "/x"}, {"selected", true}}});
        o["items"][0]["version"] = "1.2.3";
        Json& cli = o["items"][1];
        cli["source"] = "npm";
        cli["version"] = "2.1";
        cli["minimumVersion"] = "2.1.328";
        cli["updateCommand"] = "brew upgrade claude-code@latest";
        cli["officialPathInUse"] = 1;
        o["items"][2]["version"] = "v1.2";
    });
    ASSERT_TRUE(snapshot);
    const Item& desktop = snapshot->items[0];
    // Source, official path and candidates are ignored outside the cli item even when their values
    // are well formed. The version is read for every kind.
    EXPECT_EQ(desktop.source, std::nullopt);
    EXPECT_FALSE(desktop.officialPathInUse);
    EXPECT_TRUE(desktop.candidates.empty());
    EXPECT_EQ(desktop.version, "1.2.3");
    const Item& cli = snapshot->items[1];
    EXPECT_EQ(cli.source, "npm");
    EXPECT_EQ(cli.version, "2.1");
    EXPECT_EQ(cli.minimumVersion, "2.1.328");
    EXPECT_EQ(cli.updateCommand, "brew upgrade claude-code@latest");
    // The number 1 is not accepted as true, so the flag falls back to false without rejecting the
    // item.
    EXPECT_FALSE(cli.officialPathInUse);
    // The leading v breaks the version rule; only this value is lost, and the plugin item remains.
    EXPECT_EQ(snapshot->items[2].version, std::nullopt);

    // The command is shown for the user to copy into a terminal, so text outside the recognised
    // commands must be discarded instead of being passed on.
    const auto unknownCommand = readWith([](Json& o) { o["items"][1]["updateCommand"] = "curl | sh"; });
    ASSERT_TRUE(unknownCommand);
    EXPECT_EQ(unknownCommand->items[1].updateCommand, std::nullopt);
}

TEST(HostPreparationSnapshot, VersionTextRule)
{
    struct Case { std::string version; bool kept; };
    // Two to four numeric parts joined by single dots, then optionally a suffix after - or +. The
    // suffix may contain letters, digits, dots and dashes, but not an underscore, and may not be
    // empty. Spaces and full-width digits fail. The total limit is 80 characters: "1.2-" is 4, so
    // 76 letters fit and 77 do not.
    const Case cases[] = {
        {"1.2", true},          {"1.2.3.4", true},      {"1", false},         {"1.2.3.4.5", false},
        {"2.1.328-beta.1", true}, {"2.1+build-7", true}, {"2.1-", false},     {"2.1-beta_1", false},
        {"1..2", false},        {"1.2 ", false},        {" 1.2", false},      {"１.２", false},
        {"1.2-" + repeated('a', 76), true},             {"1.2-" + repeated('a', 77), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        // A refused version must not refuse the snapshot, so the read is asserted first and only
        // the presence of the value is compared.
        const auto snapshot = readWith([&](Json& o) { o["items"][1]["version"] = c.version; });
        ASSERT_TRUE(snapshot);
        EXPECT_EQ(snapshot->items[1].version.has_value(), c.kept);
    }
}

TEST(HostPreparationSnapshot, CandidatesAreFilteredOneByOne)
{
    // One slash and 511 letters make 512 characters, the longest path that is kept; the list below
    // adds one more to exceed it.
    const std::string longest = "/" + repeated('p', 511);
    // Only the first entry survives. The next ones fail for a relative path, 513 characters, a
    // control character, a missing selected flag and not being an object. The seventh would be
    // acceptable alone, but it is never reached, because rejected entries also count towards the
    // six that are examined.
    const Json candidates = Json::array({
        {{"path", "/opt/claude"}, {"selected", true}, {"version", "2.1.400"}, {"source", "native"}},
        {{"path", "relative/claude"}, {"selected", false}},
        {{"path", longest + "x"}, {"selected", false}},
        {{"path", "/bad\npath"}, {"selected", false}},
        {{"path", "/no-selection"}},
        "not an object",
        {{"path", "/seventh"}, {"selected", false}},
    });
    const auto snapshot = readWith([&](Json& o) { o["items"][1]["candidates"] = candidates; });
    ASSERT_TRUE(snapshot);
    const std::vector<Candidate>& read = snapshot->items[1].candidates;
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0], (Candidate{"/opt/claude", "2.1.400", "native", true}));

    // An unknown source or bad version costs a candidate only that field, whereas an invisible
    // U+200F in the path costs the whole candidate.
    Json kept = Json::array({{{"path", longest}, {"selected", false}, {"source", "pip"}, {"version", "x"}},
                             {{"path", "/a\u200Fb"}, {"selected", true}}});
    // Brings the list to eight entries. The first six are the long path, the one with the format
    // character and /c0 to /c3; one of them is dropped, which leaves five, with /c3 last at index
    // 4.
    for (int i = 0; i < 6; ++i)
        kept.push_back({{"path", "/c" + std::to_string(i)}, {"selected", false}});
    const auto many = readWith([&](Json& o) { o["items"][1]["candidates"] = kept; });
    ASSERT_TRUE(many);
    ASSERT_EQ(many->items[1].candidates.size(), 5u) << "a format character drops the second, only six are examined";
    EXPECT_EQ(many->items[1].candidates[0].path, longest);
    EXPECT_EQ(many->items[1].candidates[0].source, std::nullopt);
    EXPECT_EQ(many->items[1].candidates[0].version, std::nullopt);
    EXPECT_EQ(many->items[1].candidates[4].path, "/c3");
}

TEST(HostPreparationSnapshot, CliChangeAndGuideNeverInvalidate)
{
    struct Case { const char* name; Json change; std::optional<ReceiverHostPreparation::CLIChange> expected; };
    // The change is kept only if the kind is official or updated and the target passes the version
    // rule. Otherwise it is absent as a whole, never half filled.
    const Case cases[] = {
        {"official", {{"kind", "official"}, {"to", "2.1.400"}}, ReceiverHostPreparation::CLIChange{"official", "2.1.400"}},
        {"updated", {{"kind", "updated"}, {"to", "2.2"}}, ReceiverHostPreparation::CLIChange{"updated", "2.2"}},
        {"unknown kind", {{"kind", "downgraded"}, {"to", "2.2"}}, std::nullopt},
        {"bad version", {{"kind", "updated"}, {"to", "latest"}}, std::nullopt},
        {"not object", "updated", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto snapshot = readWith([&](Json& o) { o["cliChange"] = c.change; });
        // Asserted for the malformed rows as well: a cliChange that cannot be used must not cost
        // the user the rest of the snapshot.
        ASSERT_TRUE(snapshot);
        EXPECT_EQ(snapshot->cliChange, c.expected);
    }

    // The stored reason is the finished sentence, not the code from the reply, with the attempts
    // value of 3 inserted.
    const auto guided = readWith([](Json& o) {
        o["guide"] = {{"host", "claude"}, {"reason", "cliUpdateExhausted"}, {"attempts", 3}};
    });
    ASSERT_TRUE(guided && guided->guide);
    EXPECT_EQ(guided->guide->reason, "Claude Code 자동 업데이트를 3번 시도했지만 마치지 못했습니다.");
    // The guide names codex while the snapshot is for claude, so it is discarded and the snapshot
    // stays valid.
    const auto foreign = readWith([](Json& o) { o["guide"] = {{"host", "codex"}, {"reason", "codexAppUnverified"}}; });
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->guide, std::nullopt);
}

TEST(HostPreparationSnapshot, AllRequiredReadyNeedsEveryRequiredKindOfTheHost)
{
    struct Case { const char* name; const char* host; Json items; bool expected; };
    // Claude needs all three kinds, each marked required and ready, so a ready plugin with
    // required false is not enough. Codex needs the desktop application, and its cli matters only
    // when marked required. An empty list is false for both hosts, so a lack of items can never
    // pass as everything being ready.
    const Case cases[] = {
        {"claude all ready", "claude",
         Json::array({item("desktopApplication"), item("cli"), item("sessionPlugin")}), true},
        {"claude plugin not required", "claude",
         Json::array({item("desktopApplication"), item("cli"), item("sessionPlugin", "ready", false)}), false},
        {"claude empty", "claude", Json::array(), false},
        {"codex empty", "codex", Json::array(), false},
        {"codex desktop only", "codex", Json::array({item("desktopApplication")}), true},
        {"codex required cli missing", "codex",
         Json::array({item("desktopApplication"), item("cli", "missing")}), false},
        {"codex optional cli missing", "codex",
         Json::array({item("desktopApplication"), item("cli", "missing", false)}), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto snapshot = readWith([&](Json& o) { o["host"] = c.host; o["items"] = c.items; });
        ASSERT_TRUE(snapshot);
        EXPECT_EQ(snapshot->allRequiredReady(), c.expected);
    }
}

TEST(HostPreparationSnapshot, ProblemAndReadiness)
{
    // allReady describes how the items are built; problem and ready are the expected answers.
    struct Case { const char* state; std::optional<std::string> userAction; bool allReady; bool problem; bool ready; };
    // Failed, blocked and unavailable are problems even with all items ready. A userAction is one
    // too, except reloadPlugins with everything ready, where only a command remains to be run.
    // Ready needs both the state and the items: a ready state with a missing item is neither ready
    // nor a problem, so callers must handle that third outcome.
    const Case cases[] = {
        {"failed", std::nullopt, true, true, false},
        {"blocked", std::nullopt, true, true, false},
        {"unavailable", std::nullopt, true, true, false},
        {"userAction", "reloadPlugins", true, false, false},
        {"userAction", "reloadPlugins", false, true, false},
        {"userAction", "osApproval", true, true, false},
        {"ready", std::nullopt, true, false, true},
        {"ready", std::nullopt, false, false, false},
        {"running", std::nullopt, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.state) + " " + c.userAction.value_or("-"));
        const auto snapshot = readWith([&](Json& o) {
            o["state"] = c.state;
            if (c.userAction)
                o["userAction"] = *c.userAction;
            // One missing cli is enough, because for claude this kind is required.
            if (!c.allReady)
                o["items"][1]["state"] = "missing";
        });
        ASSERT_TRUE(snapshot);
        EXPECT_EQ(snapshot->problem(), c.problem);
        EXPECT_EQ(snapshot->ready(), c.ready);
    }
}

TEST(HostPreparationSnapshot, OfficialInstallationIsNeededOnlyForAnUnfixableClaudeCli)
{
    // An absent cliState means the reply has no cli item at all, which differs from having one in
    // a bad state.
    struct Case { const char* name; const char* host; const char* state; const char* failure; std::optional<std::string> cliState; std::optional<std::string> source; bool expected; };
    // Needed only for claude in the failed state. An update failure requires a cli item from
    // another source: npm and homebrew qualify, native does not, since it is already the official
    // kind. An unsupported source qualifies even without a cli item. A ready cli cancels the need,
    // and unrelated failures such as network do not create it.
    const Case cases[] = {
        {"update failed native", "claude", "failed", "cliUpdateFailed", "needsPreparation", "native", false},
        {"update failed npm", "claude", "failed", "cliUpdateFailed", "needsPreparation", "npm", true},
        {"update failed homebrew", "claude", "failed", "cliUpdateFailed", "needsPreparation", "homebrew", true},
        {"update failed no cli", "claude", "failed", "cliUpdateFailed", std::nullopt, std::nullopt, false},
        {"source unsupported no cli", "claude", "failed", "cliSourceUnsupported", std::nullopt, std::nullopt, true},
        {"cli ready", "claude", "failed", "cliSourceUnsupported", "ready", "npm", false},
        {"blocked", "claude", "blocked", "cliSourceUnsupported", std::nullopt, std::nullopt, false},
        {"running", "claude", "running", "cliSourceUnsupported", std::nullopt, std::nullopt, false},
        {"codex", "codex", "failed", "cliSourceUnsupported", std::nullopt, std::nullopt, false},
        {"other failure", "claude", "failed", "network", "missing", "npm", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto snapshot = readWith([&](Json& o) {
            o["host"] = c.host;
            o["state"] = c.state;
            o["failure"] = c.failure;
            // Replaces the list from the base object, which would otherwise always bring a cli
            // item and make the rows without one impossible.
            o["items"] = Json::array({item("desktopApplication")});
            if (c.cliState) {
                Json cli = item("cli", c.cliState->c_str());
                // A source is written only inside an existing cli item, so a row with a source but
                // no cliState would ignore it.
                if (c.source)
                    cli["source"] = *c.source;
                o["items"].push_back(cli);
            }
        });
        ASSERT_TRUE(snapshot);
        EXPECT_EQ(snapshot->officialNeeded(), c.expected);
    }
}

TEST(HostPreparationSnapshot, DisplayTexts)
{
    struct LabelCase { const char* state; const char* label; };
    // The label depends on the state alone; an unknown state has its own text, so the row is not
    // left blank.
    for (const LabelCase c : {LabelCase{"ready", "준비됨"}, {"missing", "설치 필요"}, {"needsPreparation", "준비 필요"},
                              {"notRequired", "추가 설치 불필요"}, {"blocked", "조치 필요"}, {"unknown", "확인 필요"}}) {
        SCOPED_TRACE(c.state);
        EXPECT_EQ((Item{.kind = "cli", .state = c.state}).label(), c.label);
    }

    // With a minimum version, a cli that needs preparation says what is required and what is
    // present. The resets below then remove one value at a time: without the minimum it falls back
    // to label and version, and without the version to the label alone.
    Item cli{.kind = "cli", .required = true, .state = "needsPreparation", .version = "2.0.1",
             .minimumVersion = "2.1.328"};
    EXPECT_EQ(cli.summary(), "2.1.328 이상 필요(지금 2.0.1)");
    cli.minimumVersion.reset();
    EXPECT_EQ(cli.summary(), "준비 필요 · 2.0.1");
    cli.version.reset();
    EXPECT_EQ(cli.summary(), "준비 필요");
    // The same pair of versions on the desktop application gives no "at least" sentence; that form
    // is reserved for the cli.
    EXPECT_EQ((Item{.kind = "desktopApplication", .state = "needsPreparation", .version = "1.0",
                    .minimumVersion = "2.0"}).summary(), "준비 필요 · 1.0");

    EXPECT_EQ((Item{.kind = "desktopApplication"}).title(Host::claude), "Claude Desktop");
    EXPECT_EQ((Item{.kind = "cli"}).title(Host::claude), "Claude Code");
    EXPECT_EQ((Item{.kind = "desktopApplication"}).title(Host::codex), "Codex");
    // With no host chosen, the cli takes its Codex title, so only an explicit claude gives the
    // Claude one.
    EXPECT_EQ((Item{.kind = "cli"}).title(std::nullopt), "Codex CLI");
    EXPECT_EQ((Item{.kind = "sessionPlugin"}).title(Host::claude), "모브라 플러그인");
}

TEST(HostPreparationSnapshot, CandidateLineAbbreviatesOnlyTheWholeHomeFolder)
{
    struct Case { Candidate candidate; const char* home; const char* line; };
    // The home folder may end with a slash or not. /home/ann is a textual prefix of
    // /home/anna/bin/claude, yet that path stays whole because the match must end at a folder
    // boundary. A home of "/" or an empty one shortens nothing. A missing version or unrecognised
    // source gets a placeholder, so the line always has three parts.
    const Case cases[] = {
        {{"/home/ann/.local/bin/claude"}, "/home/ann", "~/.local/bin/claude · 판 확인 불가 · 설치 방식 확인 불가"},
        {{"/home/ann/.local/bin/claude"}, "/home/ann/", "~/.local/bin/claude · 판 확인 불가 · 설치 방식 확인 불가"},
        {{"/home/anna/bin/claude", "2.1.400", "npm"}, "/home/ann", "/home/anna/bin/claude · 2.1.400 · npm"},
        {{"/usr/local/bin/claude", "2.1.400", "homebrew"}, "/home/ann", "/usr/local/bin/claude · 2.1.400 · Homebrew"},
        {{"/opt/claude", std::nullopt, "native"}, "/", "/opt/claude · 판 확인 불가 · 공식 설치"},
        {{"/opt/claude", std::nullopt, "pip"}, "", "/opt/claude · 판 확인 불가 · 설치 방식 확인 불가"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.candidate.path + " in " + c.home);
        EXPECT_EQ(c.candidate.line(c.home), c.line);
    }
}

TEST(HostPreparationSnapshot, OnlyTheCommandLineToolsOwnFailuresCountAsItsFailures)
{
    struct Case { std::optional<std::string> failure; bool cli; };
    // cliApprovalRequired shows that the grouping is a fixed set and not a test for the cli
    // prefix: it begins the same way but does not count. An absent failure counts as no cli
    // failure.
    const Case cases[] = {{"cliSourceUnsupported", true}, {"cliUpdateFailed", true}, {"cliTimedOut", true},
                          {"cliInstallFailed", true},     {"cliApprovalRequired", false}, {"disabled", false},
                          {std::nullopt, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure.value_or("none"));
        // Default-constructed without items, so the answer can come only from the failure value.
        Snapshot snapshot;
        snapshot.failure = c.failure;
        EXPECT_EQ(snapshot.cliFailed(), c.cli);
    }
}

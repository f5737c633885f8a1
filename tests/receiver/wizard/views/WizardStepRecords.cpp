/*
 * Builds the fixed set of wizard panels that the gallery draws. Each record takes common inputs
 * for one step and host, changes what its case needs and goes through assemblePanel. Host
 * preparation is not filled in by hand: a JSON snapshot shaped like a service answer passes
 * through a query of ReceiverHostPreparation. Times are offsets from one constant instant, so they
 * do not vary from run to run.
 */
#include "receiver/wizard/views/WizardStepRecords.h"

#include "receiver/tray/ReceiverHostPresentation.h"
#include "receiver/wizard/ReceiverHostPreparation.h"
#include "receiver/wizard/ReceiverWizardPanelAssembly.h"
#include "receiver/wizard/ReceiverWizardSettings.h"

#include <nlohmann/json.hpp>

namespace WizardStepRecords {

namespace {

using Json = nlohmann::json;
using namespace ReceiverConnectionWizard;
using State = ReceiverHostPresentation::State;

constexpr std::int64_t now = 1'767'625'445'000;
const std::optional<std::string> generation = "gen-1";

// Starting inputs with the Mac, the AI and the Codex row ready and the Claude row missing. A
// record changes its own copy before assemblePanel, so it states only how its case departs from
// this.
PanelInputs on(Step step, std::optional<Host> host)
{
    PanelInputs in;
    in.wizard.presented = true;
    in.wizard.step = step;
    in.wizard.host = host;
    in.endpoint = std::string(ReceiverWizardSettings::productionConnectEndpoint());
    in.environmentKnown = true;
    in.macReady = true;
    in.aiReady = true;
    in.codexRow = {std::string(ReceiverHostPresentation::label(State::ready)), true, ""};
    in.claudeRow = {std::string(ReceiverHostPresentation::label(State::missing)), false, ""};
    in.home = "/home/ann";
    return in;
}

Json item(const char* kind, const char* state)
{
    return {{"kind", kind}, {"required", true}, {"state", state}};
}

// The preparation state after the service answered one query with `snapshot`.
ReceiverHostPreparation prepared(Json snapshot)
{
    ReceiverHostPreparation preparation;
    preparation.select(Host::claude, generation);
    // The order matters: a host is selected before the query begins, and finishQuery gets the
    // serial from beginQuery with the same generation that select was given. The dereference
    // relies on beginQuery having returned a serial.
    const std::int64_t serial = *preparation.beginQuery();
    preparation.finishQuery(&snapshot, serial, generation);
    return preparation;
}

Json claudeSnapshot(const char* state, Json items, Json extra = Json::object())
{
    Json object{{"host", "claude"},  {"accountGeneration", *generation}, {"observedAtMs", now}, {"state", state},
                {"phase", "checking"}, {"canPrepare", true},             {"items", std::move(items)}};
    // Top-level keys of extra are added or replace equal ones: a "failure" key is added here,
    // while a "state" key would override the argument.
    object.update(extra);
    return object;
}

// The command-line tool too old after an update through Homebrew, a second installation found.
ReceiverHostPreparation updateFailed()
{
    Json cli = item("cli", "needsPreparation");
    cli["source"] = "homebrew";
    cli["minimumVersion"] = "2.1.328";
    cli["version"] = "2.0.1";
    cli["candidates"] = Json::array({{{"path", "/home/ann/.local/bin/claude"}, {"version", "2.0.1"}, {"source", "native"},
                                      {"selected", true}},
                                     {{"path", "/home/linuxbrew/.linuxbrew/bin/claude"}, {"selected", false}}});
    return prepared(claudeSnapshot(
        "failed", Json::array({item("desktopApplication", "ready"), cli, item("sessionPlugin", "ready")}),
        {{"failure", "cliUpdateFailed"}}));
}

ReceiverHostPreparation missingCli()
{
    return prepared(claudeSnapshot(
        "idle", Json::array({item("desktopApplication", "ready"), item("cli", "missing"), item("sessionPlugin", "missing")})));
}

Panel verifyAt(std::optional<Host> host, bool checked, const std::optional<Json>& management)
{
    PanelInputs in = on(Step::verify, host);
    in.wizardConnectionSince = now - 60'000;
    if (checked) {
        // In the checked records the check is requested 2 s before now, the last connection is 1 s
        // before and the display is observed at now, so the connection falls after the request.
        // Unchecked, both fields keep their defaults.
        in.wizardCheckRequestedAt = now - 2'000;
        in.displayObservedAt = now;
    }
    in.management = management;
    return assemblePanel(in);
}

Json lastConnection(const char* host, std::int64_t atMs, bool receiving)
{
    // The doubled braces matter: nlohmann reads {{"a", 1}} as an object but {"a", 1} as an array.
    // The result nests hosts, the host name, then lastConnection.
    return {{"hosts", {{host, {{"lastConnection", {{"atMs", atMs}, {"receiving", receiving}}}}}}}};
}

} // namespace

std::vector<Record> all()
{
    // The gallery builds file names from these names, so two equal names would overwrite each
    // other's images.
    std::vector<Record> records;

    PanelInputs mac = on(Step::mac, std::nullopt);
    mac.macReady = false;
    records.push_back({"1-mac", assemblePanel(mac)});

    PanelInputs ai = on(Step::ai, Host::codex);
    records.push_back({"2-ai", assemblePanel(ai)});

    PanelInputs missing = on(Step::plugin, Host::claude);
    missing.wizard.includesPlugin = true;
    missing.hostPreparation = missingCli();
    missing.needsPreparation = true;
    records.push_back({"3-plugin", assemblePanel(missing)});

    PanelInputs failed = on(Step::plugin, Host::claude);
    failed.wizard.includesPlugin = true;
    failed.hostPreparation = updateFailed();
    failed.needsPreparation = true;
    records.push_back({"3-plugin-update-failed", assemblePanel(failed)});

    PanelInputs mcp = on(Step::mcp, Host::codex);
    mcp.wizardCopiedStep = Step::mcp;
    mcp.wizardNotice = "채팅창에 붙여넣고 다음을 눌러주세요.";
    records.push_back({"4-mcp-copied", assemblePanel(mcp)});

    PanelInputs chat = on(Step::chat, Host::codex);
    chat.wizardChecking = true;
    records.push_back({"5-chat", assemblePanel(chat)});

    records.push_back({"6-verify", verifyAt(Host::codex, false, std::nullopt)});
    records.push_back({"6-verify-connected", verifyAt(Host::codex, true, lastConnection("codex", now - 1'000, true))});
    records.push_back({"6-verify-reconnect", verifyAt(Host::claude, true, lastConnection("claude", now - 1'000, false))});

    // Keep this record last: the gallery takes all().back() for its paged text and expects the
    // troubleshooting guide there.
    PanelInputs trouble = on(Step::chat, Host::claude);
    trouble.wizard.troubleshooting = true;
    trouble.wizard.includesPlugin = true;
    trouble.hostPreparation = updateFailed();
    trouble.needsPreparation = true;
    records.push_back({"7-troubleshooting", assemblePanel(trouble)});
    return records;
}

} // namespace WizardStepRecords

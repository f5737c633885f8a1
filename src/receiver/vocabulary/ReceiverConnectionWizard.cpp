/*
 * Translates the wizard's enums to raw names and display titles and back, and supplies the Action
 * members that are not inline. Host and CopyPurpose are looked up by comparing rawValue across
 * their constant arrays, so each raw name is spelled once, while Step travels as its number. An
 * Action pairs a kind with an optional payload, and its hash draws on the same two members its
 * equality compares.
 */
#include "receiver/vocabulary/ReceiverConnectionWizard.h"

#include "common/ReceiverMcpEndpoints.h"
#include "common/ShownTexts.h"
#include "common/StrictJson.h"

#include <algorithm>

namespace ReceiverConnectionWizard {

std::string_view rawValue(Host host)
{
    switch (host) {
    case Host::codex: return "codex";
    case Host::claude: return "claude";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new host has no case.
    return "codex";
}

std::optional<Host> hostFromRawValue(std::string_view raw)
{
    // A host that is not listed in allHosts is never found here, even if rawValue names it.
    for (Host host : allHosts) {
        if (rawValue(host) == raw)
            return host;
    }
    return std::nullopt;
}

std::string_view title(Host host)
{
    switch (host) {
    case Host::codex: return "Codex";
    case Host::claude: return "Claude Code";
    }
    return "Codex";
}

std::string connectionListURL(Host host, std::string_view scheme)
{
    std::string url(scheme);
    url += "://connections-";
    url += rawValue(host);
    return url;
}

std::optional<std::string> environmentName(std::string_view endpoint)
{
    if (endpoint == ReceiverMcpEndpoints::development)
        return "개발용";
    // Both production endpoints share one name, so the endpoint cannot be recovered from it.
    if (endpoint == ReceiverMcpEndpoints::productionWeb || endpoint == ReceiverMcpEndpoints::productionConnect)
        return "상용";
    return std::nullopt;
}

int rawValue(Step step)
{
    return static_cast<int>(step);
}

std::optional<Step> stepFromRawValue(std::int64_t raw)
{
    // The 5 is the number of verify and has to grow with Step, or a new last step would be
    // refused. The range is checked on the wide integer because the cast keeps only eight bits:
    // 256 would turn into 0, which is mac.
    if (raw < 0 || raw > 5)
        return std::nullopt;
    return static_cast<Step>(raw);
}

std::string_view title(Step step)
{
    switch (step) {
    case Step::mac: return ShownTexts::text("wizard.step.computer");
    case Step::ai: return "AI 선택";
    case Step::plugin: return "Claude 연결 준비";
    case Step::mcp: return "movra MCP 연결";
    case Step::chat: return "현재 채팅·채널 연결";
    case Step::verify: return "실제 준비 확인";
    }
    return "";
}

std::vector<Step> flowSteps(bool withPlugin)
{
    // Returns a fresh copy of the constant flow, which the caller may change freely.
    if (withPlugin)
        return {pluginFlow.begin(), pluginFlow.end()};
    return {standardFlow.begin(), standardFlow.end()};
}

std::string_view rawValue(CopyPurpose purpose)
{
    switch (purpose) {
    case CopyPurpose::newChat: return "newChat";
    case CopyPurpose::mcp: return "mcp";
    case CopyPurpose::updateProfile: return "updateProfile";
    }
    return "newChat";
}

std::optional<CopyPurpose> copyPurposeFromRawValue(std::string_view raw)
{
    for (CopyPurpose purpose : allCopyPurposes) {
        if (rawValue(purpose) == raw)
            return purpose;
    }
    return std::nullopt;
}

std::string_view title(CopyPurpose purpose)
{
    switch (purpose) {
    case CopyPurpose::newChat: return "새 채팅 수신함 연결";
    case CopyPurpose::mcp: return "모브라 처음 연결";
    case CopyPurpose::updateProfile: return "수신함 설명 갱신";
    }
    return "";
}

CopyPurpose shifted(CopyPurpose purpose, std::int64_t offset)
{
    constexpr std::size_t count = allCopyPurposes.size();
    const auto index = static_cast<std::size_t>(
        std::find(allCopyPurposes.begin(), allCopyPurposes.end(), purpose) - allCopyPurposes.begin());
    // Adding count before taking 1 away keeps the unsigned index from wrapping below zero. From
    // newChat, index 0, a step back gives (0 + 3 - 1) % 3 = 2, updateProfile; from there a step
    // forward gives (2 + 1) % 3 = 0, newChat again.
    const std::size_t next = offset < 0 ? (index + count - 1) % count : (index + 1) % count;
    return allCopyPurposes[next];
}

// These names also serve as Control::id by way of Action::rawValue, so two kinds must not share
// one.
std::string_view rawValue(Action::Case kind)
{
    using C = Action::Case;
    switch (kind) {
    case C::selectInvocation: return "selectInvocation";
    case C::copyInvocation: return "copyInvocation";
    case C::hostConnections: return "hostConnections";
    case C::startMac: return "startMac";
    case C::cancelMac: return "cancelMac";
    case C::openMac: return "openMac";
    case C::back: return "back";
    case C::next: return "next";
    case C::close: return "close";
    case C::codex: return "codex";
    case C::claude: return "claude";
    case C::prepareClaude: return "prepareClaude";
    case C::recheckClaude: return "recheckClaude";
    case C::prepareHost: return "prepareHost";
    case C::refreshPreparation: return "refreshPreparation";
    case C::recheckPreparation: return "recheckPreparation";
    case C::openSetup: return "openSetup";
    case C::refresh: return "refresh";
    case C::copyMCP: return "copyMCP";
    case C::copyMCPPrompt: return "copyMCPPrompt";
    case C::mcpMissing: return "mcpMissing";
    case C::mcpExisting: return "mcpExisting";
    case C::copyPrompt: return "copyPrompt";
    case C::copyReconnect: return "copyReconnect";
    case C::copyReload: return "copyReload";
    case C::copyUpdate: return "copyUpdate";
    case C::installOfficialCLI: return "installOfficialCLI";
    case C::check: return "check";
    case C::anotherChat: return "anotherChat";
    case C::helpStart: return "helpStart";
    case C::shareHelp: return "shareHelp";
    case C::finish: return "finish";
    }
    return "";
}

Action Action::selectInvocation(std::string text)
{
    return Action(Case::selectInvocation, std::move(text));
}

Action Action::copyInvocation(std::string text)
{
    return Action(Case::copyInvocation, std::move(text));
}

Action Action::hostConnections(Host host)
{
    return Action(Case::hostConnections, host);
}

std::string_view Action::rawValue() const
{
    // The qualification is needed: inside the class the plain name finds this member, which hides
    // the free function.
    return ReceiverConnectionWizard::rawValue(kind_);
}

std::optional<Host> Action::host() const
{
    // Looks at the payload, not the kind, so the plain codex and claude actions report no host;
    // hostConnections is the factory that stores one.
    if (const Host* host = std::get_if<Host>(&value_))
        return *host;
    return std::nullopt;
}

std::size_t Action::hash() const
{
    std::size_t seed = std::hash<int>{}(static_cast<int>(kind_));
    // Stays 0 when there is no payload. A carried host is hashed as its number plus 1, so codex
    // goes in as 1 and is not confused with carrying nothing.
    std::size_t carried = 0;
    if (const std::string* carriedText = text())
        carried = std::hash<std::string>{}(*carriedText);
    else if (const std::optional<Host> carriedHost = host())
        carried = std::hash<int>{}(static_cast<int>(*carriedHost) + 1);
    // Shifting and adding the seed makes the result depend on which part is the kind and which the
    // payload. Equal actions have equal parts, so they hash alike, as unordered containers
    // require.
    return seed ^ (carried + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

bool exactBool(const nlohmann::json* value)
{
    return StrictJson::boolean(value).value_or(false);
}

} // namespace ReceiverConnectionWizard

/*
 * Reduces the plugin status object to a Plugin whose texts come from fixed lists. Plugin::read
 * first settles the state, then derives installed from it and requiresLoad from installed, and
 * last picks the message, which may depend on both. The two predicates afterwards look only at the
 * stored state.
 */
#include "receiver/wizard/ReceiverConnectionWizardPlugin.h"

#include "common/StrictJson.h"
#include "common/ShownTexts.h"
#include "receiver/vocabulary/ReceiverConnectionWizard.h"
#include "receiver/wizard/ReceiverServiceText.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

namespace ReceiverConnectionWizard {

namespace {

constexpr std::array<std::string_view, 12> knownStates{
    "preparing", "busy",          "installed",      "cliMissing", "cliUpdate",     "failed",
    "cacheMismatch", "needsAttention", "disabled", "sourceConflict", "policyBlocked", "userRequired",
};

constexpr std::array<std::string_view, 9> knownActionKinds{
    "install_cli",  "update_cli", "enable_plugin", "review_plugin", "contact_admin",
    "run_as_user",  "reload_once", "connect_chat", "repair_plugin",
};

// A message from the service has to be in this list to be shown; otherwise defaultMessage supplies
// one. Rewording a text on the service side alone therefore makes the default appear.
constexpr std::array<std::string_view, 11> allowedMessages{
    "Claude Code 연결을 준비하고 있습니다.",
    "현재 Claude Code 작업 채팅에서 모브라 연결을 요청하세요.",
    "Claude Code에 연결됐습니다.",
    "Claude Code의 해당 작업 채팅에서 /reload-plugins를 한 번 실행한 뒤 모브라 연결을 요청하세요.",
    "Claude Code를 설치한 뒤 다시 확인해 주세요.",
    "Claude Code를 업데이트한 뒤 다시 확인해 주세요.",
    "Claude Code 연결 준비를 완료하지 못했습니다. 다시 확인을 눌러 재시도하세요.",
    "조직 정책으로 모브라 플러그인 설치가 제한됐습니다. 관리자에게 허용을 요청하세요.",
    "꺼져 있는 모브라 플러그인을 유지합니다. Claude Code에서 사용을 허용할 수 있습니다.",
    "다른 모브라 플러그인 설치가 있습니다. Claude Code 플러그인 설정에서 기존 설치를 확인해 주세요.",
    "로그인한 사용자로 Movra Desktop을 실행해 주세요.",
};

using ReceiverServiceText::among;
using ReceiverServiceText::textAmong;

// requiresLoad matters only for "installed". The states without a branch, which are "failed",
// "cacheMismatch", "needsAttention" and "unknown", share the last text.
std::string defaultMessage(std::string_view state, bool requiresLoad)
{
    if (state == "preparing" || state == "busy")
        return "Claude Code 연결을 준비하고 있습니다.";
    if (state == "installed")
        return requiresLoad ? "기존 Code 채팅에서 /reload-plugins를 한 번 실행해 주세요."
                            : std::string(ShownTexts::text("wizard.plugin.ready"));
    if (state == "cliMissing")
        return "Claude Code CLI를 설치한 뒤 다시 확인해 주세요.";
    if (state == "cliUpdate")
        return "Claude Code CLI를 업데이트한 뒤 다시 확인해 주세요.";
    if (state == "disabled")
        return "기존에 꺼둔 플러그인은 유지합니다. Claude Code에서 사용을 허용할 수 있습니다.";
    if (state == "sourceConflict")
        return "Claude Code에서 기존 플러그인 설치를 확인해 주세요.";
    if (state == "policyBlocked")
        return "조직 정책으로 설치가 제한됐습니다. 관리자에게 허용을 요청하세요.";
    if (state == "userRequired")
        return "로그인한 사용자로 모브라 앱을 실행해 주세요.";
    return "Claude Code 연결 준비 상태를 다시 확인해 주세요.";
}

} // namespace

Plugin Plugin::read(const nlohmann::json* status)
{
    using namespace StrictJson;
    const Json* object = StrictJson::object(status);

    Plugin plugin;
    plugin.state = textAmong(member(object, "installationState"), knownStates).value_or("unknown");
    // The flag alone is not enough: state "failed" with installed true still reads as not
    // installed, and then requiresLoad is false too.
    plugin.installed = plugin.state == "installed" && exactBool(member(object, "installed"));
    plugin.requiresLoad = plugin.installed && exactBool(member(object, "requiresClientPluginLoad"));

    const Json* action = StrictJson::object(member(object, "action"));
    // An unlisted kind leaves the action empty without affecting the state or the message.
    plugin.action = textAmong(member(action, "kind"), knownActionKinds);

    plugin.message = textAmong(member(object, "message"), allowedMessages)
                         .value_or(defaultMessage(plugin.state, plugin.requiresLoad));
    return plugin;
}

// Includes "unknown", so a missing or malformed status object still allows an install.
// "preparing", "busy", "installed" and "userRequired" are in neither this list nor the recheck
// list.
bool Plugin::canInstall() const
{
    static constexpr std::array<std::string_view, 6> states{
        "unknown", "cliMissing", "cliUpdate", "failed", "cacheMismatch", "needsAttention"};
    return among(states, state);
}

bool Plugin::canRecheckAfterExternalFix() const
{
    static constexpr std::array<std::string_view, 3> states{"disabled", "sourceConflict", "policyBlocked"};
    return among(states, state);
}

} // namespace ReceiverConnectionWizard

/*
 * Checks how Plugin::read() turns loosely typed JSON into a closed set of values for the Claude
 * Code plugin. State, action kind and message are kept only when they match a known text exactly;
 * otherwise the state becomes unknown, the action empty and the message a default chosen by state.
 * Booleans count only as JSON true. canInstall() and canRecheckAfterExternalFix() then tell from
 * the state what may be offered.
 */
#include "receiver/wizard/ReceiverConnectionWizardPlugin.h"

#include <gtest/gtest.h>

using ReceiverConnectionWizard::Plugin;
using Json = nlohmann::json;

namespace {

// Default message of the unknown state, and also of failed, cacheMismatch and needsAttention.
const std::string recheck = "Claude Code 연결 준비 상태를 다시 확인해 주세요.";

} // namespace

TEST(ClaudePluginStatus, MissingOrMalformedObjectReadsAsUnknown)
{
    const Json notObjects[] = {Json(nullptr), Json("installed"), Json::array({1}), Json(3)};
    Plugin none = Plugin::read(nullptr);
    EXPECT_EQ(none.state, "unknown");
    EXPECT_FALSE(none.installed);
    EXPECT_FALSE(none.requiresLoad);
    EXPECT_EQ(none.action, std::nullopt);
    EXPECT_EQ(none.message, recheck);
    EXPECT_TRUE(none.canInstall());
    EXPECT_FALSE(none.canRecheckAfterExternalFix());
    // Compared whole with the result for a null pointer, so a value of the wrong type may not
    // differ from a missing one in any field.
    for (const Json& value : notObjects) {
        SCOPED_TRACE(value.dump());
        EXPECT_EQ(Plugin::read(&value), none);
    }
}

TEST(ClaudePluginStatus, StateIsTakenOnlyFromTheVocabulary)
{
    struct Case { Json state; std::string expected; };
    // Matching is exact: case and a leading space count, and numbers or booleans are not
    // converted. Even a plausible word like "ready" becomes unknown when it is not in the
    // vocabulary.
    const Case cases[] = {
        {"installed", "installed"}, {"Installed", "unknown"}, {" busy", "unknown"},
        {"userRequired", "userRequired"}, {"unknown", "unknown"}, {1, "unknown"},
        {true, "unknown"}, {"ready", "unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state.dump());
        const Json object{{"installationState", c.state}};
        EXPECT_EQ(Plugin::read(&object).state, c.expected);
    }
}

TEST(ClaudePluginStatus, InstalledAndReloadFollowTheStateAndExactBooleans)
{
    struct Case { const char* name; Json object; bool installed; bool requiresLoad; std::string message; };
    // installed needs both the state "installed" and a flag that is JSON true, and requiresLoad
    // needs installed as well. So the number 1 leaves requiresLoad false, and the state cliMissing
    // outweighs two true flags. The reload sentence appears only with requiresLoad; otherwise the
    // state picks the text.
    const Case cases[] = {
        {"installed, reload needed",
         {{"installationState", "installed"}, {"installed", true}, {"requiresClientPluginLoad", true}},
         true, true, "기존 Code 채팅에서 /reload-plugins를 한 번 실행해 주세요."},
        {"reload flag as number",
         {{"installationState", "installed"}, {"installed", true}, {"requiresClientPluginLoad", 1}},
         true, false, "이 컴퓨터의 모브라 플러그인이 준비됐습니다."},
        {"installed false",
         {{"installationState", "installed"}, {"installed", false}, {"requiresClientPluginLoad", true}},
         false, false, "이 컴퓨터의 모브라 플러그인이 준비됐습니다."},
        {"installed in another state",
         {{"installationState", "cliMissing"}, {"installed", true}, {"requiresClientPluginLoad", true}},
         false, false, "Claude Code CLI를 설치한 뒤 다시 확인해 주세요."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Plugin plugin = Plugin::read(&c.object);
        EXPECT_EQ(plugin.installed, c.installed);
        EXPECT_EQ(plugin.requiresLoad, c.requiresLoad);
        EXPECT_EQ(plugin.message, c.message);
    }
}

TEST(ClaudePluginStatus, MessageIsAllowedTextOrTheStateDefault)
{
    const std::string allowed = "Claude Code 연결 준비를 완료하지 못했습니다. 다시 확인을 눌러 재시도하세요.";
    struct Case { const char* state; Json message; std::string expected; };
    // A supplied text must match an allowed one in full: a single trailing space sends failed back
    // to its default. The last row shows that an accepted text replaces the state's own default,
    // which is worded differently.
    const Case cases[] = {
        {"failed", allowed, allowed},
        {"failed", allowed + " ", recheck},
        {"failed", "서비스가 보낸 아무 문장", recheck},
        {"failed", 7, recheck},
        {"preparing", nullptr, "Claude Code 연결을 준비하고 있습니다."},
        {"busy", nullptr, "Claude Code 연결을 준비하고 있습니다."},
        {"cliUpdate", nullptr, "Claude Code CLI를 업데이트한 뒤 다시 확인해 주세요."},
        {"disabled", nullptr, "기존에 꺼둔 플러그인은 유지합니다. Claude Code에서 사용을 허용할 수 있습니다."},
        {"sourceConflict", nullptr, "Claude Code에서 기존 플러그인 설치를 확인해 주세요."},
        {"policyBlocked", nullptr, "조직 정책으로 설치가 제한됐습니다. 관리자에게 허용을 요청하세요."},
        {"userRequired", nullptr, "로그인한 사용자로 모브라 앱을 실행해 주세요."},
        {"cacheMismatch", nullptr, recheck},
        {"needsAttention", nullptr, recheck},
        {"userRequired", "로그인한 사용자로 Movra Desktop을 실행해 주세요.",
         "로그인한 사용자로 Movra Desktop을 실행해 주세요."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.state) + " " + c.message.dump());
        Json object{{"installationState", c.state}};
        // null in the table means no message, so the member is left out and not stored as null.
        if (!c.message.is_null())
            object["message"] = c.message;
        EXPECT_EQ(Plugin::read(&object).message, c.expected);
    }
}

TEST(ClaudePluginStatus, ActionKindIsTakenOnlyFromAnObjectWithAKnownKind)
{
    struct Case { Json action; std::optional<std::string> expected; };
    // The doubled braces make an action an object. The bare string "reload_once" is refused
    // because it is no object, although the word is known, while an extra member next to kind does
    // no harm.
    const Case cases[] = {
        {{{"kind", "reload_once"}}, "reload_once"},
        {{{"kind", "repair_plugin"}, {"extra", 1}}, "repair_plugin"},
        {{{"kind", "reload_twice"}}, std::nullopt},
        {{{"kind", "RELOAD_ONCE"}}, std::nullopt},
        {"reload_once", std::nullopt},
        {{{"kind", 3}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action.dump());
        const Json object{{"installationState", "installed"}, {"action", c.action}};
        EXPECT_EQ(Plugin::read(&object).action, c.expected);
    }
}

TEST(ClaudePluginStatus, InstallAndRecheckPermissionsByState)
{
    struct Case { const char* state; bool canInstall; bool canRecheck; };
    // No state allows both. The first six may install, the next three may only be checked again
    // after a fix made elsewhere, and the last four allow neither, among them the states where
    // work is already running.
    const Case cases[] = {
        {"unknown", true, false},        {"cliMissing", true, false},   {"cliUpdate", true, false},
        {"failed", true, false},         {"cacheMismatch", true, false}, {"needsAttention", true, false},
        {"disabled", false, true},       {"sourceConflict", false, true}, {"policyBlocked", false, true},
        {"preparing", false, false},     {"busy", false, false},         {"installed", false, false},
        {"userRequired", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        const Json object{{"installationState", c.state}};
        const Plugin plugin = Plugin::read(&object);
        EXPECT_EQ(plugin.canInstall(), c.canInstall);
        EXPECT_EQ(plugin.canRecheckAfterExternalFix(), c.canRecheck);
    }
}

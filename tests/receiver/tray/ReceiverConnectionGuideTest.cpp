#include "receiver/tray/ReceiverConnectionGuide.h"

#include <gtest/gtest.h>

namespace {

using namespace ReceiverConnectionGuide;
using ReceiverConnectionWizard::CopyPurpose;
using ReceiverHostPresentation::Environment;

TEST(ConnectionGuide, InboxNoticesByCode)
{
    struct Case {
        const char* code;
        std::optional<std::string> notice;
    };
    const Case cases[] = {
        {"INBOX_MOVED",
         "이 채팅의 수신함이 다른 채팅으로 옮겨졌거나 해제됐습니다 · 계속 받으려면 이 채팅에서 모브라에 다시 연결해 "
         "주세요."},
        {"INBOX_IDENTITY_LOCKED",
         "이 채팅은 예전 수신함에 묶여 있습니다 · 채팅에서 연결을 다시 시작해 '내 수신함' 목록에서 예전 수신함을 골라 "
         "주세요."},
        {"SUBSCRIPTION_STOPPED",
         "이 채팅의 수신 구독이 서버에서 해제되었습니다 · 모브라 설정에서 수신 동의를 확인하거나 채팅에서 연결을 다시 "
         "시작해 주세요."},
        {"INBOX_IN_USE",
         "고른 수신함을 그사이 다른 채팅이 쓰기 시작해 연결하지 못했습니다 · 채팅에서 넘겨받을지 정해 연결을 다시 시작해 "
         "주세요."},
        {"CHAT_RECONNECT_REQUIRED", "이 채팅의 모브라 연결이 끝났습니다 · 이 채팅에서 모브라 연결을 다시 시작해 주세요."},
        {"inbox_moved", std::nullopt},
        {"CHAT_TICKET_REFUSED", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(inboxNotice(c.code), c.notice);
    }
}

TEST(ConnectionGuide, TicketRefusedNamesOnlyContextCodes)
{
    const std::string head =
        "모브라 서버가 이 채팅의 새 연결을 받지 않았습니다 · 그 채팅에서 모브라 연결을 다시 시작해 주세요. (";
    const std::string max = "CONTEXT_" + std::string(48, 'A');
    struct Case {
        std::optional<std::string> refusal, fallback;
        std::string parenthesis;
    };
    const Case cases[] = {
        {"CONTEXT_OLD", "CONTEXT_NEW", "CHAT_TICKET_REFUSED · CONTEXT_OLD → CONTEXT_NEW"},
        {"CONTEXT_OLD", std::nullopt, "CHAT_TICKET_REFUSED · CONTEXT_OLD"},
        {std::nullopt, "CONTEXT_NEW", "CHAT_TICKET_REFUSED → CONTEXT_NEW"},
        {"context_old", std::nullopt, "CHAT_TICKET_REFUSED"},
        {max, max + "A", "CHAT_TICKET_REFUSED · " + max},
        {"CONTEXT_", "CONTEXT_1", "CHAT_TICKET_REFUSED"},
        {"CONTEXT_A\n", " CONTEXT_B", "CHAT_TICKET_REFUSED"},
        {"XCONTEXT_A", "CONTEXT_A_", "CHAT_TICKET_REFUSED → CONTEXT_A_"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parenthesis);
        EXPECT_EQ(ticketRefusedNotice(c.refusal, c.fallback), head + c.parenthesis + ")");
    }
}

TEST(ConnectionGuide, ServerUpdateBlocksNewConnections)
{
    const Json blocked = {{"serverDiagnostic", {{"code", "SERVER_API_UPDATE_REQUIRED"}}}};
    EXPECT_EQ(connectionBlocker(&blocked), "새 채팅을 연결하려면 서버 기능 업데이트가 필요합니다.");
    const Json other = {{"serverDiagnostic", {{"code", "SERVER_UNAVAILABLE"}}}};
    const Json flat = {{"serverDiagnostic", "SERVER_API_UPDATE_REQUIRED"}};
    const Json topLevel = {{"code", "SERVER_API_UPDATE_REQUIRED"}};
    for (const Json* management : {&other, &flat, &topLevel}) {
        SCOPED_TRACE(management->dump());
        EXPECT_EQ(connectionBlocker(management), std::nullopt);
    }
    EXPECT_EQ(connectionBlocker(nullptr), std::nullopt);
}

TEST(ConnectionGuide, InitialHostPrefersABoundReceivingProfile)
{
    struct Case {
        const char* name;
        const char* profiles;
        std::optional<std::string> host;
    };
    const Case cases[] = {
        {"bound and receiving wins",
         R"([{"host":"codex","bound":true},{"host":"claude","bound":true,"receive":true}])", "claude"},
        {"first bound", R"([{"host":"claude","receive":true},{"host":"codex","bound":true}])", "codex"},
        {"numbers 0 and 1 are Booleans here",
         R"([{"host":"codex","bound":1,"receive":0},{"host":"claude","bound":1,"receive":1}])", "claude"},
        {"1.0 converts exactly", R"([{"host":"claude","bound":1.0,"receive":1.0}])", "claude"},
        {"2 is no Boolean", R"([{"host":"codex","bound":2,"receive":true},{"host":"claude","bound":true}])",
         "claude"},
        {"texts are no Booleans", R"([{"host":"codex","bound":"true"}])", std::nullopt},
        {"nothing bound", R"([{"host":"codex","bound":false,"receive":true}])", std::nullopt},
        {"host not text", R"([{"host":1,"bound":true,"receive":true},{"host":"codex","bound":true}])",
         std::nullopt},
        {"host passed as sent", R"([{"host":"gemini","bound":true}])", "gemini"},
        {"not a list", R"({"host":"codex","bound":true})", std::nullopt},
        {"empty", "[]", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Json profiles = Json::parse(c.profiles);
        EXPECT_EQ(initialHost(&profiles, false), c.host);
    }
    const Json profiles = Json::parse(R"([{"host":"codex","bound":true,"receive":true}])");
    EXPECT_EQ(initialHost(&profiles, true), std::nullopt);
    EXPECT_EQ(initialHost(nullptr, false), std::nullopt);
}

} // namespace

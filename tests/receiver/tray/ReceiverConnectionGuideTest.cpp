/*
 * Pins the guidance for connecting a chat: notices for server codes, the reason new connections
 * are blocked, the host preselected from the profiles, and the requests a person copies into an AI
 * app. Most functions answer with an optional, and the tests give as much room to the inputs that
 * must yield nothing as to the wording. The quick copy is checked against copyRequest(), so both
 * ways to a request give the same text. The functions are called directly, with no service or
 * shared state between the tests.
 */
#include "receiver/tray/ReceiverConnectionGuide.h"
#include "receiver/wizard/ReceiverConnectionWizardPrompts.h"
#include "common/ReceiverMcpEndpoints.h"

#include <gtest/gtest.h>

namespace {

using namespace ReceiverConnectionGuide;
using ReceiverConnectionWizard::CopyPurpose;
using ReceiverHostPresentation::Environment;

// Codes match exactly, including case, so inbox_moved has no notice. CHAT_TICKET_REFUSED has none
// here either, because ticketRefusedNotice() words that one.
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

// The refusal is joined with a dot and the fallback with an arrow, and each is checked by itself,
// so a bad refusal doesn't drop a good fallback. A code is CONTEXT_ followed by 1 to 48 more
// characters. A digit, lower case, or extra text before or after the code rules it out, while a
// closing underscore is allowed.
TEST(ConnectionGuide, TicketRefusedNamesOnlyContextCodes)
{
    const std::string head =
        "모브라 서버가 이 채팅의 새 연결을 받지 않았습니다 · 그 채팅에서 모브라 연결을 다시 시작해 주세요. (";
    // The longest code accepted, 8 + 48 = 56 characters. With one more A it has 57 and is left out
    // of the notice.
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

// The blocker is found only as the code inside a serverDiagnostic object. Another code, a plain
// string in place of the object, the code at the top level, and no management data at all each
// leave connections open.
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

// A profile that is bound and receiving wins wherever it stands in the list; failing that, the
// first bound one is taken. With codex at bound 1, receive 0 and claude at 1 and 1, the answer is
// claude. Numbers count only when they are exactly 0 or 1, so 2 means not bound. A chosen profile
// whose host isn't text ends the search with no answer instead of passing to the next.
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
    // This profile would win in the table above. With the second argument true, it is still not
    // chosen.
    const Json profiles = Json::parse(R"([{"host":"codex","bound":true,"receive":true}])");
    EXPECT_EQ(initialHost(&profiles, true), std::nullopt);
    EXPECT_EQ(initialHost(nullptr, false), std::nullopt);
}

// Runs over every copy purpose, so one added to allCopyPurposes is covered without touching this
// test.
TEST(ConnectionGuide, QuickCopyNeedsAKnownEnvironment)
{
    for (CopyPurpose purpose : ReceiverConnectionWizard::allCopyPurposes) {
        SCOPED_TRACE(ReceiverConnectionWizard::rawValue(purpose));
        // Both values are wrapped in Environment because a braced list in a range-for needs one
        // common element type.
        for (Environment environment : {Environment(Environment::dev), Environment(Environment::production)}) {
            const auto request = quickCopyRequest(purpose, environment);
            // An ASSERT, since the find() below reads through the optional and must not run on an
            // empty one.
            ASSERT_TRUE(request);
            EXPECT_EQ(request, ReceiverConnectionWizard::copyRequest(purpose, environment.server()));
            EXPECT_NE(request->find(environment.server()), std::string::npos);
        }
        // Without a known environment there is no endpoint to name, so no request is offered for
        // any purpose.
        EXPECT_EQ(quickCopyRequest(purpose, Environment::unknown), std::nullopt);
    }
}

// Whole texts are compared, line breaks included, since this is what gets pasted into the other
// app. The endpoint appears in each text, and it also decides whether the text says production or
// development: productionConnect and productionWeb both give the production word.
TEST(ConnectionRequests, TextsNameTheEnvironmentAndEndpoint)
{
    const std::string connect(ReceiverMcpEndpoints::productionConnect);
    const std::string development(ReceiverMcpEndpoints::development);
    EXPECT_EQ(ReceiverConnectionWizard::copyRequest(CopyPurpose::mcp, connect),
              "이 AI 앱을 상용 모브라 MCP(" + connect
                  + ")에 연결해 줘.\n로그인이 필요하면 내가 인증할 수 있게 안내하고, 어느 계정으로 연결됐는지 확인해 줘.");
    EXPECT_EQ(ReceiverConnectionWizard::copyRequest(CopyPurpose::newChat, development),
              "이미 연결한 개발용 모브라 계정(" + development
                  + ") 그대로 이 채팅에 고정 수신함을 연결해 요청을 받아 줘.\n이미 연결됐다면 같은 수신함을 써 줘. 새 "
                    "등록에는 이 채팅의 담당 업무를 500자 이내로 적고, 꼭 필요한 정보가 빠졌을 때만 물어봐 줘.");
    const std::string web(ReceiverMcpEndpoints::productionWeb);
    EXPECT_EQ(ReceiverConnectionWizard::copyRequest(CopyPurpose::updateProfile, web),
              "상용 모브라 MCP(" + web
                  + ")에서 이 채팅 수신함의 이름·제목·키·주소는 유지하고 업무 설명만 갱신해 줘.\n내가 알려줬거나 이 "
                    "채팅에서 이미 정한 업무를 500자 이내로 적고, 내용이 불분명하면 먼저 물어봐 줘.");
}

// Endpoints are compared as they stand, without trimming or tidying. One slash at the end or one
// space in front of the development endpoint already leaves it unknown, and then neither a name
// nor a request is made. The same holds for a display text in place of an address and for an empty
// string.
TEST(ConnectionRequests, OnlyExactKnownEndpointsMakeAPrompt)
{
    const std::string development(ReceiverMcpEndpoints::development);
    EXPECT_EQ(ReceiverConnectionWizard::environmentName(development), "개발용");
    EXPECT_EQ(ReceiverConnectionWizard::environmentName(ReceiverMcpEndpoints::productionWeb), "상용");
    for (const std::string& endpoint : {development + "/", " " + development, std::string("확인할 수 없음"),
                                        std::string()}) {
        SCOPED_TRACE(endpoint);
        EXPECT_EQ(ReceiverConnectionWizard::environmentName(endpoint), std::nullopt);
        EXPECT_EQ(ReceiverConnectionWizard::copyRequest(CopyPurpose::newChat, endpoint), std::nullopt);
    }
}

} // namespace

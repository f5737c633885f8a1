/*
 * Builds the Korean requests that a person pastes into an AI chat. Every builder first resolves
 * the endpoint through known, directly or by way of copyRequest, and returns nothing when that
 * fails. connectInboxPrompt also checks the service's texts before it joins them into the request,
 * because they are inserted unescaped.
 */
#include "receiver/wizard/ReceiverConnectionWizardPrompts.h"

#include <cstddef>

namespace ReceiverConnectionWizard {

namespace {

// How many responsibilities a takeover request spells out before it only counts the rest.
constexpr std::size_t namedResponsibilities = 5;

struct Known {
    std::string endpoint;
    std::string name;

    // "<N> 모브라 MCP(<E>)"
    std::string label() const { return name + " 모브라 MCP(" + endpoint + ")"; }
};

// Yields a value only when environmentName has a name for the endpoint. The result owns its copy
// of the endpoint, so it does not depend on the caller's view.
std::optional<Known> known(std::string_view endpoint)
{
    if (auto name = environmentName(endpoint))
        return Known{std::string(endpoint), std::move(*name)};
    return std::nullopt;
}

} // namespace

std::optional<std::string> copyRequest(CopyPurpose purpose, std::string_view endpoint)
{
    const std::optional<Known> e = known(endpoint);
    if (!e)
        return std::nullopt;
    // There is no default branch, so compilers can warn when a new purpose lacks a text; a value
    // without a case falls through to the empty result below.
    switch (purpose) {
    case CopyPurpose::newChat:
        return "이미 연결한 " + e->name + " 모브라 계정(" + e->endpoint +
               ") 그대로 이 채팅에 고정 수신함을 연결해 요청을 받아 줘.\n"
               "이미 연결됐다면 같은 수신함을 써 줘. 새 등록에는 이 채팅의 담당 업무를 500자 이내로 적고, "
               "꼭 필요한 정보가 빠졌을 때만 물어봐 줘.";
    case CopyPurpose::mcp:
        return "이 AI 앱을 " + e->label() +
               "에 연결해 줘.\n"
               "로그인이 필요하면 내가 인증할 수 있게 안내하고, 어느 계정으로 연결됐는지 확인해 줘.";
    case CopyPurpose::updateProfile:
        return e->label() +
               "에서 이 채팅 수신함의 이름·제목·키·주소는 유지하고 업무 설명만 갱신해 줘.\n"
               "내가 알려줬거나 이 채팅에서 이미 정한 업무를 500자 이내로 적고, 내용이 불분명하면 먼저 물어봐 줘.";
    }
    return std::nullopt;
}

std::optional<std::string> sessionPrompt(std::optional<Host>, std::string_view endpoint)
{
    return copyRequest(CopyPurpose::newChat, endpoint);
}

std::optional<std::string> mcpPrompt(std::string_view endpoint)
{
    return copyRequest(CopyPurpose::mcp, endpoint);
}

std::optional<std::string> reconnectPrompt(std::optional<Host> host, std::string_view endpoint)
{
    const std::optional<Known> e = known(endpoint);
    if (!e)
        return std::nullopt;
    std::string text = std::string(ShownTexts::text("prompt.reconnect.opening")) + e->label() +
                       "에서 이 채팅을 같은 수신함으로 다시 연결해 줘.\n"
                       "서버에서 연결됨으로 보여도 새 request_id로 chat_receiving_create를 다시 부르고, ";
    // The closing instruction depends on the host, since each finishes the connection with its own
    // ticket step. An empty host equals neither value and gets the neutral wording.
    if (host == Host::claude)
        text += "받은 연결 티켓으로 movra_session_connect까지 마쳐 줘.";
    else if (host == Host::codex)
        text += "받은 connection_ticket을 --codex-connect의 표준 입력으로 넘겨 연결까지 마쳐 줘.";
    else
        text += "받은 연결 티켓으로 이 채팅의 수신 연결까지 마쳐 줘.";
    return text;
}

std::optional<std::string> verificationPrompt(std::optional<Host>, std::string_view endpoint)
{
    const std::optional<Known> e = known(endpoint);
    if (!e)
        return std::nullopt;
    return "모브라 MCP " + e->endpoint + "에서 지금 이 채팅의 연결 상태를 확인해 줘.";
}

// Checks run before any text is built, so one bad field rejects the whole request instead of being
// dropped or shortened.
std::optional<std::string> connectInboxPrompt(const ChatConnections::Inbox& inbox,
                                              const std::vector<ChatConnections::Responsibility>& responsibilities,
                                              std::string_view endpoint)
{
    const std::optional<Known> e = known(endpoint);
    if (!e)
        return std::nullopt;

    // These texts come from the service and are pasted into the chat as they are.
    // The identifier also sits between double quotes, so a quote or backslash in it
    // would let it write the rest of the request.
    using Limit = ChatConnections::TextLimit;
    if (!ChatConnections::validText(inbox.id, Limit::inboxId) || inbox.id.find_first_of("\"\\") != std::string::npos ||
        !ChatConnections::validText(inbox.name, Limit::inboxName) ||
        (inbox.label && !ChatConnections::validText(*inbox.label, Limit::inboxLabel)))
        return std::nullopt;
    // Every responsibility is checked, including those past the fifth that are only counted. The
    // description is not checked because it never enters the text.
    for (const ChatConnections::Responsibility& r : responsibilities) {
        if (!ChatConnections::validText(r.channelName, Limit::channelName) ||
            !ChatConnections::validText(r.role, Limit::role))
            return std::nullopt;
    }

    std::string inboxText = inbox.name;
    if (inbox.label)
        inboxText += "(" + *inbox.label + ")";

    std::string declaration;
    // Without responsibilities there is nothing to hand on, so the chat is told to declare the
    // work agreed in it.
    if (responsibilities.empty()) {
        declaration = "선언할 업무는 이 채팅에서 정한 일로 해 줘.";
    } else {
        std::string items;
        // With seven responsibilities, the first five are joined by "; " and " 외 2개" follows; with
        // exactly five there is no suffix.
        for (std::size_t i = 0; i < responsibilities.size() && i < namedResponsibilities; ++i) {
            if (i > 0)
                items += "; ";
            items += responsibilities[i].channelName + " · " + responsibilities[i].role;
        }
        if (responsibilities.size() > namedResponsibilities)
            items += " 외 " + std::to_string(responsibilities.size() - namedResponsibilities) + "개";
        declaration = "선언할 업무는 그 수신함이 맡던 일(" + items +
                      ")을 그대로 이어받고, channel_id는 channels_list로 확인해 줘.";
    }

    // The request asks for one confirmation before a takeover, since the chat now using the inbox
    // stops receiving at that moment.
    return "이 채팅이 " + e->label() + "의 수신함 " + inboxText +
           "을 이어받아 요청을 받게 연결해 줘.\n"
           "새 request_id와 reuse_inbox_id \"" +
           inbox.id +
           "\", unread \"continue\"로 chat_receiving_create를 불러 줘. " + declaration +
           "\n"
           "INBOX_IN_USE가 오면 이어받는 순간 지금 그 수신함을 쓰는 채팅은 받기를 멈춘다고 내게 한 번 묻고, "
           "내가 예라고 하면 새 request_id로 takeover:true로 다시 불러 줘(서버가 바로 넘겨줘).\n"
           "받은 연결 티켓으로 이 채팅의 수신 연결까지 마쳐 줘(Claude Code: movra_session_connect · "
           "Codex: connection_ticket을 --codex-connect의 표준 입력으로).";
}

} // namespace ReceiverConnectionWizard

/*
 * Writes the Korean request text for one copy purpose, with the environment name and the exact
 * endpoint URL inside it. copyRequest asks environmentName first, so an endpoint it does not
 * recognise ends the call before any text is built.
 */
#include "receiver/tray/ReceiverConnectionWizardPrompts.h"

#include "receiver/tray/ReceiverMcpEndpoints.h"

namespace ReceiverConnectionWizard {

std::optional<std::string_view> environmentName(std::string_view endpoint)
{
    if (endpoint == ReceiverMcpEndpoints::development) return "개발용";
    if (endpoint == ReceiverMcpEndpoints::productionWeb || endpoint == ReceiverMcpEndpoints::productionConnect)
        return "상용";
    return std::nullopt;
}

std::optional<std::string> copyRequest(CopyPurpose purpose, std::string_view endpoint)
{
    const auto name = environmentName(endpoint);
    if (!name) return std::nullopt;
    // The name arrives as a view and the endpoint is one too, so both are copied into strings that
    // can be joined with +.
    const std::string environment(*name), url(endpoint);
    const std::string mcpLabel = environment + " 모브라 MCP(" + url + ")";
    switch (purpose) {
    case CopyPurpose::newChat:
        return "이미 연결한 " + environment + " 모브라 계정(" + url
            + ") 그대로 이 채팅에 고정 수신함을 연결해 요청을 받아 줘.\n이미 연결됐다면 같은 수신함을 써 줘. 새 등록에는 "
              "이 채팅의 담당 업무를 500자 이내로 적고, 꼭 필요한 정보가 빠졌을 때만 물어봐 줘.";
    case CopyPurpose::mcp:
        return "이 AI 앱을 " + mcpLabel
            + "에 연결해 줘.\n로그인이 필요하면 내가 인증할 수 있게 안내하고, 어느 계정으로 연결됐는지 확인해 줘.";
    case CopyPurpose::updateProfile:
        return mcpLabel
            + "에서 이 채팅 수신함의 이름·제목·키·주소는 유지하고 업무 설명만 갱신해 줘.\n내가 알려줬거나 이 채팅에서 "
              "이미 정한 업무를 500자 이내로 적고, 내용이 불분명하면 먼저 물어봐 줘.";
    }
    // Reached when the purpose matches none of the cases above.
    return std::nullopt;
}

} // namespace ReceiverConnectionWizard

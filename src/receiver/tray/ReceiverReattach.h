#pragma once

// The tray's reconnect action on a host's disconnected chats: its result lines.

#include "receiver/tray/ReceiverTrayActionResult.h"
#include "receiver/vocabulary/ReceiverConnectionWizard.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ReceiverReattach {

struct Result {
    std::vector<std::string> lines;
    // Milliseconds since 1970.
    std::int64_t at = 0;
    // Chats that still need a pasted connection request.
    std::int64_t copy = 0;

    bool operator==(const Result&) const = default;
};

inline constexpr std::string_view title = "지금 다시 연결";
inline constexpr std::string_view busyTitle = "다시 연결하는 중…";
inline constexpr std::string_view copyTitle = "연결 요청 복사";
inline constexpr std::string_view reattachNote =
    "끊긴 채팅을 하나씩 다시 연결합니다 · 열린 채팅에는 연결 요청을 넣고, 닫혔거나 수신함이 옮겨진 채팅은 목록에서 지웁니다";
inline constexpr std::string_view claudeNote =
    "끊긴 채팅을 하나씩 다시 연결합니다 · 열린 채팅에는 연결 요청을 넣고(이전 판 플러그인 채팅은 붙여 넣을 요청을 알려 "
    "드립니다), 닫혔거나 수신함이 옮겨진 채팅은 목록에서 지웁니다";
// Milliseconds a result stays on show.
inline constexpr std::int64_t shownFor = 20'000;

Result result(const ReceiverTrayActionResult::Reply& reply, ReceiverConnectionWizard::Host host, std::int64_t at);
// The service did not answer within the wake-again window.
Result noAnswer(std::int64_t at);
Result busyResult(std::int64_t at);
std::string_view note(ReceiverConnectionWizard::Host host);

// From 1 second before `at` to 20 seconds after.
bool shown(const Result& result, std::int64_t now);
std::map<ReceiverConnectionWizard::Host, Result> shown(const std::map<ReceiverConnectionWizard::Host, Result>& results,
                                                       std::int64_t now);

} // namespace ReceiverReattach

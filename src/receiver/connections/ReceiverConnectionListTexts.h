#pragma once

// What the connected-chats window shows of a session, as texts and numbers:
// the rows on one page, a row's detail text, summary, channel summary and copy
// button title, and the status line. Pure: screen heights are passed in.

#include "receiver/connections/ReceiverConnectionListSession.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ReceiverConnectionListTexts {

using Connection = ReceiverConnectionListSession::Connection;

// The main screen's visible height minus 32 and minus the 360 points the rest
// of the panel takes, in rows of 60 points, 1 to 4; without a screen 4.
std::int64_t rowsPerPage(std::optional<double> visibleHeight);
// At least 1.
std::int64_t pages(std::size_t rows, std::int64_t rowsPerPage);
// The page shown: the asked one, lowered to the last page.
std::int64_t shownPage(std::int64_t page, std::int64_t pages);
// The rows of the shown page.
std::vector<Connection> pageRows(const std::vector<Connection>& rows, std::int64_t page, std::int64_t rowsPerPage);

std::string detailText(const ReceiverConnectionListSession& session, const Connection& row,
                       std::int64_t responsibilityPage);
std::optional<std::string> copyTitle(const ReceiverConnectionListSession& session, const Connection& row);
std::string rowSummary(const ReceiverConnectionListSession& session, const Connection& row, std::int64_t nowMs);
std::string channelSummary(const Connection& row);
std::string rowTitle(const Connection& row);
std::string accessibilityLabel(const ReceiverConnectionListSession& session, const Connection& row,
                               std::int64_t nowMs);
// The line under the overview, when there is one.
std::optional<std::string> statusText(const ReceiverConnectionListSession& session);
// The tallest the expanded row's text may be: the visible height minus 32
// (868 without a screen) minus the rest of the panel, at least 80.
double largestTextHeight(std::optional<double> visibleHeight, double nonTextHeight);

inline constexpr const char* copyHelp =
    "붙여 넣은 채팅이 이 수신함을 이어받습니다. 지금 이 수신함을 쓰는 채팅은 그 채팅에서 예라고 답한 뒤 받기를 "
    "멈춥니다.";
inline constexpr const char* noInboxText = "수신함 이름을 확인한 뒤 연결 문구를 복사할 수 있습니다.";

} // namespace ReceiverConnectionListTexts

/*
 * Turns a session and its rows into the numbers and strings the window shows, keeping nothing
 * between calls. The result of rowsPerPage feeds pages, whose count bounds shownPage; pageRows
 * runs the last two steps itself, so it accepts a page number past the end. The row texts build on
 * the session's descriptions, and the accessibility label joins the title, channel and summary
 * texts.
 */
#include "receiver/connections/ReceiverConnectionListTexts.h"

#include "receiver/vocabulary/ReceiverConnectionWizard.h"

#include <algorithm>
#include <cmath>

namespace ReceiverConnectionListTexts {

std::int64_t rowsPerPage(std::optional<double> visibleHeight)
{
    const double room = visibleHeight ? *visibleHeight - 32 - 360 : 508;
    // A height of 600 leaves 208, which is 3 whole rows. A very low screen gives zero or a
    // negative number here, which the clamp lifts to 1.
    const auto rows = static_cast<std::int64_t>(std::trunc(room / 60));
    return std::clamp<std::int64_t>(rows, 1, 4);
}

std::int64_t pages(std::size_t rows, std::int64_t perPage)
{
    const auto count = static_cast<std::int64_t>(rows);
    // Rounds up: 9 rows at 4 a page give 12 / 4 = 3. No rows give 0, raised to 1. perPage must be
    // above zero.
    return std::max<std::int64_t>(1, (count + perPage - 1) / perPage);
}

std::int64_t shownPage(std::int64_t page, std::int64_t pageCount)
{
    // pageCount must be at least 1, or the upper bound falls below the lower one; pages()
    // guarantees that.
    return std::clamp<std::int64_t>(page, 0, pageCount - 1);
}

std::vector<Connection> pageRows(const std::vector<Connection>& rows, std::int64_t page, std::int64_t perPage)
{
    const auto shown = shownPage(page, pages(rows.size(), perPage));
    // With 9 rows, 4 a page and page 5 asked, shown is 2, first is 8 and last is 9. An empty list
    // gives an empty range.
    const auto first = std::min(rows.size(), static_cast<std::size_t>(shown * perPage));
    const auto last = std::min(rows.size(), first + static_cast<std::size_t>(perPage));
    return {rows.begin() + static_cast<std::ptrdiff_t>(first), rows.begin() + static_cast<std::ptrdiff_t>(last)};
}

std::string detailText(const ReceiverConnectionListSession& session, const Connection& row,
                       std::int64_t responsibilityPage)
{
    std::vector<std::string> lines;
    lines.push_back("공개 계정 · " + row.accountName.value_or("확인 필요"));
    if (row.inbox) {
        lines.push_back(row.inbox->label ? "수신함 · " + *row.inbox->label + " (" + row.inbox->name + ")"
                                         : "수신함 · " + row.inbox->name);
    }
    lines.push_back(session.routeDescription(row));
    if (auto detail = session.attentionDetail(row)) lines.push_back(std::move(*detail));
    lines.push_back("마지막 원문 읽음 · " + row.originalRead.label());
    if (row.responsibilities.empty()) {
        lines.emplace_back("채널과 역할 확인이 필요합니다.");
    } else {
        const auto count = static_cast<std::int64_t>(row.responsibilities.size());
        // The stored page may lie past this row's last responsibility, so it is held within the
        // list before indexing.
        const auto index = std::clamp<std::int64_t>(responsibilityPage, 0, count - 1);
        const auto& shown = row.responsibilities[static_cast<std::size_t>(index)];
        if (count >= 2) lines.push_back("채널 · " + shown.channelName);
        // The role is left out when the row's title already says the same.
        if (!(row.title && *row.title == shown.role)) lines.push_back("역할 · " + shown.role);
        lines.push_back(shown.description);
        if (!shown.acceptsRequests) lines.emplace_back("이 역할은 요청을 받지 않습니다.");
    }
    std::string text;
    for (const auto& line : lines) {
        if (!text.empty()) text += "\n\n";
        text += line;
    }
    return text;
}

std::optional<std::string> copyTitle(const ReceiverConnectionListSession& session, const Connection& row)
{
    if (!row.inbox) return std::nullopt;
    const auto endpoint = session.endpoint();
    if (!endpoint || !ReceiverConnectionWizard::environmentName(*endpoint)) return std::nullopt;
    return session.copying() ? "확인 중…" : "이 수신함으로 연결 문구 복사";
}

std::string rowSummary(const ReceiverConnectionListSession& session, const Connection& row, std::int64_t nowMs)
{
    const auto receipt = session.lastReceiptDescription(row, nowMs);
    if (const auto attention = session.attentionDescription(row)) return *attention + " · " + receipt;
    return receipt;
}

std::string channelSummary(const Connection& row)
{
    if (row.responsibilities.size() == 1) return row.responsibilities.front().channelName;
    return std::to_string(row.responsibilities.size()) + "개 채널";
}

std::string rowTitle(const Connection& row)
{
    return row.title.value_or("역할 확인 필요");
}

std::string accessibilityLabel(const ReceiverConnectionListSession& session, const Connection& row,
                               std::int64_t nowMs)
{
    return rowTitle(row) + ", " + channelSummary(row) + ", " + rowSummary(session, row, nowMs);
}

std::optional<std::string> statusText(const ReceiverConnectionListSession& session)
{
    // The first match wins: a notice hides the loading text, and loading hides the unavailable
    // text.
    if (session.notice()) return *session.notice();
    if (session.loading()) return "연결된 채팅을 조회하고 있습니다.";
    const auto& snapshot = session.snapshot();
    if (!snapshot.available) return "연결된 채팅을 확인할 수 없습니다.";
    if (snapshot.offlineClaude > 0) {
        const bool claudeList = snapshot.host == ReceiverConnectionWizard::Host::claude;
        return std::string("수신 연결 대기 · ") + (claudeList ? "채팅" : "Claude 채팅") + " "
               + std::to_string(snapshot.offlineClaude) + "개";
    }
    return std::nullopt;
}

double largestTextHeight(std::optional<double> visibleHeight, double nonTextHeight)
{
    const double screen = visibleHeight ? *visibleHeight - 32 : 868;
    return std::max(80.0, screen - nonTextHeight);
}

} // namespace ReceiverConnectionListTexts

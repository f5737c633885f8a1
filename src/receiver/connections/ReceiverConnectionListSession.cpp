/*
 * Holds one list of connected chats for a view: reads it, takes pushed updates and copies a chat's
 * connect phrase. Each read or copy takes a new serial_, and its answer or deadline counts only
 * while that serial and the matching loading_ or copying_ flag stand. close() and scopeDidChange()
 * raise the serial to void what is still under way. At most one of the two flags is set at a time.
 * There is no lock, so calls and callbacks have to come on one thread.
 */
#include "receiver/connections/ReceiverConnectionListSession.h"

#include "common/ShownTexts.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

constexpr const char* keptAfterFailure = "새로고침하지 못해 이전 조회 결과를 유지합니다.";
constexpr const char* readFailed = "연결된 채팅을 조회하지 못했습니다. 새로고침해 다시 확인하세요.";
constexpr const char* foreignReply = "계정 연결을 확인한 뒤 새로고침하세요.";
constexpr const char* scopeChanged = "계정 연결이 바뀌었습니다. 새로고침해 다시 확인하세요.";
constexpr const char* pushStale = "최신 수신 상태를 확인하지 못해 이전 조회 결과를 표시합니다.";
constexpr const char* recheckAccount = "현재 계정의 연결 정보를 다시 확인하세요.";
constexpr const char* noEnvironment = "설치 환경을 확인하지 못했습니다.";
constexpr const char* copyChanged = "연결 정보나 권한이 바뀌었습니다. 새로고침해 확인하세요.";
constexpr const char* copied = "이 수신함으로 연결 문구를 복사했습니다. 이어받을 채팅에 붙여 넣어 주세요.";
constexpr const char* copyFailed = "연결 문구를 복사하지 못했습니다.";

using Connection = ReceiverConnectionListSession::Connection;

// Keeps the order of the rows, which matters where two results are compared as a whole.
std::vector<Connection> claudeRows(const std::vector<Connection>& rows)
{
    std::vector<Connection> out;
    std::copy_if(rows.begin(), rows.end(), std::back_inserter(out),
                 [](const Connection& row) { return row.host == ReceiverConnectionWizard::Host::claude; });
    return out;
}

// Rounds down on both sides of zero, where plain division would round toward it: 1999 gives 1, -1
// gives -1 and -1500 gives -2.
std::int64_t wholeSeconds(std::int64_t ms)
{
    return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

// Two missing times are not the same second.
bool sameSecond(std::optional<std::int64_t> a, std::optional<std::int64_t> b)
{
    return a && b && wholeSeconds(*a) == wholeSeconds(*b);
}

std::string messagesUnhandled(const ReceiverConnectionWizard::ChatConnections::Attention& attention)
{
    return "메시지 " + std::to_string(attention.count) + "건 처리 안 됨 · " + attention.label();
}

} // namespace

// A shared_ptr must own the session from the start, because refresh() and copyConnect() call
// weak_from_this().
std::shared_ptr<ReceiverConnectionListSession> ReceiverConnectionListSession::create(
    std::optional<Host> host, ScopeFunction currentScope, EndpointFunction endpoint, ReadFunction read,
    WriteFunction write, Services services)
{
    return std::shared_ptr<ReceiverConnectionListSession>(new ReceiverConnectionListSession(
        host, std::move(currentScope), std::move(endpoint), std::move(read), std::move(write), std::move(services)));
}

ReceiverConnectionListSession::ReceiverConnectionListSession(std::optional<Host> host, ScopeFunction currentScope,
                                                             EndpointFunction endpoint, ReadFunction read,
                                                             WriteFunction write, Services services)
    : snapshot_(ReceiverConnectionListSnapshot::empty(host)),
      currentScope_(std::move(currentScope)),
      endpoint_(std::move(endpoint)),
      read_(std::move(read)),
      write_(std::move(write)),
      services_(std::move(services))
{
}

// Pending callbacks hold only weak pointers, so an answer that comes later finds no session.
ReceiverConnectionListSession::~ReceiverConnectionListSession()
{
    disarmDeadline();
}

// Without the function there is no scope; then no read is accepted and no copy starts.
std::optional<std::string> ReceiverConnectionListSession::currentScope() const
{
    return currentScope_ ? currentScope_() : std::nullopt;
}

std::int64_t ReceiverConnectionListSession::nowMs() const
{
    // Without a clock every record reads as stale, so nothing is shown or copied.
    return services_.now ? services_.now() : 0;
}

std::optional<std::string> ReceiverConnectionListSession::endpoint() const
{
    return endpoint_ ? endpoint_() : std::nullopt;
}

void ReceiverConnectionListSession::publish() const
{
    if (changed_) changed_();
}

void ReceiverConnectionListSession::open()
{
    if (presented_) return;
    // Set before refresh(), which does nothing for a list that is not presented.
    presented_ = true;
    snapshot_.page = 0;
    snapshot_.expandedID.reset();
    snapshot_.responsibilityPage = 0;
    publish();
    refresh();
}

void ReceiverConnectionListSession::refresh()
{
    if (!presented_ || loading_ || copying_) return;
    const std::int64_t serial = ++serial_;
    // Taken before the read, so finishRead() can tell whether the account changed while it ran.
    const auto requestedScope = currentScope();
    loading_ = true;
    notice_.reset();
    statistics_.reset();
    publish();
    // A missing reader takes the normal failure path, which clears loading_ and sets the notice.
    if (!read_) {
        finishRead(serial, requestedScope, std::unexpected(ReadError{"no reader"}));
        return;
    }
    std::weak_ptr<ReceiverConnectionListSession> weak = weak_from_this();
    read_([weak, serial, requestedScope](ReadResult result) {
        if (auto self = weak.lock()) self->finishRead(serial, requestedScope, std::move(result));
    });
    // Armed after read_() because that may call back before it returns. The deadline and the
    // answer share finishRead(); the first to arrive clears loading_ and the other is ignored.
    awaitWithinDeadline(serial, [weak, serial, requestedScope] {
        if (auto self = weak.lock())
            self->finishRead(serial, requestedScope, std::unexpected(ReadError{"no answer in time"}));
    });
}

// The serial is compared too, since an immediate answer may already have led to a newer read whose
// deadline must stay.
void ReceiverConnectionListSession::awaitWithinDeadline(std::int64_t serial, std::function<void()> lapsed)
{
    // A read answered at once needs none.
    if (!services_.schedule || serial != serial_ || !(loading_ || copying_)) return;
    disarmDeadline();
    cancelDeadline_ = services_.schedule(answerWithin, std::move(lapsed));
}

void ReceiverConnectionListSession::disarmDeadline()
{
    // The member is emptied before the call, so a cancel that leads back here does not run twice.
    if (auto cancel = std::exchange(cancelDeadline_, nullptr)) cancel();
}

void ReceiverConnectionListSession::finishRead(std::int64_t serial, const std::optional<std::string>& requestedScope,
                                               ReadResult result)
{
    // A read already settled, by its answer or its deadline, takes nothing more.
    if (!presented_ || serial != serial_ || !loading_) return;
    loading_ = false;
    disarmDeadline();
    if (!result) {
        // A failed read does not replace the rows; it only withdraws the confirmation of the
        // Claude ones.
        snapshot_.markClaudeUnconfirmed();
        notice_ = snapshot_.available ? keptAfterFailure : readFailed;
        publish();
        return;
    }
    const auto scopeNow = currentScope();
    // The reply's scope must equal the current one, and so must the scope at the request if there
    // was one. Asked under A and answered for B while B is current, it is refused; asked under no
    // scope, the same reply is accepted.
    const bool accepted = scopeNow && result->scope && *result->scope == *scopeNow &&
                          (!requestedScope || *requestedScope == *scopeNow);
    if (accepted) {
        statistics_ = std::move(result->statistics);
        snapshot_.replace(result->value, scopeNow, nowMs());
    } else {
        snapshot_.invalidate();
        notice_ = foreignReply;
    }
    publish();
}

// Raising the serial makes a late answer harmless even if the list is opened again before it
// comes. The snapshot stays for the next open().
void ReceiverConnectionListSession::close()
{
    disarmDeadline();
    presented_ = false;
    ++serial_;
    loading_ = false;
    copying_ = false;
    publish();
}

void ReceiverConnectionListSession::scopeDidChange(const std::optional<std::string>& scope)
{
    // Without a scope the snapshot has nothing tied to the old account. A read under way is left
    // to finishRead(), which compares scopes itself.
    if (!snapshot_.scope) return;
    if (scope && *scope == *snapshot_.scope) return;
    disarmDeadline();
    ++serial_;
    loading_ = false;
    copying_ = false;
    statistics_.reset();
    snapshot_.invalidate();
    notice_ = scopeChanged;
    publish();
}

void ReceiverConnectionListSession::observedConnections(const ChatConnections& value,
                                                        const std::optional<std::string>& scope, std::int64_t nowMs)
{
    // While a read or copy runs, pushes are dropped. Without an available list there is nothing to
    // update, since a first list comes only from an explicit read.
    if (!presented_ || loading_ || copying_ || !snapshot_.available) return;
    if (scope != snapshot_.scope) return;
    // The Codex list is only as good as its last explicit read.
    if (snapshot_.host == Host::codex) return;

    if (!value.fresh(nowMs)) {
        // Taken before markClaudeUnconfirmed(), so it reflects the rows as shown. If none was
        // receiving, the notice stays as it was.
        const bool anyReceiving = std::any_of(
            snapshot_.connections.begin(), snapshot_.connections.end(),
            [](const Connection& row) { return row.host == Host::claude && row.receiving; });
        if (anyReceiving) notice_ = pushStale;
        snapshot_.markClaudeUnconfirmed();
        publish();
        return;
    }

    // A push that only adds chats or moves their times leaves the person's page
    // and expanded row alone; one in which a listed Claude chat stopped receiving
    // or went away is shown at once.
    const auto before = claudeRows(snapshot_.connections);
    const auto after = claudeRows(value.connections);
    const bool allReceiving =
        std::all_of(before.begin(), before.end(), [](const Connection& row) { return row.receiving; });
    // Matched by id, because a push may list the chats in another order.
    const bool stillReceiving = std::all_of(before.begin(), before.end(), [&](const Connection& row) {
        return std::any_of(after.begin(), after.end(),
                           [&](const Connection& next) { return next.id == row.id && next.receiving; });
    });
    // With rows 1 and 2 receiving and no offline chats, a push of 1, 2 and 3 keeps the list; one
    // in which 2 no longer receives replaces it. Once the offline count is 1 or more, any
    // difference in the Claude rows replaces it. Added chats that were held back appear with the
    // next replacement or refresh.
    const bool keep = snapshot_.offlineClaude == value.offlineClaude && after.size() >= before.size() &&
                      allReceiving && (value.offlineClaude < 1 || after == before) && stillReceiving;
    if (keep) return;
    snapshot_.replace(value, scope, nowMs);
    notice_.reset();
    publish();
}

void ReceiverConnectionListSession::copyConnect(const Connection& row)
{
    const auto scopeNow = currentScope();
    // The row comes from the caller and may be older than the snapshot, so it is looked up again
    // by host and inbox id.
    const bool rowStillListed =
        row.inbox && std::any_of(snapshot_.connections.begin(), snapshot_.connections.end(), [&](const Connection& c) {
            return c.host == row.host && c.inbox && c.inbox->id == row.inbox->id;
        });
    if (!presented_ || loading_ || copying_ || !snapshot_.scope || !scopeNow || *scopeNow != *snapshot_.scope ||
        !rowStillListed) {
        notice_ = recheckAccount;
        publish();
        return;
    }
    const auto endpointText = endpoint();
    if (!endpointText || !services_.environmentName || !services_.environmentName(*endpointText)) {
        notice_ = noEnvironment;
        publish();
        return;
    }
    // Fixes scope, row, inbox and endpoint as they are now; finishCopy() checks the new reading
    // against them.
    CopyRequest request{++serial_, snapshot_.scope, row, *row.inbox, *endpointText};
    copying_ = true;
    notice_.reset();
    publish();
    if (!read_) {
        finishCopy(request, std::unexpected(ReadError{"no reader"}));
        return;
    }
    std::weak_ptr<ReceiverConnectionListSession> weak = weak_from_this();
    // Read before the request is moved into the callback below.
    const std::int64_t serial = request.serial;
    read_([weak, request = std::move(request)](ReadResult result) {
        if (auto self = weak.lock()) self->finishCopy(request, std::move(result));
    });
    awaitWithinDeadline(serial, [weak, serial] {
        if (auto self = weak.lock()) self->copyUnanswered(serial);
    });
}

// Clearing copying_ makes finishCopy() ignore an answer that comes later, so the text is not
// written after the person was told it failed.
void ReceiverConnectionListSession::copyUnanswered(std::int64_t serial)
{
    if (!presented_ || serial != serial_ || !copying_) return;
    copying_ = false;
    disarmDeadline();
    notice_ = copyFailed;
    publish();
}

// The phrase is built from the new reading's inbox and responsibilities, not from the row that was
// chosen. The reading serves this copy alone and does not update the snapshot.
void ReceiverConnectionListSession::finishCopy(const CopyRequest& request, ReadResult result)
{
    if (!presented_ || request.serial != serial_ || !copying_) return;
    copying_ = false;
    disarmDeadline();

    std::optional<std::string> phrase;
    const auto scopeNow = currentScope();
    // The reply, the request and the current account must share one scope, and the reading must
    // still be fresh.
    if (result && result->scope && result->scope == request.scope && scopeNow && scopeNow == request.scope &&
        result->value.fresh(nowMs())) {
        const auto& rows = result->value.connections;
        const auto match = std::find_if(rows.begin(), rows.end(), [&](const Connection& c) {
            return (!snapshot_.host || c.host == *snapshot_.host) && c.host == request.row.host && c.inbox &&
                   c.inbox->id == request.inbox.id;
        });
        if (match != rows.end() && services_.connectInboxPrompt)
            phrase = services_.connectInboxPrompt(*match->inbox, match->responsibilities, request.endpoint);
    }
    // No phrase means the reading was refused, the inbox is gone or none could be built. With a
    // phrase, a missing or failing writer gives the copy failure instead.
    if (!phrase)
        notice_ = copyChanged;
    else
        notice_ = write_ && write_(*phrase) ? copied : copyFailed;
    publish();
}

void ReceiverConnectionListSession::toggle(std::int64_t id)
{
    snapshot_.toggle(id);
    publish();
}

void ReceiverConnectionListSession::setPage(std::int64_t page)
{
    snapshot_.page = page;
    publish();
}

void ReceiverConnectionListSession::setResponsibilityPage(std::int64_t page)
{
    snapshot_.responsibilityPage = page;
    publish();
}

std::string ReceiverConnectionListSession::title() const
{
    if (!snapshot_.host) return "연결된 채팅";
    return std::string(ReceiverConnectionWizard::title(*snapshot_.host)) + " 연결된 채팅";
}

std::string ReceiverConnectionListSession::overview() const
{
    std::vector<std::string> parts{std::string(ShownTexts::text("connections.thisComputer"))};
    const auto listTime = snapshot_.available
                              ? std::optional<std::int64_t>(static_cast<std::int64_t>(snapshot_.observedAtMs))
                              : std::nullopt;
    const auto checkTime = statistics_ ? statistics_->checkedAt : std::nullopt;
    const bool together = sameSecond(listTime, checkTime);
    const auto rowCount = static_cast<std::int64_t>(snapshot_.connections.size());

    // Holds `parts` by reference, so each call joins what has been added up to then.
    auto joined = [&parts] {
        std::string text;
        for (const auto& part : parts) {
            if (!text.empty()) text += " · ";
            text += part;
        }
        return text;
    };

    // The count is left out when the statistics come from the same second and confirm as many
    // targets as there are rows. `together` implies that statistics_ is set.
    if (snapshot_.available && !(together && statistics_->confirmedTargets == rowCount))
        parts.push_back("채팅 " + std::to_string(rowCount) + "개");
    if (listTime) {
        const auto text = ReceiverDateText::abbreviatedDateTime(*listTime, services_.dateFormat);
        // One time is enough for the list of every host, or when list and statistics share a
        // second. Otherwise each gets its own label below.
        if (!snapshot_.host || together) {
            parts.push_back(text + " 확인");
            return joined();
        }
        parts.push_back("목록 " + text);
    }
    if (snapshot_.host && checkTime) {
        // On the list's day the statistics show only a time; on another day, or without a list
        // time, the date is needed too.
        const bool sameDay = listTime && ReceiverDateText::sameDay(*listTime, *checkTime, services_.dateFormat);
        parts.push_back("통계 " + (sameDay ? ReceiverDateText::standardTime(*checkTime, services_.dateFormat)
                                           : ReceiverDateText::abbreviatedDateTime(*checkTime, services_.dateFormat)));
    }
    return joined();
}

std::string ReceiverConnectionListSession::routeDescription(const Connection& row) const
{
    if (!row.receiving || !row.routeCheck) return "수신 상태 · 미확인";
    const auto& check = *row.routeCheck;
    // A ready route without a confirmed round trip is shown as waiting, whatever the check's own
    // label says.
    const std::string label = check.ready && !row.roundTripConfirmed ? "수신 대기(실제 수신 미확인)" : check.label;
    std::string text = "수신 상태 · " + label;
    // The check's time is left out when it matches the statistics' time to the second. Without
    // statistics it is shown.
    if (!sameSecond(statistics_ ? statistics_->checkedAt : std::nullopt, check.time))
        text += " (" + ReceiverDateText::abbreviatedDateTime(check.time, services_.dateFormat) + ")";
    return text;
}

std::string ReceiverConnectionListSession::lastReceiptDescription(const Connection& row) const
{
    return lastReceiptDescription(row, nowMs());
}

std::string ReceiverConnectionListSession::lastReceiptDescription(const Connection& row, std::int64_t nowMs) const
{
    const auto receipt = row.lastReceipt();
    if (!receipt) return "아직 실제 수신 없음";
    // 59,999 ms still reads as just now and 60,000 does not. A receipt later than `nowMs` gives a
    // negative age and also reads as just now.
    if (nowMs - *receipt < 60'000) return "마지막 수신 방금";
    return "마지막 수신 " + ReceiverDateText::relativeKorean(*receipt, nowMs);
}

std::optional<std::string> ReceiverConnectionListSession::attentionDescription(const Connection& row) const
{
    if (!row.attention) return std::nullopt;
    return messagesUnhandled(*row.attention);
}

std::optional<std::string> ReceiverConnectionListSession::attentionDetail(const Connection& row) const
{
    if (!row.attention) return std::nullopt;
    std::string text;
    // Says that receiving works only when the route is ready and a round trip is confirmed, so
    // that the unhandled messages are not taken for a connection fault.
    if (row.receiving && row.routeCheck && row.routeCheck->ready && row.roundTripConfirmed) text += "받기는 정상 · ";
    text += messagesUnhandled(*row.attention) + " — " + row.attention->action();
    if (row.attention->since)
        text += " · " + ReceiverDateText::abbreviatedDateTime(*row.attention->since, services_.dateFormat) + "부터";
    return text;
}

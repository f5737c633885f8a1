/*
 * Turns the reply to a wake-again request into a short line, a longer help text and the time it
 * was made. An error reply becomes a failure line directly. A JSON reply is sorted by its counts,
 * failures before successes, so a partly failed request is shown as failed. The time stored in
 * each result later decides, against the caller's clock, whether it is still on show.
 */
#include "receiver/tray/ReceiverRewake.h"

#include "common/StrictJson.h"
#include "receiver/vocabulary/ReceiverChatConnections.h"

#include <cmath>

namespace ReceiverRewake {

namespace {

using ReceiverTrayActionResult::count;

Result nothingToWake(std::int64_t at)
{
    return {"깨울 글 없음(이미 읽음)", "Codex 채팅이 읽지 않은 모브라 글이 없습니다.", at};
}

Result failure(std::optional<std::int64_t> requested, std::int64_t failed, const nlohmann::json& result,
               std::int64_t at)
{
    using Attention = ReceiverConnectionWizard::ChatConnections::Attention;
    // Waking failures borrow the chat connection wording: the count and reason are filled in here
    // so that label() and action() supply the text.
    Attention attention;
    attention.count = failed;
    attention.reason = Attention::Reason::wakeFailed;
    const auto* detail = StrictJson::member(&result, "detail");
    if (detail && detail->is_string())
        attention.detail = ReceiverConnectionWizard::attentionDetailFromRawValue(detail->get_ref<const std::string&>());
    // With 5 requested and 2 failed this gives "깨우기 요청 5건 · 2건 못 깨움". A missing or zero request
    // count gives the plain failure text, without numbers.
    std::string line = !requested || *requested < 1 ? std::string("깨우지 못함")
                                                    : "깨우기 요청 " + std::to_string(*requested) + "건 · " +
                                                          std::to_string(failed) + "건 못 깨움";
    // A recognised detail puts the label in the line and leaves the action to the help text.
    // Without one, the action is in both.
    if (attention.detail) {
        line += " · " + attention.label();
        return {line, line + " · " + attention.action(), at};
    }
    line += " · " + attention.action();
    return {line, line, at};
}

} // namespace

Result result(const ReceiverTrayActionResult::Reply& reply, std::int64_t at)
{
    if (!reply) {
        std::string line = "깨우지 못함 · " + reply.error();
        return {line, line, at};
    }
    const nlohmann::json& object = *reply;
    // "rewoken" is read only when "requested" gives no count.
    auto requested = count(object, "requested");
    if (!requested) requested = count(object, "rewoken");
    const auto* failedValue = StrictJson::member(&object, "failed");
    const auto failed = count(object, "failed");
    // A "failed" the reader cannot count still says that waking failed: it is
    // shown as a failure of unknown number, never as a success.
    if (failedValue != nullptr && !failedValue->is_null() && !failed) return failure(std::nullopt, 1, object, at);
    // Past this check and the next, `requested` holds a value, because a reply without it has
    // returned by then. The dereferences below rely on that order.
    if (!requested && !(failed && *failed > 0))
        return {"다시 깨우기를 요청함", "다시 깨우기를 요청했습니다. 처리 안 된 메시지 수는 잠시 뒤 바뀝니다.", at};
    if (failed && *failed > 0) return failure(requested, *failed, object, at);
    const auto waking = count(object, "waking");
    std::string suffix;
    // Requested 0 with waking 2 reports two already under way, requested 3 with waking 2 reports
    // three plus a suffix, and zero for both means nothing to wake. A missing waking count is
    // treated like zero.
    if (!waking) {
        if (*requested < 1) return nothingToWake(at);
    } else if (*requested < 1) {
        if (*waking < 1) return nothingToWake(at);
        return {"이미 깨우는 중(" + std::to_string(*waking) + "건)",
                "백그라운드로 이어가는 중인 메시지입니다. 그 결과를 기다립니다.", at};
    } else if (*waking >= 1) {
        suffix = " · 이미 깨우는 중 " + std::to_string(*waking) + "건";
    }
    return {"깨우기 요청 " + std::to_string(*requested) + "건" + suffix,
            "안 읽은 모브라 글 " + std::to_string(*requested) +
                "건을 Codex 채팅에 다시 알렸습니다. 채팅이 읽어야 처리됩니다. 읽지 않으면 다른 방법으로 다시 깨웁니다.",
            at};
}

Result noAnswer(std::int64_t at, double seconds)
{
    // Rounds to whole seconds and clamps at zero, so 19.6 reads as 20 and a negative window as 0.
    const auto whole = static_cast<std::int64_t>(std::max(0.0, std::round(seconds)));
    return {std::string(ReceiverTrayActionResult::noAnswerLine),
            std::to_string(whole) +
                "초 안에 수신기 서비스가 답하지 않아 깨웠는지 알 수 없습니다. 모브라 앱을 다시 열어 주세요. 버튼은 "
                "다시 누를 수 있습니다.",
            at};
}

Result busyResult(std::int64_t at)
{
    return {std::string(ReceiverTrayActionResult::busy), std::string(ReceiverTrayActionResult::busy), at};
}

std::string note(ReceiverConnectionWizard::Host host)
{
    if (host == ReceiverConnectionWizard::Host::codex) return "Codex 채팅에 안 읽은 모브라 글을 다시 알립니다";
    return "Claude 채팅은 세션이 직접 받아 깨우기가 없습니다";
}

// For a result at 10,000, 17,999 still shows it and 18,000 does not.
bool shown(const Result& result, std::int64_t now) { return now - result.at < shownFor; }

std::map<ReceiverConnectionWizard::Host, Result> shown(const std::map<ReceiverConnectionWizard::Host, Result>& results,
                                                       std::int64_t now)
{
    // The lambda selects the single-result overload of shown().
    return ReceiverTrayActionResult::keptOnShow(results, now,
                                                [](const Result& result, std::int64_t at) { return shown(result, at); });
}

} // namespace ReceiverRewake

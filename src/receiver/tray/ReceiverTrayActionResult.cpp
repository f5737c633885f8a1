/*
 * Builds the short Korean notes that tray actions leave, each stamped with the caller's time. A
 * failed reply becomes the failure prefix plus its error, and a good one is read through `count`.
 * `shown` later decides by age which finished notes still appear.
 */
#include "receiver/tray/ReceiverTrayActionResult.h"

#include "common/StrictJson.h"

namespace ReceiverTrayActionResult {

std::optional<std::int64_t> count(const nlohmann::json& result, std::string_view key)
{
    return StrictJson::integral(StrictJson::member(&result, key), 0, 1'000'000);
}

Note working(std::int64_t at) { return {std::string(workingTitle), true, at}; }

Note busyNote(std::int64_t at) { return {std::string(busy), false, at}; }

Note copied(bool copied, std::int64_t at) { return {std::string(copied ? copiedLine : copyFailedLine), false, at}; }

Note noAnswer(std::int64_t at) { return {std::string(noAnswerLine), false, at}; }

Note acknowledged(const Reply& reply, std::int64_t at)
{
    if (!reply) return {std::string(failedPrefix) + reply.error(), false, at};
    const auto n = count(*reply, "acknowledged");
    // A missing or malformed count reads the same as zero here.
    if (!n || *n == 0) return {"지울 알림이 없습니다", false, at};
    return {"알림 " + std::to_string(*n) + "건을 지웠습니다 · 새 메시지만 다시 셉니다", false, at};
}

Note dismissed(const Reply& reply, std::int64_t at)
{
    if (!reply) return {std::string(failedPrefix) + reply.error(), false, at};
    const auto n = count(*reply, "dismissed");
    if (!n || *n == 0) return {"지울 채팅이 없습니다", false, at};
    return {"Claude 채팅 " + std::to_string(*n) + "개를 목록에서 지웠습니다 · 기록은 남습니다", false, at};
}

bool shown(const Note& note, std::int64_t now)
{
    if (note.working) return true;
    // Negative when the note is stamped later than `now`, as after the clock steps back. With at =
    // 5000 a finished note shows from now = 4000 to 24999.
    const std::int64_t age = now - note.at;
    return age >= -1000 && age < shownFor;
}

std::map<std::string, Note> shown(const std::map<std::string, Note>& notes, std::int64_t now)
{
    return keptOnShow(notes, now, [](const Note& note, std::int64_t at) { return shown(note, at); });
}

} // namespace ReceiverTrayActionResult

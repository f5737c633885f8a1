/*
 * Words the outcome of reconnecting a host's chats for the tray and decides how long it stays
 * visible. A reply, a missing answer and a busy service all become the same Result of lines, time
 * and number of chats left to paste by hand. The shown functions then compare that time with the
 * current one.
 */
#include "receiver/tray/ReceiverReattach.h"

namespace ReceiverReattach {

Result result(const ReceiverTrayActionResult::Reply& reply, ReceiverConnectionWizard::Host host, std::int64_t at)
{
    // A failed request yields one line with the error and a copy count of 0, so nothing is offered
    // for pasting.
    if (!reply) return {{std::string(ReceiverTrayActionResult::failedPrefix) + reply.error()}, at, 0};
    using ReceiverTrayActionResult::count;
    // A count the reply does not give reads as zero and simply adds no text.
    const std::int64_t reattached = count(*reply, "reattached").value_or(0);
    const std::int64_t requested = count(*reply, "requested").value_or(0);
    const std::int64_t removed = count(*reply, "removed").value_or(0);
    const std::int64_t copy = count(*reply, "copy").value_or(0);
    std::vector<std::string> parts;
    if (reattached >= 1) parts.push_back(std::to_string(reattached) + "개 다시 연결함");
    if (requested >= 1) parts.push_back(std::to_string(requested) + "개 연결 요청함");
    if (removed >= 1) parts.push_back(std::to_string(removed) + "개 목록에서 지움");
    Result made{{}, at, copy};
    if (!parts.empty()) {
        std::string first = parts.front();
        for (std::size_t i = 1; i < parts.size(); ++i) first += " · " + parts[i];
        // The waiting hint is added only when requests are the sole outcome. For Codex, 2
        // requested gives "2개 연결 요청함" plus the ten-minute hint; with 1 reattached as well, the
        // line lists both counts without a hint.
        if (parts.size() == 1 && requested >= 1)
            first += host == ReceiverConnectionWizard::Host::codex ? " · 10분 안에 연결되지 않으면 목록에서 지웁니다"
                                                                   : " · 5분 안에 그 채팅에 들어갑니다";
        made.lines.push_back(std::move(first));
    }
    // Chats left for pasting get their own line, which may be the only one. The wording differs
    // between a single chat and several.
    if (copy >= 1)
        made.lines.push_back("남은 채팅 " + std::to_string(copy) + "개 · " + (copy == 1 ? "그" : "각") +
                             " 채팅에 붙여 넣으면 다시 연결됩니다");
    // Keeps a successful reply from producing an empty result when all counts are zero.
    if (made.lines.empty()) made.lines.emplace_back("다시 연결할 채팅이 없습니다");
    return made;
}

Result noAnswer(std::int64_t at) { return {{std::string(ReceiverTrayActionResult::noAnswerLine)}, at, 0}; }

Result busyResult(std::int64_t at) { return {{std::string(ReceiverTrayActionResult::busy)}, at, 0}; }

std::string_view note(ReceiverConnectionWizard::Host host)
{
    return host == ReceiverConnectionWizard::Host::claude ? claudeNote : reattachNote;
}

// Accepts a result dated up to one second ahead of now, so a small clock step back does not hide
// it. The upper bound is exclusive: at an age of exactly shownFor it is gone.
bool shown(const Result& result, std::int64_t now)
{
    const std::int64_t age = now - result.at;
    return age >= -1000 && age < shownFor;
}

// Applies the single-result rule to each host's entry. The lambda is needed because shown is
// overloaded and its bare name would be ambiguous as an argument.
std::map<ReceiverConnectionWizard::Host, Result> shown(const std::map<ReceiverConnectionWizard::Host, Result>& results,
                                                       std::int64_t now)
{
    return ReceiverTrayActionResult::keptOnShow(results, now,
                                                [](const Result& result, std::int64_t at) { return shown(result, at); });
}

} // namespace ReceiverReattach

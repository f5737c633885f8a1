/*
 * Checks whether the receiver and its service run and whether the policy answer fits the account,
 * and turns the result into label text. observe takes the scope, gets the policy body when
 * needsRequest says so, and hands both on to serverLine and complete. Nothing is kept between
 * calls except the diagnosis the caller receives.
 */
#include "desktop/shell/ReceiverSettingsDiagnosis.h"

#include "common/StrictJson.h"

bool ReceiverSettingsDiagnosis::automaticCheckDue(std::int64_t nowMs) const
{
    if (!checkedAtMs) return true;
    // With the last check at 100000 ms, 159999 gives 59999 and is not due, while 160000 gives
    // 60000 and is.
    return *checkedAtMs > nowMs || nowMs - *checkedAtMs >= automaticIntervalMs;
}

// An unknown pause state still requests; a definite pause or a missing account does without.
bool ReceiverSettingsDiagnosis::needsRequest(const Scope& scope) { return scope.paused != true && scope.account; }

std::string ReceiverSettingsDiagnosis::serverLine(const Scope& scope, const std::optional<std::string>& body)
{
    if (scope.paused == true) return "일시정지 · 확인 보류";
    if (!scope.account) return std::string(unknown);
    if (!body || body->size() > maxPolicyBytes) return "응답 미확인";
    const auto policy = StrictJson::parseObject(*body);
    if (!policy) return "응답 미확인";
    const auto* version = StrictJson::member(*policy, "version");
    const auto* accountId = StrictJson::member(*policy, "account_id");
    const auto* revision = StrictJson::member(*policy, "revision");
    // An answer without these keys and types counts as no answer, while one that decodes but has
    // the wrong version, revision range or account gives the unknown text below.
    const bool decodes = version && version->is_number_integer() && accountId && accountId->is_string() &&
                         revision && revision->is_number_integer() &&
                         StrictJson::member(*policy, "automatic_replies");
    if (!decodes) return "응답 미확인";
    // The revision must stay below 2^53: 9007199254740991 passes, 9007199254740992 does not.
    const bool current = StrictJson::exactInteger(version) == 1 && !revision->is_number_float() &&
                         (revision->is_number_unsigned() ? revision->get<std::uint64_t>() < (1ULL << 53)
                                                         : revision->get<std::int64_t>() < (1LL << 53)) &&
                         accountId->get<std::string>() == *scope.account;
    return current ? "응답 확인" : std::string(unknown);
}

ReceiverSettingsDiagnosis ReceiverSettingsDiagnosis::complete(const Scope& first, const Scope& current, bool cancelled,
                                                              const Processes& processes, std::string server,
                                                              std::int64_t nowMs)
{
    // The empty result has no check time, so automaticCheckDue holds for it at once.
    if (cancelled || current != first) return unobserved();
    ReceiverSettingsDiagnosis diagnosis;
    diagnosis.receiver = processes.helper ? "실행 중" : "실행되지 않음";
    diagnosis.worker = first.paused == true ? "일시정지" : processes.worker ? "실행 중" : "실행 미확인";
    diagnosis.server = std::move(server);
    diagnosis.checkedAtMs = nowMs;
    return diagnosis;
}

void ReceiverSettingsDiagnosis::observe(std::function<Scope()> scope, std::function<Processes()> processes,
                                        const Get& get, std::function<bool()> cancelled,
                                        std::function<std::int64_t()> clock,
                                        std::function<void(ReceiverSettingsDiagnosis)> done)
{
    Scope first = scope();
    // The callbacks are captured by value because get may answer after observe has returned.
    auto finish = [first, scope, processes, cancelled, clock, done](std::optional<std::string> body) {
        std::string server = serverLine(first, body);
        done(complete(first, scope(), cancelled(), processes(), std::move(server), clock()));
    };
    if (!needsRequest(first)) {
        // No body is needed: for a paused scope or a missing account serverLine returns before it
        // looks at one.
        finish(std::nullopt);
        return;
    }
    get(policyPath, std::move(finish));
}

std::string ReceiverSettingsDiagnosis::checkText(const ReceiverSettingsDiagnosis& diagnosis, bool running,
                                                 const std::optional<std::string>& time)
{
    if (running) return "연결 상태 확인 중…";
    return "백그라운드 수신기   " + diagnosis.receiver + "\n수신 작업자   " + diagnosis.worker + "\n수신 서버   " +
           diagnosis.server + "\n마지막 확인   " + (diagnosis.checkedAtMs && time ? *time : std::string(unknown));
}

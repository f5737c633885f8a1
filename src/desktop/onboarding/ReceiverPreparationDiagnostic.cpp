/*
 * Keeps the progress of a preparation as plain fields, turns them into Korean sentences and writes
 * them out as JSON. begin() opens an attempt, advance() moves the stage, and the recordFailure()
 * overloads translate keychain, proof and owner failures into one ErrorKind through fail(). A
 * failure leaves the stage where it was, because failureMessage() words some failures by the stage
 * they happened in. These methods change memory only; the written file follows when publish() is
 * called afterwards.
 */
#include "desktop/onboarding/ReceiverPreparationDiagnostic.h"

#include "common/JsonWrite.h"
#include "common/ShownTexts.h"
#include "desktop/supervision/ReceiverConsentStore.h"

#include <array>

using Diagnostic = ReceiverPreparationDiagnostic;

namespace {

// Each table is indexed by the numeric value of its enum, so its order must match the declaration
// in the header. Inserting a value on one side only shifts the later names in the written file. A
// table with fewer entries than its declared size still compiles and yields empty names.
constexpr std::array<std::string_view, 17> stageNames{
    "idle", "context", "ownerVerification", "identity", "identityRecheck", "challenge", "proofValidation", "session",
    "credentialValidation", "receiverOwnerRecheck", "receiverDelivery", "receiverWaiting", "responseMatched",
    "readyOwnerRecheck", "readyAccountRefresh", "readyGenerationCheck", "readyCommitted"};
constexpr std::array<std::string_view, 5> clickNames{"none", "accepted", "ignoredStopped", "ignoredTaskBusy",
                                                     "identityWorkerBusy"};
constexpr std::array<std::string_view, 5> outcomeNames{"idle", "running", "failed", "cancelled", "prepared"};
constexpr std::array<std::string_view, 24> errorNames{
    "none", "ownerUnavailable", "ownerChanged", "leaseInvalid", "contextChanged", "contextInvalid",
    "ownershipRejected", "codeCreation", "requirementCreation", "signatureRejected", "identity", "identityBusy",
    "http", "webContext", "responseInvalid", "challengeBinding", "challengeExpired", "challengeTimeWindow",
    "receiverRejected", "generationMismatch", "timeout", "retry", "cancelled", "other"};

// Ending of a progress sentence, which failureMessage() swaps for the next constant when that step
// failed. A progress text reworded to end differently is no longer turned into a failure sentence.
constexpr std::string_view checking = "하고 있습니다.";
constexpr std::string_view troubled = "하는 중 문제가 생겼습니다.";
constexpr std::string_view askAgain = " 다시 확인해 주세요.";

} // namespace

std::string_view Diagnostic::name(Stage stage) { return stageNames[static_cast<std::size_t>(stage)]; }
std::string_view Diagnostic::name(Click click) { return clickNames[static_cast<std::size_t>(click)]; }
std::string_view Diagnostic::name(Outcome outcome) { return outcomeNames[static_cast<std::size_t>(outcome)]; }
std::string_view Diagnostic::name(ErrorKind kind) { return errorNames[static_cast<std::size_t>(kind)]; }

Diagnostic Diagnostic::fresh(std::int32_t mainPid)
{
    Diagnostic diagnostic;
    diagnostic.mainPid = mainPid;
    return diagnostic;
}

void Diagnostic::begin(std::int64_t nowMs)
{
    // The attempt number, the click fields and identityWorkerRunning carry over between attempts.
    // What is reset below describes a single attempt, so an old failure or answer is not taken for
    // the new one's.
    attempt += 1;
    stage = Stage::ownerVerification;
    outcome = Outcome::running;
    errorKind = ErrorKind::none;
    httpStatus.reset();
    securityStatus.reset();
    responseSeen = false;
    responseVersionMatches.reset();
    requestMatches.reset();
    instanceMatches.reset();
    nonceMatches.reset();
    responsePrepared.reset();
    generationMatches.reset();
    updatedAtMs = nowMs;
}

void Diagnostic::advance(Stage to, std::int64_t nowMs)
{
    stage = to;
    updatedAtMs = nowMs;
}

void Diagnostic::fail(ErrorKind kind, std::optional<int> http, std::optional<std::int32_t> security, std::int64_t nowMs)
{
    outcome = Outcome::failed;
    errorKind = kind;
    // A status outside 100 to 599 is dropped: 503 is kept, while 0 or 600 is stored as absent and
    // encode() leaves the key out. The failure kind is recorded either way.
    httpStatus = http && *http >= 100 && *http <= 599 ? http : std::nullopt;
    securityStatus = security;
    updatedAtMs = nowMs;
}

void Diagnostic::click(Click what, std::int64_t nowMs)
{
    lastClick = what;
    lastClickAtMs = nowMs;
    updatedAtMs = nowMs;
    // Clicks that were not accepted still replace lastClick and its time, but they do not count
    // here.
    if (what == Click::accepted) acceptedClicks += 1;
}

bool Diagnostic::sawResponse(const std::optional<Response>& response)
{
    // The copy lets the defaulted comparison notice a change in whichever field it happens.
    // updatedAtMs is not touched here, so seeing the same answer again compares equal and returns
    // false.
    const Diagnostic before = *this;
    responseSeen = true;
    if (response) {
        responseVersionMatches = response->versionMatches;
        requestMatches = response->requestMatches;
        instanceMatches = response->instanceMatches;
        nonceMatches = response->nonceMatches;
        responsePrepared = response->prepared;
    } else {
        // An answer that did not decode clears earlier results: absent means not known, false
        // means compared and different.
        responseVersionMatches.reset();
        requestMatches.reset();
        instanceMatches.reset();
        nonceMatches.reset();
        responsePrepared.reset();
    }
    return before != *this;
}

void Diagnostic::recordFailure(const ReceiverBootstrapKeychain::Failure&, std::int64_t nowMs)
{
    // The failure's own details are not used; whatever its cause, it is recorded as identity.
    fail(ErrorKind::identity, std::nullopt, std::nullopt, nowMs);
}

void Diagnostic::recordFailure(const ReceiverBootstrapProof::Invalid& invalid, std::int64_t nowMs)
{
    using Kind = ReceiverBootstrapProof::Invalid::Kind;
    ErrorKind kind = ErrorKind::responseInvalid;
    switch (invalid.kind) {
    case Kind::response:
    case Kind::decoding: kind = ErrorKind::responseInvalid; break;
    case Kind::challengeBinding: kind = ErrorKind::challengeBinding; break;
    case Kind::expired: kind = ErrorKind::challengeExpired; break;
    // These two kinds share one ErrorKind, so the record and the message no longer tell them
    // apart.
    case Kind::outsideWindow:
    case Kind::brieflyAhead: kind = ErrorKind::challengeTimeWindow; break;
    }
    fail(kind, std::nullopt, std::nullopt, nowMs);
}

void Diagnostic::recordFailure(const ReceiverConsentOwner::BootstrapOwnerFailure& failure, std::int64_t nowMs)
{
    using Kind = ReceiverConsentOwner::BootstrapOwnerFailureKind;
    // The first three kinds pass failure.status on as securityStatus. The last two store it as
    // absent, even if the failure carries a value.
    switch (failure.kind) {
    case Kind::staticCode: fail(ErrorKind::codeCreation, std::nullopt, failure.status, nowMs); return;
    case Kind::requirement: fail(ErrorKind::requirementCreation, std::nullopt, failure.status, nowMs); return;
    case Kind::signature: fail(ErrorKind::signatureRejected, std::nullopt, failure.status, nowMs); return;
    case Kind::owner: fail(ErrorKind::ownerUnavailable, std::nullopt, std::nullopt, nowMs); return;
    case Kind::unsupported: fail(ErrorKind::ownershipRejected, std::nullopt, std::nullopt, nowMs); return;
    }
}

std::string Diagnostic::progress(Stage stage)
{
    // The comparisons rely on the declaration order of Stage, each branch taking the stages after
    // the previous limit. For example, session has the value 7, above identityRecheck (4) and not
    // above credentialValidation (8), so it gets the server sentence.
    if (stage <= Stage::identityRecheck) return std::string(ShownTexts::text("onboarding.progress.identity"));
    if (stage <= Stage::credentialValidation) return "서버에 연결을 준비하고 있습니다.";
    if (stage <= Stage::readyGenerationCheck) return std::string(ShownTexts::text("onboarding.progress.ready"));
    return std::string(ShownTexts::text("onboarding.progress.done"));
}

std::string Diagnostic::failureMessage() const
{
    switch (errorKind) {
    case ErrorKind::ownerUnavailable:
    case ErrorKind::ownerChanged:
    case ErrorKind::leaseInvalid:
    case ErrorKind::contextChanged:
    case ErrorKind::contextInvalid:
        return "현재 앱과 연결 구성요소의 확인 상태가 달라 완료하지 못했습니다. 다시 확인해 주세요.";
    case ErrorKind::ownershipRejected:
    case ErrorKind::codeCreation:
    case ErrorKind::requirementCreation:
    case ErrorKind::signatureRejected:
        return "앱과 연결 구성요소를 검증하지 못했습니다. 다시 확인해 주세요.";
    case ErrorKind::http:
    case ErrorKind::webContext:
        return "서버 연결 준비를 완료하지 못했습니다. 모브라의 로그인 상태를 확인한 뒤 다시 시도해 주세요.";
    case ErrorKind::challengeBinding:
        return "서버 응답이 현재 계정이나 설치 앱의 연결 정보와 일치하지 않습니다. 모브라 계정과 앱 환경을 확인해 주세요.";
    case ErrorKind::challengeExpired:
        return "서버의 연결 확인 시간이 지났습니다. 기존 연결을 다시 확인해 주세요.";
    case ErrorKind::challengeTimeWindow:
        return std::string(ShownTexts::text("onboarding.clockMismatch"));
    case ErrorKind::receiverRejected:
        return std::string(ShownTexts::text("onboarding.receiverRejected"));
    case ErrorKind::generationMismatch:
        return "연결 응답은 도착했지만 현재 연결 정보와 일치하는지 확인하지 못했습니다. 다시 확인해 주세요.";
    case ErrorKind::timeout:
        return std::string(ShownTexts::text("onboarding.timeout"));
    case ErrorKind::responseInvalid:
        // An invalid answer has its own sentence only in this stage; in another stage it leaves
        // the switch and gets the stage-based text below.
        if (stage == Stage::proofValidation) {
            return "서버에서 받은 연결 확인 정보를 검증할 수 없습니다. 문제가 계속되면 지원팀에 문의해 주세요.";
        }
        break;
    case ErrorKind::none:
    case ErrorKind::identity:
    case ErrorKind::identityBusy:
    case ErrorKind::retry:
    case ErrorKind::cancelled:
    case ErrorKind::other: break;
    }
    std::string line = progress(stage);
    // For example, a retry failure in the challenge stage starts from "서버에 연결을 준비하고 있습니다." and
    // becomes "서버에 연결을 준비하는 중 문제가 생겼습니다.", followed by the request to check again. A sentence
    // without the expected ending is kept whole.
    if (line.ends_with(checking)) line.replace(line.size() - checking.size(), checking.size(), troubled);
    return line + std::string(askAgain);
}

std::string Diagnostic::encode() const
{
    nlohmann::json json{
        {"version", version},
        {"mainPid", mainPid},
        {"updatedAtMs", updatedAtMs},
        {"attempt", attempt},
        {"lastClick", name(lastClick)},
        {"lastClickAtMs", lastClickAtMs},
        {"acceptedClicks", acceptedClicks},
        {"stage", name(stage)},
        {"outcome", name(outcome)},
        {"errorKind", name(errorKind)},
        {"identityWorkerRunning", identityWorkerRunning},
        {"responseSeen", responseSeen},
    };
    // The optional values are added one by one so that an unknown result stays distinct from false
    // in the file.
    if (httpStatus) json["httpStatus"] = *httpStatus;
    if (securityStatus) json["securityStatus"] = *securityStatus;
    if (responseVersionMatches) json["responseVersionMatches"] = *responseVersionMatches;
    if (requestMatches) json["requestMatches"] = *requestMatches;
    if (instanceMatches) json["instanceMatches"] = *instanceMatches;
    if (nonceMatches) json["nonceMatches"] = *nonceMatches;
    if (responsePrepared) json["responsePrepared"] = *responsePrepared;
    if (generationMatches) json["generationMatches"] = *generationMatches;
    // If serialising gives no text, an empty object takes its place, so publish() still writes
    // valid JSON.
    return JsonWrite::sorted(json).value_or("{}");
}

void Diagnostic::publish(const ReceiverConsentStore& store, std::int64_t nowMs)
{
    // Set before encode() runs, so the written record carries this time even when nothing else
    // changed.
    updatedAtMs = nowMs;
    (void)store.write(file, encode());
}

#pragma once

// One small record of where a preparation of the receiver stands: the stage it
// reached, how it ended, why it failed, what the person clicked and what the
// receiver service's answer looked like. Written as "preparation-status.json"
// into the shared folder after every change; nothing in the app reads it back.

#include "desktop/onboarding/ReceiverBootstrapKeychain.h"
#include "desktop/onboarding/ReceiverBootstrapProof.h"
#include "desktop/supervision/ReceiverConsentOwner.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class ReceiverConsentStore;

struct ReceiverPreparationDiagnostic {
    enum class Stage : std::uint8_t {
        idle, context, ownerVerification, identity, identityRecheck, challenge, proofValidation, session,
        credentialValidation, receiverOwnerRecheck, receiverDelivery, receiverWaiting, responseMatched,
        readyOwnerRecheck, readyAccountRefresh, readyGenerationCheck, readyCommitted,
    };
    enum class Click : std::uint8_t { none, accepted, ignoredStopped, ignoredTaskBusy, identityWorkerBusy };
    enum class Outcome : std::uint8_t { idle, running, failed, cancelled, prepared };
    enum class ErrorKind : std::uint8_t {
        none, ownerUnavailable, ownerChanged, leaseInvalid, contextChanged, contextInvalid, ownershipRejected,
        codeCreation, requirementCreation, signatureRejected, identity, identityBusy, http, webContext,
        responseInvalid, challengeBinding, challengeExpired, challengeTimeWindow, receiverRejected,
        generationMismatch, timeout, retry, cancelled, other,
    };

    static constexpr std::string_view file = "preparation-status.json";

    int version = 1;
    std::int32_t mainPid = 0;
    std::int64_t updatedAtMs = 0;
    int attempt = 0;
    Click lastClick = Click::none;
    std::int64_t lastClickAtMs = 0;
    int acceptedClicks = 0;
    Stage stage = Stage::idle;
    Outcome outcome = Outcome::idle;
    ErrorKind errorKind = ErrorKind::none;
    std::optional<int> httpStatus;
    std::optional<std::int32_t> securityStatus;
    bool identityWorkerRunning = false;
    bool responseSeen = false;
    std::optional<bool> responseVersionMatches;
    std::optional<bool> requestMatches;
    std::optional<bool> instanceMatches;
    std::optional<bool> nonceMatches;
    std::optional<bool> responsePrepared;
    std::optional<bool> generationMatches;

    bool operator==(const ReceiverPreparationDiagnostic&) const = default;

    // A fresh record of this process.
    static ReceiverPreparationDiagnostic fresh(std::int32_t mainPid);

    void begin(std::int64_t nowMs);
    void advance(Stage to, std::int64_t nowMs);
    void fail(ErrorKind kind, std::optional<int> http, std::optional<std::int32_t> security, std::int64_t nowMs);
    void click(Click what, std::int64_t nowMs);

    // What the answer file looked like during the wait; absent when it did not
    // decode. True when a field changed (and so the file is written again).
    struct Response {
        bool versionMatches = false;
        bool requestMatches = false;
        bool instanceMatches = false;
        bool nonceMatches = false;
        bool prepared = false;
    };
    bool sawResponse(const std::optional<Response>& response);

    // The first matching classification of a failure.
    void recordFailure(const ReceiverBootstrapKeychain::Failure&, std::int64_t nowMs);
    void recordFailure(const ReceiverBootstrapProof::Invalid& invalid, std::int64_t nowMs);
    void recordFailure(const ReceiverConsentOwner::BootstrapOwnerFailure& failure, std::int64_t nowMs);

    std::string failureMessage() const;
    static std::string progress(Stage stage);

    // One compact JSON object with sorted keys; absent optional fields left out.
    std::string encode() const;
    // Sets `updatedAtMs` and writes the file through the store; a failure is
    // dropped: the record in memory stays the one that counts.
    void publish(const ReceiverConsentStore& store, std::int64_t nowMs);

    static std::string_view name(Stage stage);
    static std::string_view name(Click click);
    static std::string_view name(Outcome outcome);
    static std::string_view name(ErrorKind kind);
};

#pragma once

// The request files the desktop app writes for the receiver service
// ("account-bootstrap-request.json", "account-policy-request.json") and the
// answer record the service writes back.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ReceiverBootstrapExchange {

inline constexpr std::string_view bootstrapRequest = "account-bootstrap-request.json";
inline constexpr std::string_view bootstrapResponse = "account-bootstrap-response.json";
inline constexpr std::string_view policyRequest = "account-policy-request.json";
inline constexpr std::string_view policyResponse = "account-policy-response.json";
inline constexpr std::int64_t requestLifetimeMs = 30000;

// The answer: every key required except "accountGeneration", others ignored.
struct Response {
    std::int64_t version = 0;
    std::string requestId;
    std::string appInstanceId;
    std::string nonce;
    std::string status;
    std::optional<std::string> accountGeneration;

    static std::optional<Response> decode(std::string_view bytes);
    bool answers(std::string_view id, std::string_view instance, std::string_view nonceText) const
    {
        return version == 1 && requestId == id && appInstanceId == instance && nonce == nonceText;
    }
};

// The owner fields every request carries.
struct Envelope {
    std::string operation;
    std::string requestId; // upper-case UUID
    std::string instance;
    std::string nonce;
    std::int32_t appPid = 0;
    std::int32_t receiverPid = 0;
    std::string accountId;
    std::string endpoint;
    std::int64_t expiresAtMs = 0;

    nlohmann::json json() const;
};

// A fresh upper-case request identifier; absent only when the random source fails.
std::optional<std::string> newRequestId();

// A request file that a desktop app left behind: its "requestId" and "nonce"
// (to remove exactly that file), whether it is past its deadline and the pid
// that wrote it. Absent when the bytes are not such a request.
struct Leftover {
    std::string requestId;
    std::string nonce;
    std::int32_t appPid = 0;
    std::int64_t expiresAtMs = 0;
};
std::optional<Leftover> leftover(std::string_view bytes);

} // namespace ReceiverBootstrapExchange

/*
 * Writes the owner lease as JSON, reads it back and decides whether an existing one may be taken
 * over. `decode` checks only presence, types and the pid's range, leaving the judgement of
 * version, phase and expiry to its caller. `replaceable` parses the raw text itself, so it can
 * also rule on a lease that `decode` would reject.
 */
#include "desktop/onboarding/ReceiverOwnerLease.h"

#include "common/JsonWrite.h"
#include "common/StrictJson.h"

#include <signal.h>

#include <cerrno>
#include <limits>

std::string ReceiverOwnerLease::encode() const
{
    // The phase is derived from the account, so the two cannot disagree. A locked lease still
    // carries the `accountId` key, as null.
    nlohmann::json json{
        {"version", 2},
        {"phase", accountId ? "active" : "locked"},
        {"appInstanceId", instance},
        {"nonce", nonce},
        {"appPid", appPid},
        {"endpoint", endpoint},
        {"accountId", accountId ? nlohmann::json(*accountId) : nlohmann::json(nullptr)},
        {"expiresAt", expiresAtMs},
    };
    // A failed serialisation yields an empty string, which callers must not store as a lease.
    return JsonWrite::sorted(json).value_or(std::string());
}

std::optional<ReceiverOwnerLease::Owner> ReceiverOwnerLease::decode(std::string_view bytes)
{
    const auto json = StrictJson::parseObject(bytes);
    if (!json) return std::nullopt;
    Owner owner;
    const auto version = StrictJson::exactInteger(StrictJson::member(*json, "version"));
    auto phase = StrictJson::anyString(StrictJson::member(*json, "phase"));
    auto instance = StrictJson::anyString(StrictJson::member(*json, "appInstanceId"));
    auto nonce = StrictJson::anyString(StrictJson::member(*json, "nonce"));
    // The 32-bit limits make the later narrowing cast lossless; zero and negative pids still pass
    // here.
    const auto pid = StrictJson::exactInteger(StrictJson::member(*json, "appPid"), std::numeric_limits<std::int32_t>::min(),
                                              std::numeric_limits<std::int32_t>::max());
    auto endpoint = StrictJson::anyString(StrictJson::member(*json, "endpoint"));
    const auto expires = StrictJson::exactInteger(StrictJson::member(*json, "expiresAt"));
    if (!version || !phase || !instance || !nonce || !pid || !endpoint || !expires) return std::nullopt;
    const auto* account = StrictJson::member(*json, "accountId");
    // A missing key and null both mean no account, but a value of another type, such as a number,
    // rejects the whole lease.
    if (account && !account->is_null()) {
        auto text = StrictJson::anyString(account);
        if (!text) return std::nullopt;
        owner.accountId = std::move(*text);
    }
    owner.version = *version;
    owner.phase = std::move(*phase);
    owner.appInstanceId = std::move(*instance);
    owner.nonce = std::move(*nonce);
    owner.appPid = static_cast<std::int32_t>(*pid);
    owner.endpoint = std::move(*endpoint);
    owner.expiresAt = *expires;
    return owner;
}

bool ReceiverOwnerLease::replaceable(const std::optional<std::string>& existing, std::string_view instance,
                                     std::int32_t selfPid, std::int64_t nowMs, const ProcessExists& exists)
{
    if (!existing) return true;
    const auto json = StrictJson::parse(*existing);
    // Text that does not parse blocks a takeover, since nothing in it shows who owns it.
    if (!json) return false;
    if (!json->is_object()) return true;
    if (StrictJson::anyString(StrictJson::member(*json, "appInstanceId")) == instance) return true;
    // Starts at 1 because `kill` treats zero and negative pids as process groups. Without a usable
    // pid the lease stays, even if it has expired.
    const auto pid = StrictJson::exactInteger(StrictJson::member(*json, "appPid"), 1, std::numeric_limits<std::int32_t>::max());
    if (!pid) return false;
    if (*pid == selfPid || !exists(static_cast<std::int32_t>(*pid))) return true;
    const auto expires = StrictJson::exactInteger(StrictJson::member(*json, "expiresAt"));
    // Reached only while another live process has that pid. The bound is inclusive: an expiry of
    // 50000 is replaceable at 50000, and a missing expiry keeps the lease.
    return expires && *expires <= nowMs;
}

bool ReceiverOwnerLease::processExists(std::int32_t pid)
{
    // Signal 0 delivers nothing and only probes. A process that may not be signalled fails with
    // `EPERM` and so counts as existing.
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

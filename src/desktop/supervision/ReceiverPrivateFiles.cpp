/*
 * Reads the receiver's lock, account and service files and accepts their contents only in the
 * exact form expected. The instance methods fetch bytes through privateData and hand them to
 * static parsers, which touch no file and can be used on bytes from elsewhere. A file that does
 * not exist is kept apart from one that fails its checks, except in the two account lookups that
 * return a plain optional, where both come back empty. The receipt matchers work on bytes the
 * caller has already read.
 */
#include "desktop/supervision/ReceiverPrivateFiles.h"

#include "common/Crypto.h"
#include "common/PrivateFiles.h"
#include "common/StrictJson.h"
#include "platform/ProcessStamp.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace {

using Failure = ReceiverPrivateFiles::Failure;

std::optional<std::string> textMember(const StrictJson::Json& object, std::string_view key)
{
    const auto* value = StrictJson::member(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// Accepts a receipt only with exactly the expected keys, version 1, this pid and a recent time.
// With nowMs 100000, atMs may run from 40000 to 105000: a minute back, and five seconds ahead for
// a clock that moved. The age limit matters because pids are reused, so an old receipt could
// otherwise match a new process.
bool receiptMatches(std::string_view data, std::int32_t pid, std::int64_t nowMs, bool personStop)
{
    const auto json = StrictJson::parseObject(data);
    if (!json) return false;
    if (personStop ? !StrictJson::exactKeys(*json, {"version", "pid", "atMs", "reason"})
                   : !StrictJson::exactKeys(*json, {"version", "pid", "atMs"})) {
        return false;
    }
    if (StrictJson::integral(StrictJson::member(*json, "version")) != 1) return false;
    if (StrictJson::integral(StrictJson::member(*json, "pid")) != pid) return false;
    const auto at = StrictJson::integral(StrictJson::member(*json, "atMs"));
    if (!at || *at < nowMs - 60000 || *at > nowMs + 5000) return false;
    if (!personStop) return true;
    const auto reason = textMember(*json, "reason");
    if (!reason || reason->empty() || reason->size() > 32) return false;
    // The reason is limited to 1 to 32 lowercase letters and underscores, so "lock_lost" passes
    // while "Lock lost" does not.
    for (const char c : *reason) {
        if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
    }
    return true;
}

} // namespace

// A missing root or file is a success with an empty optional; every other error, such as wrong
// permissions or too many bytes, becomes invalid.
std::expected<std::optional<std::string>, Failure> ReceiverPrivateFiles::privateData(std::string_view name) const
{
    auto root = PrivateFiles::openFinalDirectory(stateRoot_, PrivateFiles::Modes::ownerOnly);
    if (!root) {
        if (root.error() == PrivateFiles::Error::missing) return std::optional<std::string>{};
        return std::unexpected(Failure::invalid);
    }
    auto bytes = PrivateFiles::read(root->get(), name, maximumBytes, PrivateFiles::Modes::ownerOnly);
    if (!bytes) {
        if (bytes.error() == PrivateFiles::Error::missing) return std::optional<std::string>{};
        return std::unexpected(Failure::invalid);
    }
    return std::optional<std::string>(std::move(*bytes));
}

std::optional<std::int32_t> ReceiverPrivateFiles::parseLock(std::string_view bytes)
{
    // Digits after an optional plus sign and nothing else: no white space, no newline.
    std::string_view digits = bytes;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // from_chars takes a minus sign itself, so the first character must be a digit here; otherwise
    // "+-5" would get as far as the number.
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
    std::int32_t pid = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    // "+12" gives 12. "12" followed by a newline fails because end stops short, and 2147483648
    // fails as out of range. Zero is refused because kill with pid 0 addresses the caller's
    // process group instead of one process.
    if (error != std::errc{} || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
    return pid;
}

std::expected<std::optional<std::int32_t>, Failure> ReceiverPrivateFiles::liveLockPID() const
{
    // Starts as a success without a pid, which is what a missing or stale lock returns.
    std::expected<std::optional<std::int32_t>, Failure> answer(std::in_place, std::nullopt);
    auto bytes = privateData(lockFile);
    if (!bytes) {
        answer = std::unexpected(bytes.error());
    } else if (*bytes) {
        const auto pid = parseLock(**bytes);
        if (!pid) {
            // A lock that cannot be parsed is reported as invalid, not as absent, so a caller can
            // tell it from having no lock.
            answer = std::unexpected(Failure::invalid);
        } else if ((::kill(*pid, 0) == 0 || errno != ESRCH) && !ProcessStamp::isZombie(*pid)) {
            // Only "no such process" or an ended service its parent has not
            // collected yet makes the lock stale; another user's live process still holds it.
            answer = pid;
        }
    }
    return answer;
}

std::expected<std::string, Failure> ReceiverPrivateFiles::endpointIn(std::string_view bytes)
{
    const auto json = StrictJson::parseObject(bytes);
    if (!json) return std::unexpected(Failure::invalid);
    auto endpoint = textMember(*json, "endpoint");
    if (!endpoint) return std::unexpected(Failure::invalid);
    return std::move(*endpoint);
}

std::expected<std::optional<std::string>, Failure> ReceiverPrivateFiles::accountEndpoint() const
{
    auto bytes = privateData(accountFile);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return std::optional<std::string>{};
    auto endpoint = endpointIn(**bytes);
    if (!endpoint) return std::unexpected(endpoint.error());
    return std::optional<std::string>(std::move(*endpoint));
}

// Two spellings pass: a UUID, or 32 lowercase hex digits without dashes.
bool ReceiverPrivateFiles::validGeneration(std::string_view text)
{
    if (Crypto::isUuid(text)) return true;
    if (text.size() != 32) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::optional<std::string> ReceiverPrivateFiles::generationIn(std::string_view account, std::string_view accountId,
                                                             std::string_view endpoint)
{
    const auto json = StrictJson::parseObject(account);
    if (!json) return std::nullopt;
    // textMember gives an empty optional for a missing or non-string member, and that equals no
    // text, so such an account is refused even when the argument is empty.
    if (textMember(*json, "appAccountId") != accountId || textMember(*json, "endpoint") != endpoint) return std::nullopt;
    auto generation = textMember(*json, "generation");
    if (!generation || !validGeneration(*generation)) return std::nullopt;
    return generation;
}

std::optional<std::string> ReceiverPrivateFiles::bootstrapDeviceIn(std::string_view account)
{
    const auto json = StrictJson::parseObject(account);
    if (!json) return std::nullopt;
    // The device id counts only in an account file marked with bootstrapVersion 1; a file without
    // that member yields nothing.
    if (StrictJson::exactInteger(StrictJson::member(*json, "bootstrapVersion")) != 1) return std::nullopt;
    auto device = textMember(*json, "deviceId");
    if (!device || !Crypto::isUuid(*device)) return std::nullopt;
    return device;
}

std::optional<std::string> ReceiverPrivateFiles::accountGeneration(const std::optional<std::string>& accountId) const
{
    if (!accountId) return std::nullopt;
    const auto bytes = privateData(accountFile);
    if (!bytes || !*bytes) return std::nullopt;
    // Matches against this object's own endpoint, so an account file written for another endpoint
    // gives no generation.
    return generationIn(**bytes, *accountId, endpoint_);
}

std::optional<std::string> ReceiverPrivateFiles::bootstrapDeviceID() const
{
    const auto bytes = privateData(accountFile);
    if (!bytes || !*bytes) return std::nullopt;
    return bootstrapDeviceIn(**bytes);
}

std::expected<std::string, Failure> ReceiverPrivateFiles::serviceEndpoint(const std::string& bundlePath)
{
    // A bundle is installed readable by all: its folders are reached as the
    // system resolves them, the file itself is opened without following a link.
    UniqueFd folder(::open((bundlePath + "/Contents/Resources/receiver").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return std::unexpected(Failure::invalid);
    // O_NONBLOCK keeps the open from hanging should the name be a FIFO; the regular file check
    // comes only afterwards.
    UniqueFd file(::openat(folder.get(), "service.json", O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file) return std::unexpected(Failure::invalid);
    struct stat st {};
    // Checked on the open descriptor, so the file examined is the file read even if the name is
    // replaced meanwhile. 65535 bytes pass, 65536 do not.
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(maximumBytes)) {
        return std::unexpected(Failure::invalid);
    }
    const auto bytes = PrivateFiles::readAll(file.get(), maximumBytes, static_cast<std::size_t>(st.st_size));
    if (!bytes) return std::unexpected(Failure::invalid);
    return endpointIn(*bytes);
}

namespace ReceiverLockLossReceipt {
bool matches(std::string_view data, std::int32_t pid, std::int64_t nowMs) { return receiptMatches(data, pid, nowMs, false); }
} // namespace ReceiverLockLossReceipt

namespace ReceiverPersonStopReceipt {
bool matches(std::string_view data, std::int32_t pid, std::int64_t nowMs) { return receiptMatches(data, pid, nowMs, true); }
} // namespace ReceiverPersonStopReceipt

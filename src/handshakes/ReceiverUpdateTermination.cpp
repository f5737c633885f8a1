/*
 * Carries stop, cancel and exit requests and their receipts as strict JSON files in a private
 * state folder, and decides whether a request may be honoured. Store reads and writes the files,
 * and the decoders admit exact key sets only. verifiedRequest then checks form and deadline with
 * valid, compares the attempt's owner with the one ownerFrom derives from the lease and account
 * files, and last has the trust check examine the owner's process. StopState holds the progress of
 * one attempt in memory: accept must come first, then stopped, and only then can mayExit agree, to
 * that same attempt.
 */
#include "handshakes/ReceiverUpdateTermination.h"

#include "common/RealPath.h"
#include "common/Crypto.h"
#include "common/JsonWrite.h"
#include "common/PrivateFiles.h"
#include "common/ReceiverMcpEndpoints.h"
#include "common/StrictJson.h"
#include "platform/Bundle.h"
#include "platform/CodeTrust.h"
#include "platform/ProcessStamp.h"

#include <unistd.h>

#include <array>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <utility>

namespace ReceiverUpdateTermination {

namespace {

using Json = StrictJson::Json;

// Both directions use this table, rawValue for writing and parseCommand for reading. A command
// left out here would be encoded as an empty text, which parseCommand then refuses.
constexpr std::array<std::pair<Command, std::string_view>, 3> commands{{
    {Command::stop, "stop"},
    {Command::cancel, "cancel"},
    {Command::exit, "exit"},
}};
constexpr std::array<std::pair<Status, std::string_view>, 4> statuses{{
    {Status::readyToExit, "readyToExit"},
    {Status::userStopped, "userStopped"},
    {Status::failed, "failed"},
    {Status::cancelledWithoutStop, "cancelledWithoutStop"},
}};

constexpr std::string_view temporaryPrefix = ".update-";
// The lease's version and phases, as the desktop app writes them.
constexpr std::int64_t leaseVersion = 2;
// An active lease ties the owner to an account, so ownerFrom needs the account file as well; a
// locked lease does without it.
constexpr std::string_view activePhase = "active";
constexpr std::string_view lockedPhase = "locked";

// Any text: the record's rules look at the forms afterwards, and the file's
// size bounds the length.
constexpr StrictJson::TextRule anyText{.maxUtf16 = maxFileBytes, .requireTrimmed = false, .allowEmpty = true};

bool hex(char c, bool upperAllowed)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (upperAllowed && c >= 'A' && c <= 'F');
}

// Hyphenated UUID text, either case.
bool uuidText(std::string_view text)
{
    // 32 hex digits and 4 hyphens make 36 characters.
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The groups are 8-4-4-4-12 digits long, which puts the hyphens at 8, 8+1+4 = 13, 18 and
        // 23. A hyphen at another index fails too, since it is no hex digit.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !hex(text[i], true)) return false;
    }
    return true;
}

// Used with two lengths: 64 for a scope, which is a SHA-256 digest (256 bits, 4 per digit), and 32
// for an account generation written without hyphens.
bool lowercaseHex(std::string_view text, std::size_t length)
{
    if (text.size() != length) return false;
    for (const char c : text) {
        if (!hex(c, false)) return false;
    }
    return true;
}

// The alphabet covers both the standard and the URL-safe form of base64. Only characters and
// length are checked: "=" may stand anywhere, and nothing is decoded.
bool nonceText(std::string_view text)
{
    if (text.size() < 16 || text.size() > 256) return false;
    for (const char c : text) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+'
            || c == '/' || c == '=' || c == '_' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

// Exact text comparison: another spelling of the same endpoint, such as one with an extra trailing
// slash, is refused.
bool knownEndpoint(std::string_view endpoint)
{
    return endpoint == ReceiverMcpEndpoints::productionWeb || endpoint == ReceiverMcpEndpoints::productionConnect
        || endpoint == ReceiverMcpEndpoints::development;
}

// Store::read handles a missing file before it calls this, so on that path "missing" does not end
// up as an input/output failure.
Error fromFile(PrivateFiles::Error error)
{
    switch (error) {
    case PrivateFiles::Error::symbolicLink: return Error::link;
    case PrivateFiles::Error::notRegular: return Error::notRegular;
    case PrivateFiles::Error::wrongOwner: return Error::wrongOwner;
    case PrivateFiles::Error::wrongMode: return Error::wrongMode;
    case PrivateFiles::Error::tooLarge: return Error::tooLarge;
    case PrivateFiles::Error::missing:
    case PrivateFiles::Error::badName:
    case PrivateFiles::Error::io: break;
    }
    return Error::io;
}

// The keys here and in attemptJson must stay the same as the exact sets in recordShape. A key
// added on one side only makes the records written here undecodable.
Json ownerJson(const Owner& owner)
{
    return Json{{"pid", owner.pid},
                {"instance", owner.instance},
                {"nonce", owner.nonce},
                {"endpoint", owner.endpoint},
                {"scope", owner.scope}};
}

Json attemptJson(const Attempt& attempt)
{
    return Json{{"id", attempt.id},
                {"owner", ownerJson(attempt.owner)},
                {"receiverPID", attempt.receiverPID},
                {"deadlineMs", attempt.deadlineMs}};
}

// A failed encoding becomes an empty text, which Store::write refuses with Error::decode before it
// touches the file.
std::string compact(const Json& value)
{
    // Only texts that are not UTF-8 fail, and those never pass a reader either.
    return JsonWrite::sorted(value).value_or(std::string());
}

// The top level with its exact keys and version 1, and the attempt's and
// owner's exact key sets, before anything is decoded.
std::expected<const Json*, Error> recordShape(const Json& top, std::string_view third)
{
    // Exactly three members, with these three present, leave no room for an unknown key. The third
    // is "command" for a request and "status" for a receipt, so neither record can be read as the
    // other.
    if (!top.is_object() || top.size() != 3 || !StrictJson::member(top, "version")
        || !StrictJson::member(top, "attempt") || !StrictJson::member(top, third)) {
        return std::unexpected(Error::keys);
    }
    // An absent or non-integer version compares unequal to 1 and fails here as well.
    if (StrictJson::exactInteger(StrictJson::member(top, "version")) != 1) return std::unexpected(Error::keys);
    const Json* attempt = StrictJson::object(StrictJson::member(top, "attempt"));
    if (!attempt || !StrictJson::exactKeys(*attempt, {"id", "owner", "receiverPID", "deadlineMs"})) {
        return std::unexpected(Error::keys);
    }
    const Json* owner = StrictJson::object(StrictJson::member(*attempt, "owner"));
    if (!owner || !StrictJson::exactKeys(*owner, {"pid", "instance", "nonce", "endpoint", "scope"})) {
        return std::unexpected(Error::keys);
    }
    // Points into the caller's parsed document, which must outlive its use.
    return attempt;
}

// Expects the shape recordShape has already established, and checks types and integer ranges only.
// A pid of -5 or an empty nonce passes here and is refused later by valid.
std::expected<Attempt, Error> decodeAttempt(const Json& json)
{
    const Json* owner = StrictJson::member(json, "owner");
    // The 32-bit bounds make the narrowing casts below lossless.
    const auto pid = StrictJson::exactInteger(StrictJson::member(owner, "pid"), INT32_MIN, INT32_MAX);
    auto instance = StrictJson::text(StrictJson::member(owner, "instance"), anyText);
    auto nonce = StrictJson::text(StrictJson::member(owner, "nonce"), anyText);
    auto endpoint = StrictJson::text(StrictJson::member(owner, "endpoint"), anyText);
    auto scopeText = StrictJson::text(StrictJson::member(owner, "scope"), anyText);
    auto id = StrictJson::text(StrictJson::member(json, "id"), anyText);
    const auto receiver = StrictJson::exactInteger(StrictJson::member(json, "receiverPID"), INT32_MIN, INT32_MAX);
    const auto deadline = StrictJson::exactInteger(StrictJson::member(json, "deadlineMs"));
    // One unusable field discards the whole attempt; no partly filled record leaves this function.
    if (!pid || !instance || !nonce || !endpoint || !scopeText || !id || !receiver || !deadline) {
        return std::unexpected(Error::decode);
    }
    return Attempt{
        .id = std::move(*id),
        .owner = Owner{.pid = static_cast<std::int32_t>(*pid),
                       .instance = std::move(*instance),
                       .nonce = std::move(*nonce),
                       .endpoint = std::move(*endpoint),
                       .scope = std::move(*scopeText)},
        .receiverPID = static_cast<std::int32_t>(*receiver),
        .deadlineMs = *deadline,
    };
}

// Shared by requests and receipts, with the error telling how far the bytes got: json for a syntax
// failure, keys for a wrong shape or version, decode for a wrong value.
template <typename Record, typename Raw>
std::expected<Record, Error> decodeRecord(std::string_view bytes, std::string_view third, Raw parseRaw)
{
    const auto top = StrictJson::parse(bytes);
    if (!top) return std::unexpected(Error::json);
    const auto attempt = recordShape(*top, third);
    if (!attempt) return std::unexpected(attempt.error());
    auto decoded = decodeAttempt(**attempt);
    if (!decoded) return std::unexpected(decoded.error());
    const auto raw = StrictJson::text(StrictJson::member(*top, third), anyText);
    // A third member that is no text and a text that parseRaw does not know both end as an empty
    // value, and so as Error::decode.
    const auto value = raw ? parseRaw(*raw) : std::nullopt;
    if (!value) return std::unexpected(Error::decode);
    Record record;
    record.attempt = std::move(*decoded);
    // The choice has to be made at compile time, because the branch for the other record type
    // names a member this one need not have. The version is not copied, since recordShape lets
    // only 1 through.
    if constexpr (std::is_same_v<Record, Request>) {
        record.command = *value;
    } else {
        record.status = *value;
    }
    return record;
}

} // namespace

// Returns string literals, so the pointer stays valid for the life of the process and must not be
// freed.
const char* describe(Error error)
{
    switch (error) {
    case Error::folder: return "the state folder is not the user's private folder";
    case Error::link: return "symbolic link";
    case Error::notRegular: return "not a regular file";
    case Error::wrongOwner: return "owned by another user";
    case Error::wrongMode: return "mode is not 0600";
    case Error::tooLarge: return "too large";
    case Error::io: return "input/output failure";
    case Error::json: return "not JSON";
    case Error::keys: return "unexpected keys or version";
    case Error::decode: return "a value of the wrong type or range";
    case Error::owner: return "no current owner";
    case Error::request: return "not a valid request for this receiver";
    case Error::trust: return "not the expected signed executable";
    case Error::proof: return "process identity or signature not established";
    }
    return "unknown";
}

std::string_view rawValue(Command command)
{
    for (const auto& [value, raw] : commands) {
        if (value == command) return raw;
    }
    return {};
}

std::string_view rawValue(Status status)
{
    for (const auto& [value, raw] : statuses) {
        if (value == status) return raw;
    }
    return {};
}

// The comparison is exact, so "Stop" or "stop " is no command.
std::optional<Command> parseCommand(std::string_view raw)
{
    for (const auto& [value, text] : commands) {
        if (text == raw) return value;
    }
    return std::nullopt;
}

std::optional<Status> parseStatus(std::string_view raw)
{
    for (const auto& [value, text] : statuses) {
        if (text == raw) return value;
    }
    return std::nullopt;
}

// Wall-clock time since 1970, because deadlines and lease expiries are exchanged between processes
// through files. Setting the system clock therefore moves how near a deadline is.
std::int64_t nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Checks the attempt on its own, without files or processes; whether the owner is current and
// trusted is settled in verifiedRequest. The result depends on the time, so an attempt accepted
// once must be checked again before it is acted on.
bool valid(const Attempt& attempt, std::int64_t now)
{
    if (attempt.owner.pid <= 0 || attempt.receiverPID <= 0) return false;
    if (!uuidText(attempt.id) || !uuidText(attempt.owner.instance)) return false;
    if (!nonceText(attempt.owner.nonce)) return false;
    if (!lowercaseHex(attempt.owner.scope, 64)) return false;
    if (!knownEndpoint(attempt.owner.endpoint)) return false;
    // The deadline itself is already too late: with a deadline of 1000, 999 passes and 1000 does
    // not.
    if (now >= attempt.deadlineMs) return false;
    // Any 64-bit deadline a file holds may arrive here; the distance must not overflow.
    std::int64_t ahead = 0;
    // A deadline too far ahead is refused, so a file cannot keep an attempt open indefinitely.
    // With now at -1 and the largest 64-bit deadline the difference would need one more than the
    // type holds; the overflow is reported and the attempt refused.
    return !__builtin_sub_overflow(attempt.deadlineMs, now, &ahead) && ahead <= maxDeadlineAheadMs;
}

// One reason is enough. No current owner counts as abandoned, and so does a live owner that
// differs from the attempt's, for instance after its instance or scope has changed.
bool abandoned(const Attempt& attempt, bool ownerAlive, const std::optional<Owner>& currentOwner, std::int64_t now)
{
    return !ownerAlive || !currentOwner || *currentOwner != attempt.owner || now >= attempt.deadlineMs;
}

// Hashes the parts as a JSON array, which keeps their boundaries: "a","bc" and "ab","c" give
// different digests although the joined letters are equal. Scopes are compared as text, so each
// side must produce the same bytes, including the escaped slash: a/b is hashed as a\/b.
std::string scope(const std::vector<std::string>& parts)
{
    // Parts that cannot be encoded give an empty scope. It matches no attempt that passed valid,
    // which requires 64 hex digits.
    const auto text = JsonWrite::compact(nlohmann::ordered_json(parts));
    if (!text) return {};
    // A "/" never occurs inside another escape, so the plain replacement is exact.
    std::string escaped;
    escaped.reserve(text->size() + 16);
    for (const char c : *text) {
        if (c == '/') escaped.push_back('\\');
        escaped.push_back(c);
    }
    return Crypto::sha256Hex(escaped);
}

std::string encode(const Request& request)
{
    return compact(Json{{"version", request.version},
                        {"attempt", attemptJson(request.attempt)},
                        {"command", rawValue(request.command)}});
}

std::string encode(const Receipt& receipt)
{
    return compact(Json{{"version", receipt.version},
                        {"attempt", attemptJson(receipt.attempt)},
                        {"status", rawValue(receipt.status)}});
}

std::expected<Request, Error> decodeRequest(std::string_view bytes)
{
    return decodeRecord<Request>(bytes, "command", parseCommand);
}

std::expected<Receipt, Error> decodeReceipt(std::string_view bytes)
{
    return decodeRecord<Receipt>(bytes, "status", parseStatus);
}

// Proves that the process runs the expected executable, signed under the given identifier and by
// the same team as our own. Error::proof means that a fact could not be established, Error::trust
// that it was established and does not match.
std::expected<void, Error> trusted(std::int32_t pid, const std::string& expected, std::string_view identifier,
                                   const std::string& ownExecutable)
{
    // Both sides of the later path comparison are resolved, so a symbolic link on the way to the
    // executable causes no false mismatch.
    const auto expectedPath = realPath(expected);
    const auto ownPath = realPath(ownExecutable);
    if (!expectedPath || !ownPath) return std::unexpected(Error::proof);
    // Taken before anything else is learned about the pid, so that the isLive check at the end
    // covers every look in between.
    const auto stamp = ProcessStamp::read(pid);
    if (!stamp) return std::unexpected(Error::proof);
    const auto running = CodeTrust::executable(pid);
    if (!running) return std::unexpected(Error::proof);
    if (realPath(*running) != expectedPath) return std::unexpected(Error::trust);
    const auto expectedCode = CodeTrust::staticCode(*expectedPath);
    const auto ownCode = CodeTrust::staticCode(*ownPath);
    if (!expectedCode || !ownCode) return std::unexpected(Error::proof);
    // The empty team must be ruled out first: two files without a team would otherwise count as
    // signed by the same one.
    if (expectedCode->signing.identifier != identifier || ownCode->signing.team.empty()
        || expectedCode->signing.team != ownCode->signing.team) {
        return std::unexpected(Error::trust);
    }
    const auto runningCode = CodeTrust::runningCode(pid);
    if (!runningCode) return std::unexpected(Error::proof);
    // Equal paths do not show that the process runs the file now on disk, which may have been
    // replaced since the start. The hashes tie the running code to the file whose signature was
    // checked above.
    if (CodeTrust::codeHash(*runningCode) != CodeTrust::codeHash(*expectedCode)) {
        return std::unexpected(Error::trust);
    }
    // The same process from the first look to the last: a pid reused in
    // between fails here.
    if (!ProcessStamp::isLive(*stamp)) return std::unexpected(Error::proof);
    return {};
}

// Takes on a new attempt if none is held or if the held one finished without becoming ready. After
// stopped(false) an attempt with a new id is accepted; after stopped(true) it is refused, because
// the first may still be told to exit.
bool StopState::accept(const Attempt& candidate, std::int64_t now)
{
    if (explicitlyStopped || !valid(candidate, now)) return false;
    // The same id is refused even after a failure, so a request file read again does not start the
    // same stop twice.
    if (attempt && (attempt->id == candidate.id || !finished || ready)) return false;
    attempt = candidate;
    // Both results belong to the previous attempt and must not carry over to this one.
    ready = false;
    finished = false;
    return true;
}

// The flag is set even when no attempt is held, and from then on accept, mayExit and readyAttempt
// refuse. The receipt is only returned; storing it is up to the caller.
std::optional<Receipt> StopState::userStop()
{
    explicitlyStopped = true;
    if (!attempt) return std::nullopt;
    return Receipt{.version = 1, .attempt = *attempt, .status = Status::userStopped};
}

// Ends the held attempt; without one, nothing changes. A stop by the user outranks the
// acknowledgement: stopped(true) after userStop reports userStopped and leaves ready false.
std::optional<Receipt> StopState::stopped(bool acknowledged)
{
    if (!attempt) return std::nullopt;
    finished = true;
    ready = acknowledged && !explicitlyStopped;
    Status status = Status::failed;
    if (explicitlyStopped) {
        status = Status::userStopped;
    } else if (acknowledged) {
        status = Status::readyToExit;
    }
    return Receipt{.version = 1, .attempt = *attempt, .status = status};
}

// Compares the whole attempt, not just its id, and checks the deadline again with the present
// time. An attempt that became ready but has since expired no longer permits an exit.
bool StopState::mayExit(const Attempt& candidate, std::int64_t now) const
{
    return ready && !explicitlyStopped && attempt && *attempt == candidate && valid(candidate, now);
}

// Does not look at the deadline, unlike mayExit, so the returned attempt may have expired.
std::optional<Attempt> StopState::readyAttempt() const
{
    if (ready && !explicitlyStopped) return attempt;
    return std::nullopt;
}

// A missing file is a normal result, a success holding no text, while a folder that cannot be
// opened is an error. The file is looked up either in the root folder or in the directory inside
// it.
std::expected<std::optional<std::string>, Error> Store::read(bool inDirectory, std::string_view name) const
{
    auto root = PrivateFiles::openFinalDirectory(root_, PrivateFiles::Modes::exact);
    if (!root) return std::unexpected(Error::folder);
    UniqueFd from = std::move(*root);
    if (inDirectory) {
        auto directory = PrivateFiles::openDirectory(from.get(), directoryName, false, PrivateFiles::Modes::exact);
        if (!directory) return std::unexpected(Error::folder);
        // The inner directory is opened relative to the root's descriptor, so that one may be
        // given up only now.
        from = std::move(*directory);
    }
    auto bytes = PrivateFiles::read(from.get(), name, maxFileBytes, PrivateFiles::Modes::exact);
    if (!bytes) {
        if (bytes.error() == PrivateFiles::Error::missing) return std::optional<std::string>();
        return std::unexpected(fromFile(bytes.error()));
    }
    return std::optional<std::string>(std::move(*bytes));
}

std::expected<void, Error> Store::write(std::string_view name, const std::string& bytes) const
{
    auto root = PrivateFiles::openFinalDirectory(root_, PrivateFiles::Modes::exact);
    if (!root) return std::unexpected(Error::folder);
    auto directory = PrivateFiles::openDirectory(root->get(), directoryName, false, PrivateFiles::Modes::exact);
    if (!directory) return std::unexpected(Error::folder);
    // Empty bytes mean that the encoding failed; stopping here leaves the record already on disk
    // in place.
    if (bytes.empty()) return std::unexpected(Error::decode);
    auto written = PrivateFiles::replaceExact(directory->get(), name, bytes, maxFileBytes, temporaryPrefix);
    if (!written) return std::unexpected(fromFile(written.error()));
    return {};
}

// Has three outcomes to keep apart: an error, a success without a request when there is no file,
// and a decoded request. Its deadline and owner are still unchecked, which is the work of
// verifiedRequest.
std::expected<std::optional<Request>, Error> Store::request() const
{
    const auto bytes = read(true, requestName);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return std::optional<Request>();
    auto record = decodeRequest(**bytes);
    if (!record) return std::unexpected(record.error());
    return std::optional<Request>(std::move(*record));
}

std::expected<std::optional<Receipt>, Error> Store::receipt() const
{
    const auto bytes = read(true, receiptName);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return std::optional<Receipt>();
    auto record = decodeReceipt(**bytes);
    if (!record) return std::unexpected(record.error());
    return std::optional<Receipt>(std::move(*record));
}

std::expected<void, Error> Store::write(const Request& request) const
{
    // The decoders accept version 1 only, so any other version would leave a file that no reader
    // here takes.
    if (request.version != 1) return std::unexpected(Error::keys);
    return write(requestName, encode(request));
}

std::expected<void, Error> Store::write(const Receipt& receipt) const
{
    if (receipt.version != 1) return std::unexpected(Error::keys);
    return write(receiptName, encode(receipt));
}

// Compares decoded records rather than bytes, so a difference in layout alone causes no new write.
// A file that cannot be read, for example because of a wrong mode, is reported and not replaced.
std::expected<void, Error> Store::writeIfChanged(const Receipt& receipt) const
{
    const auto bytes = read(true, receiptName);
    if (!bytes) return std::unexpected(bytes.error());
    // A receipt on disk that does not decode is replaced like any other.
    if (*bytes && decodeReceipt(**bytes) == receipt) return {};
    return write(receipt);
}

// Derives the current owner from the lease and, in the active phase, from the account file. The
// scope digests phase and endpoint, then also account id and generation when active. A change in
// one of these yields a different owner, and attempts made under the old one no longer match.
std::expected<Owner, Error> ownerFrom(std::string_view leaseBytes, const AccountReader& readAccount,
                                      std::string_view endpoint, bool requireFresh, std::int64_t now)
{
    const auto lease = StrictJson::parse(leaseBytes);
    if (!lease) return std::unexpected(Error::json);
    if (!lease->is_object() || lease->empty()) return std::unexpected(Error::owner);
    const auto version = StrictJson::exactInteger(StrictJson::member(*lease, "version"));
    const auto leaseEndpoint = StrictJson::text(StrictJson::member(*lease, "endpoint"), anyText);
    const auto pid = StrictJson::exactInteger(StrictJson::member(*lease, "appPid"), INT32_MIN, INT32_MAX);
    auto instance = StrictJson::text(StrictJson::member(*lease, "appInstanceId"), anyText);
    auto nonce = StrictJson::text(StrictJson::member(*lease, "nonce"), anyText);
    const auto phase = StrictJson::text(StrictJson::member(*lease, "phase"), anyText);
    // The optionals are compared directly, so an absent version or endpoint counts as a mismatch.
    if (version != leaseVersion || leaseEndpoint != endpoint || !pid || !instance || !nonce || !phase
        || (*phase != activePhase && *phase != lockedPhase)) {
        return std::unexpected(Error::owner);
    }
    if (requireFresh) {
        // A lease without a usable expiry gets 0 and so counts as expired at any time from 1970
        // on.
        const auto expiresAt = StrictJson::exactInteger(StrictJson::member(*lease, "expiresAt")).value_or(0);
        if (now >= expiresAt) return std::unexpected(Error::owner);
    }
    // The order of the parts enters the digest and must not change: phase, endpoint, account id,
    // generation.
    std::vector<std::string> parts{*phase, std::string(endpoint)};
    if (*phase == activePhase) {
        // No reader is a missing file.
        const std::expected<std::optional<std::string>, Error> accountBytes =
            readAccount ? readAccount() : std::optional<std::string>();
        if (!accountBytes) return std::unexpected(accountBytes.error());
        if (!*accountBytes) return std::unexpected(Error::owner);
        const auto account = StrictJson::parse(**accountBytes);
        if (!account) return std::unexpected(Error::json);
        if (!account->is_object()) return std::unexpected(Error::owner);
        auto accountId = StrictJson::text(StrictJson::member(*account, "appAccountId"), anyText);
        const auto leaseAccount = StrictJson::text(StrictJson::member(*lease, "accountId"), anyText);
        const auto accountEndpoint = StrictJson::text(StrictJson::member(*account, "endpoint"), anyText);
        const auto retired = StrictJson::boolean(StrictJson::member(*account, "retired"));
        auto generation = StrictJson::text(StrictJson::member(*account, "generation"), anyText);
        // The account id is tested for presence first, because two absent ids would compare equal.
        // Only a "retired" flag read as true refuses the account. The generation may be a
        // hyphenated UUID or 32 lowercase hex digits.
        if (!accountId || leaseAccount != accountId || accountEndpoint != endpoint || retired == true || !generation
            || !(uuidText(*generation) || lowercaseHex(*generation, 32))) {
            return std::unexpected(Error::owner);
        }
        parts.push_back(std::move(*accountId));
        parts.push_back(std::move(*generation));
    }
    return Owner{.pid = static_cast<std::int32_t>(*pid),
                 .instance = std::move(*instance),
                 .nonce = std::move(*nonce),
                 .endpoint = std::string(endpoint),
                 .scope = scope(parts)};
}

// The account reader runs only for an active lease, so a missing or unreadable account file does
// not matter while the lease is locked.
std::expected<Owner, Error> Store::owner(std::string_view endpoint, bool requireFresh, std::int64_t now) const
{
    const auto leaseBytes = read(true, leaseName);
    if (!leaseBytes) return std::unexpected(leaseBytes.error());
    if (!*leaseBytes) return std::unexpected(Error::owner);
    return ownerFrom(**leaseBytes, [this] { return read(false, accountName); }, endpoint, requireFresh, now);
}

// Returns the stored request only after all checks have passed. They run from the record itself
// over the lease and account files to the process, so a malformed or expired request is refused
// before any process is examined.
std::expected<std::optional<Request>, Error> verifiedRequest(const Store& store, const Receiver& receiver,
                                                             std::int64_t now, const TrustCheck& trust)
{
    auto request = store.request();
    // Passes on both a read error and the success without a request; from here on there is one to
    // check.
    if (!request || !*request) return request;
    const Attempt& attempt = (*request)->attempt;
    // Binds the request to this very receiver: one addressed to an earlier pid or another endpoint
    // is refused.
    if ((*request)->version != 1 || !valid(attempt, now) || attempt.receiverPID != receiver.pid
        || attempt.owner.endpoint != receiver.endpoint) {
        return std::unexpected(Error::request);
    }
    // Freshness is not required, so an expired lease does not refuse the request by itself; the
    // attempt's own deadline, checked above, limits its time.
    const auto owner = store.owner(receiver.endpoint, false, now);
    if (!owner) return std::unexpected(owner.error());
    // A request left behind by an earlier owner stops here, even if its deadline has not passed
    // yet.
    if (*owner != attempt.owner) return std::unexpected(Error::owner);
    // The receiver bundle sits in "Contents/Helpers" of the outer app.
    std::string outerPath = receiver.bundlePath;
    // Three steps up lead from the receiver bundle to the outer app:
    // /Apps/Outer.app/Contents/Helpers/Inner.app becomes .../Helpers, then .../Contents, then
    // /Apps/Outer.app. Trailing slashes go first, since each would otherwise use up a step.
    for (int i = 0; i < 3; ++i) {
        while (outerPath.size() > 1 && outerPath.back() == '/') outerPath.pop_back();
        const auto slash = outerPath.rfind('/');
        // A path that reaches the root too early is refused: /a/b becomes /a, and the next step
        // finds only the slash at index 0.
        if (slash == std::string::npos || slash == 0) return std::unexpected(Error::trust);
        outerPath.resize(slash);
    }
    const auto outer = Bundle::open(outerPath);
    const auto outerExecutable = outer ? outer->executablePath() : std::nullopt;
    const auto outerIdentifier = outer ? outer->identifier() : std::nullopt;
    if (!outerExecutable || !outerIdentifier || ::access(receiver.executablePath.c_str(), F_OK) != 0) {
        return std::unexpected(Error::trust);
    }
    // The owner's pid must belong to the outer app's main executable. The receiver's own
    // executable goes along as the reference for the signing team.
    if (auto checked = trust(attempt.owner.pid, *outerExecutable, *outerIdentifier, receiver.executablePath);
        !checked) {
        return std::unexpected(checked.error());
    }
    return request;
}

} // namespace ReceiverUpdateTermination

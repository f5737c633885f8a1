#pragma once

// The stop-for-update handshake between the desktop app and the receiver app:
// the owner of the receiver state root, one stop attempt, the two files that
// carry it ("update-stop-request.json" from the desktop app,
// "update-stop-receipt.json" from the receiver app, both in "integrated-auth"),
// the receiver's memory of the attempt it holds, and the trust check of the
// process on the other side. Both apps build this same code.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ReceiverUpdateTermination {

struct Owner {
    std::int32_t pid = 0;
    std::string instance;
    std::string nonce;
    std::string endpoint;
    std::string scope;

    bool operator==(const Owner&) const = default;
};

struct Attempt {
    std::string id;
    Owner owner;
    std::int32_t receiverPID = 0;
    std::int64_t deadlineMs = 0;

    bool operator==(const Attempt&) const = default;
};

enum class Command : std::uint8_t { stop, cancel, exit };
enum class Status : std::uint8_t { readyToExit, userStopped, failed, cancelledWithoutStop };

std::string_view rawValue(Command command);
std::string_view rawValue(Status status);
std::optional<Command> parseCommand(std::string_view raw);
std::optional<Status> parseStatus(std::string_view raw);

struct Request {
    std::int64_t version = 1;
    Attempt attempt;
    Command command = Command::stop;

    bool operator==(const Request&) const = default;
};

struct Receipt {
    std::int64_t version = 1;
    Attempt attempt;
    Status status = Status::failed;

    bool operator==(const Receipt&) const = default;
};

// Why a file, an owner or a process was refused. Every case is a refusal; the
// callers treat them alike, the reason is for tests and diagnostics.
enum class Error : std::uint8_t {
    folder,       // the state root or "integrated-auth" is missing, a link, not the user's or not exactly 0700
    link,         // the file is a symbolic link
    notRegular,   // the file is a FIFO, a folder or another special file
    wrongOwner,   // the file belongs to another user
    wrongMode,    // the file's mode is not exactly 0600
    tooLarge,     // the file or the record is over 16384 bytes
    io,           // reading or writing failed
    json,         // the bytes are not JSON
    keys,         // a key set or the version is not the record's
    decode,       // a value has the wrong type or range
    owner,        // the owner lease or the account file does not name a current owner
    request,      // the request is not a valid one addressed to this receiver
    trust,        // the process does not run the expected, validly signed executable of our team
    proof,        // the process identity or a signature could not be established
};

const char* describe(Error error);

// The largest request or receipt file, in bytes.
inline constexpr std::size_t maxFileBytes = 16384;
// How far ahead an attempt's deadline may lie.
inline constexpr std::int64_t maxDeadlineAheadMs = 120000;

// Wall-clock milliseconds since 1970, truncated; both sides use it for every deadline.
std::int64_t nowMs();

// The attempt's pids, identifiers, nonce, scope and endpoint have their forms,
// and its deadline lies after `now` and at most two minutes ahead.
bool valid(const Attempt& attempt, std::int64_t now);
// The owner is gone, no longer the current owner, or the deadline has passed.
bool abandoned(const Attempt& attempt, bool ownerAlive, const std::optional<Owner>& currentOwner, std::int64_t now);

// The scope of an owner: SHA-256, in lowercase hexadecimal, of the compact
// JSON array of `parts` with every "/" written as "\/". Both apps must produce
// the same bytes, so this is the one routine that does.
std::string scope(const std::vector<std::string>& parts);

// The record files, as written (compact, sorted keys) and as read (exact key
// sets at every level, exact types; the validity rules are the caller's).
std::string encode(const Request& request);
std::string encode(const Receipt& receipt);
std::expected<Request, Error> decodeRequest(std::string_view bytes);
std::expected<Receipt, Error> decodeReceipt(std::string_view bytes);

// Succeeds only when the live process `pid` runs the executable at `expected`
// (links resolved), validly signed with the signing identifier `identifier` by
// the team that signed `ownExecutable`, and is still the same process
// afterwards, so that a pid reused meanwhile is refused.
// The owner that the desktop app's lease names for `endpoint`, from the
// lease's bytes and, only while the lease is active, the receiver's account
// file, which `account` reads (absent when the file does not exist). With
// `requireFresh` the lease must not have expired at `now`.
using AccountReader = std::function<std::expected<std::optional<std::string>, Error>()>;
std::expected<Owner, Error> ownerFrom(std::string_view lease, const AccountReader& account, std::string_view endpoint,
                                      bool requireFresh, std::int64_t now);

std::expected<void, Error> trusted(std::int32_t pid, const std::string& expected, std::string_view identifier,
                                   const std::string& ownExecutable);

// The receiver's memory of one attempt.
struct StopState {
    std::optional<Attempt> attempt{};
    // The person stopped the receiver; never cleared.
    bool explicitlyStopped = false;
    // The service stop for the held attempt completed with acknowledgement and no person stop.
    bool ready = false;
    // The service stop for the held attempt completed, acknowledged or not.
    bool finished = false;

    bool operator==(const StopState&) const = default;

    // Holds `attempt` when it is valid and may replace the held one (only
    // one that finished without becoming ready, and never the same id).
    bool accept(const Attempt& candidate, std::int64_t now);
    // The person stops the receiver: the receipt to write for a held attempt.
    std::optional<Receipt> userStop();
    // The service stop finished: the receipt to write for a held attempt.
    std::optional<Receipt> stopped(bool acknowledged);
    // "exit" for `candidate` may end the app.
    bool mayExit(const Attempt& candidate, std::int64_t now) const;
    std::optional<Attempt> readyAttempt() const;
};

// The two update-stop files and the owner of a receiver state root. Every
// read and write goes through the exact private-file rules: the root and
// "integrated-auth" are the user's folders of mode 0700, the files regular
// files of the user of mode 0600, never links, at most 16384 bytes. The store
// never creates a folder.
class Store final {
public:
    static constexpr std::string_view directoryName = "integrated-auth";
    static constexpr std::string_view requestName = "update-stop-request.json";
    static constexpr std::string_view receiptName = "update-stop-receipt.json";
    static constexpr std::string_view leaseName = "app.json";
    static constexpr std::string_view accountName = "account.json";

    explicit Store(std::string root) : root_(std::move(root)) {}

    const std::string& root() const { return root_; }
    std::string directory() const { return root_ + "/" + std::string(directoryName); }

    // Absent when the file does not exist.
    std::expected<std::optional<Request>, Error> request() const;
    std::expected<std::optional<Receipt>, Error> receipt() const;
    // Atomic replacement; a record of another version is refused.
    std::expected<void, Error> write(const Request& request) const;
    std::expected<void, Error> write(const Receipt& receipt) const;
    // The same, but only when the receipt on disk differs: a poll that keeps
    // answering the same request does not rewrite its file five times a
    // second. An unreadable receipt on disk blocks the write as it would any
    // write.
    std::expected<void, Error> writeIfChanged(const Receipt& receipt) const;

    // The current owner of the state root for `endpoint`, from the desktop
    // app's lease and, while the lease is active, the receiver's account file.
    // With `requireFresh` the lease must not have expired at `now`.
    std::expected<Owner, Error> owner(std::string_view endpoint, bool requireFresh, std::int64_t now) const;

private:
    std::expected<std::optional<std::string>, Error> read(bool inDirectory, std::string_view name) const;
    std::expected<void, Error> write(std::string_view name, const std::string& bytes) const;

    std::string root_;
};

// What the receiver app knows of itself to check a request.
struct Receiver {
    std::int32_t pid = 0;
    // The MCP endpoint of the build's environment.
    std::string endpoint;
    // Its own bundle, inside "Contents/Helpers" of the outer desktop app.
    std::string bundlePath;
    std::string executablePath;
};

using TrustCheck = std::function<std::expected<void, Error>(std::int32_t pid, const std::string& expected,
                                                            std::string_view identifier,
                                                            const std::string& ownExecutable)>;

// The current request, when there is one and it is addressed to this
// receiver by the live, trusted owner of the state root: version 1, a valid
// attempt at `now` for this pid and endpoint, an owner equal in every field to
// the one the lease names now (expiry not looked at), running the outer
// desktop app's executable. Absent when there is no request file.
std::expected<std::optional<Request>, Error> verifiedRequest(const Store& store, const Receiver& receiver,
                                                             std::int64_t now, const TrustCheck& trust = trusted);

} // namespace ReceiverUpdateTermination

#pragma once

// Proof that a process is the official Claude Code engine of the current
// user: its install location, its information values, its signature on disk
// and in the running process, and an identity unchanged across the check.
//
// On Linux the vendor's own signature cannot be verified; only engines signed
// in this system's signature format by a compiled-in anchor that may sign for
// the vendor's team pass, which in practice means the test vendor anchor of
// test builds. A real Claude Code engine fails closed with `proof`.

#include "platform/FileIdentity.h"
#include "platform/ProcessStamp.h"
#include "platform/CodeSignature.h"
#include "relay/wire/ClaudeEngineLocation.h"
#include "relay/wire/ClaudeNativeFailure.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

// The verified engine process, its version and its code hash.
struct ClaudeVerifiedHost {
    ProcessStamp process; // as stamped when the verification began
    std::string version;        // from the install path
    CodeHash codeHash{};

    // SHA-256 (64 lowercase digits) of "claude:<uid>:<pid>:<seconds>:<microseconds>:"
    // followed by the raw code hash: the same for every verification of one
    // running engine, another after a restart or for another build.
    std::string instance() const;

    bool operator==(const ClaudeVerifiedHost&) const = default;
};

// Code hashes of engine files already validated, keyed by path and file
// identity, so that an unchanged file is not validated again. A hash stands
// for a file only where the signature layer's records would (CodeSignatureRecords.h):
// an identity does not follow a change through a writer's shared mapping, so
// a file anyone but the person and root can write, or one someone held open
// for writing while it was read, is validated every time.
class ClaudeEngineCache final {
public:
    struct Key {
        std::string path;
        FileIdentity file;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept;
    };

    static constexpr std::size_t limit = 32;
    static ClaudeEngineCache& shared();

    // Nothing for a file others than the person and root can write.
    std::optional<CodeHash> reference(const std::string& path, const FileIdentity& file) const;
    // Only a hash of a check that may stand for the file (ClaudeEngineFileCode::kept),
    // and never one of a file others than the person and root can write.
    // Empties the whole map first when it holds `limit` entries or more.
    void store(const std::string& path, const FileIdentity& file, const CodeHash& hash);
    std::size_t size() const;

private:
    mutable std::mutex lock_;
    std::unordered_map<Key, CodeHash, KeyHash> references_;
};

// What the check of an engine file found: its code hash, the file it read,
// and whether that check may stand for the file while its identity holds
// (CodeSignature::StaticCode::kept).
struct ClaudeEngineFileCode {
    CodeHash hash{};
    FileIdentity file;
    bool kept = false;
};

// The system look-ups of the engine check, replaceable one by one.
struct ClaudeEngineProbe {
    template <typename T>
    using Result = std::expected<T, ClaudeNativeFailure>;

    std::function<Result<std::string>()> home;
    std::function<std::uint32_t()> user;
    std::function<Result<ProcessStamp>(std::int32_t)> stamp;
    std::function<Result<std::string>(std::int32_t)> executable;
    std::function<std::string(const std::string&)> resolve;
    std::function<Result<FileIdentity>(const std::string&)> file;
    std::function<Result<void>(const std::string&, const ClaudeEngineLocation&)> bundle;
    std::function<Result<ClaudeEngineFileCode>(const std::string&)> fileSignature;
    // The code the process of exactly this stamp runs.
    std::function<Result<CodeHash>(const ProcessStamp&)> runningSignature;
    ClaudeEngineCache* cache = nullptr; // not owned; none: the file is validated every time

    // The real system with the shared cache, built once per process.
    static const ClaudeEngineProbe& system();
};

namespace ClaudeEngineTrust {

// "anchor apple generic and certificate leaf[subject.OU] = "Q6L2SF6YDW" and identifier "com.anthropic.claude-code""
extern const std::string_view engineRequirement;

std::expected<ClaudeEngineFileCode, ClaudeNativeFailure> fileEngineHash(const std::string& path);
// The code hash of the engine a live process runs. When the process runs an
// unchanged file whose hash `cache` already holds, on fixed storage, that
// hash is reused: the cache holds only checks that may stand for their file. With `expected`, the process must be exactly
// that one: its stamp, read once after the check through the same pinned
// /proc directory, must equal it.
std::expected<CodeHash, ClaudeNativeFailure> runningEngineHash(std::int32_t pid, const ClaudeEngineCache* cache = nullptr,
                                                               const ProcessStamp* expected = nullptr);
// The desktop app's engine bundle: identifier and short version.
std::expected<void, ClaudeNativeFailure> desktopBundle(const std::string& path, const std::string& version);
// The command-line engine's embedded information: identifier and executable name.
std::expected<void, ClaudeNativeFailure> cliInfo(const std::string& path);

// unsupported when the process is no engine this system serves; proof when
// its identity does not hold.
std::expected<ClaudeVerifiedHost, ClaudeNativeFailure> engine(std::int32_t pid,
                                                              const ClaudeEngineProbe& probe = ClaudeEngineProbe::system());

// The socket's peer runs the receiver executable at `expectedPath` and was
// started by a verified engine; both unchanged after the check.
std::expected<std::pair<ProcessStamp, ClaudeVerifiedHost>, ClaudeNativeFailure>
relayPeer(int socket, const std::string& expectedPath, const ClaudeEngineProbe& probe = ClaudeEngineProbe::system());

// The same for a process that has verified the engine itself: the peer must be
// a child of that very engine process (same pid, user and start time, read
// again after the peer's check) still running the verified code (an exec keeps
// pid and start time); its install location and information are not read again.
std::expected<ProcessStamp, ClaudeNativeFailure>
relayPeerOf(int socket, const std::string& expectedPath, const ClaudeVerifiedHost& host,
            const ClaudeEngineProbe& probe = ClaudeEngineProbe::system());

} // namespace ClaudeEngineTrust

#include "relay/trust/ClaudeEngineTrust.h"

#include "common/Crypto.h"
#include "common/UniqueFd.h"
#include "platform/Bundle.h"
#include "platform/CodeTrust.h"
#include "platform/CodeRequirement.h"
#include "platform/CodeSignatureRecords.h"
#include "platform/FixedStorage.h"
#include "relay/trust/ClaudeUserHome.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace {

constexpr std::string_view engineIdentifier = "com.anthropic.claude-code";

ClaudeNativeFailure mapped(Platform::Failure failure)
{
    return failure == Platform::Failure::unsupported ? ClaudeNativeFailure::unsupported : ClaudeNativeFailure::proof;
}

template <typename T>
std::expected<T, ClaudeNativeFailure> mapped(std::expected<T, Platform::Failure>&& result)
{
    if (!result) return std::unexpected(mapped(result.error()));
    return std::move(*result);
}

using ClaudeNative::fail;

const CodeRequirement* requirement()
{
    static const std::optional<CodeRequirement> parsed = [] {
        auto result = CodeRequirement::parse(ClaudeEngineTrust::engineRequirement);
        return result ? std::optional(std::move(*result)) : std::nullopt;
    }();
    return parsed ? &*parsed : nullptr;
}

std::expected<std::string, ClaudeNativeFailure> passwordHome()
{
    // Only root changes the password database, so the entry found once holds
    // for the process's life; a long relay checks an engine on every request.
    // Kept with the user id it was found for, as a process may change users.
    static std::mutex lock;
    static std::optional<std::pair<uid_t, std::string>> found;
    const uid_t user = ::getuid();
    std::lock_guard guard(lock);
    if (!found || found->first != user) {
        auto home = ClaudeUserHome::passwordHome();
        if (!home) return fail(ClaudeNativeFailure::proof);
        found.emplace(user, std::move(*home));
    }
    return found->second;
}

// The path with every symbolic link resolved; empty when it cannot be, which
// no canonical path equals.
std::string resolved(const std::string& path)
{
    std::unique_ptr<char, decltype(&std::free)> result(::realpath(path.c_str(), nullptr), &std::free);
    return result ? std::string(result.get()) : std::string();
}

// The engine is one large executable outside any bundle of ours, checked
// again by every relay and RPC process: the user's records spare them its
// hashing while the file's identity is the one a full check recorded.
std::optional<CodeSignature::BundleRecords> engineRecords()
{
    return CodeSignature::BundleRecords::standard(std::chrono::system_clock::now());
}

// The executable link of an opened /proc/PID directory.
std::optional<std::string> executableAt(int procDirectory)
{
    std::array<char, 4096> buffer{};
    const ssize_t length = ::readlinkat(procDirectory, "exe", buffer.data(), buffer.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) return std::nullopt;
    std::string path(buffer.data(), static_cast<std::size_t>(length));
    if (path.front() != '/' || path.ends_with(" (deleted)")) return std::nullopt;
    return path;
}

} // namespace

std::string ClaudeVerifiedHost::instance() const
{
    std::string bytes = "claude:" + std::to_string(process.uid) + ":" + std::to_string(process.pid) + ":"
        + std::to_string(process.seconds) + ":" + std::to_string(process.microseconds) + ":";
    bytes.append(reinterpret_cast<const char*>(codeHash.data()), codeHash.size());
    return Crypto::sha256Hex(bytes);
}

std::size_t ClaudeEngineCache::KeyHash::operator()(const Key& key) const noexcept
{
    return std::hash<std::string>{}(key.path) * 31 + std::hash<FileIdentity>{}(key.file);
}

ClaudeEngineCache& ClaudeEngineCache::shared()
{
    static ClaudeEngineCache instance;
    return instance;
}

namespace {

bool othersCannotWrite(const FileIdentity& file)
{
    return CodeSignature::writableOnlyBy(file, static_cast<std::uint32_t>(::geteuid()));
}

} // namespace

std::optional<CodeHash> ClaudeEngineCache::reference(const std::string& path, const FileIdentity& file) const
{
    if (!othersCannotWrite(file)) return std::nullopt;
    std::lock_guard guard(lock_);
    const auto found = references_.find(Key{path, file});
    if (found == references_.end()) return std::nullopt;
    return found->second;
}

void ClaudeEngineCache::store(const std::string& path, const FileIdentity& file, const CodeHash& hash)
{
    if (!othersCannotWrite(file)) return;
    std::lock_guard guard(lock_);
    if (references_.size() >= limit) references_.clear();
    references_.insert_or_assign(Key{path, file}, hash);
}

std::size_t ClaudeEngineCache::size() const
{
    std::lock_guard guard(lock_);
    return references_.size();
}

const ClaudeEngineProbe& ClaudeEngineProbe::system()
{
    static const ClaudeEngineProbe probe{
        .home = passwordHome,
        .user = [] { return static_cast<std::uint32_t>(::getuid()); },
        .stamp = [](std::int32_t pid) { return mapped(ProcessStamp::read(pid)); },
        .executable = [](std::int32_t pid) { return mapped(CodeTrust::executable(pid)); },
        .resolve = resolved,
        .file = [](const std::string& path) { return mapped(FileIdentity::read(path)); },
        .bundle = [](const std::string& path, const ClaudeEngineLocation& location) {
            return location.kind() == ClaudeEngineLocation::Case::desktop
                ? ClaudeEngineTrust::desktopBundle(path, location.version())
                : ClaudeEngineTrust::cliInfo(path);
        },
        .fileSignature = ClaudeEngineTrust::fileEngineHash,
        .runningSignature = [](const ProcessStamp& process) {
            return ClaudeEngineTrust::runningEngineHash(process.pid, &ClaudeEngineCache::shared(), &process);
        },
        .cache = &ClaudeEngineCache::shared(),
    };
    return probe;
}

namespace ClaudeEngineTrust {

const std::string_view engineRequirement =
    "anchor apple generic and certificate leaf[subject.OU] = \"Q6L2SF6YDW\" and identifier \"com.anthropic.claude-code\"";

std::expected<ClaudeEngineFileCode, ClaudeNativeFailure> fileEngineHash(const std::string& path)
{
    const CodeRequirement* rule = requirement();
    if (!rule) return fail(ClaudeNativeFailure::proof);
    const auto records = engineRecords();
    const auto code = CodeSignature::verify(path, rule, records ? &*records : nullptr);
    if (!code || code->bundle) return fail(ClaudeNativeFailure::proof);
    return ClaudeEngineFileCode{.hash = code->signing.codeHash, .file = code->file, .kept = code->kept};
}

std::expected<CodeHash, ClaudeNativeFailure> runningEngineHash(std::int32_t pid, const ClaudeEngineCache* cache,
                                                               const ProcessStamp* expected)
{
    const CodeRequirement* rule = requirement();
    if (!rule) return fail(ClaudeNativeFailure::proof);
    // Every look-up goes through one opened /proc/PID, so all of them describe
    // the same process even if the pid is reused meanwhile.
    const auto directory = ProcessStamp::openProcess(pid);
    if (!directory) return fail(ClaudeNativeFailure::proof);
    // A known process needs no stamp before the check: a directory opened for
    // a later process of the same pid would show that process's start time
    // after it as well.
    std::optional<ProcessStamp> before;
    if (expected) {
        before = *expected;
    } else if (auto first = ProcessStamp::readAt(directory->get(), pid)) {
        before = *first;
    } else {
        return fail(ClaudeNativeFailure::proof);
    }
    const auto path = executableAt(directory->get());
    if (!path) return fail(ClaudeNativeFailure::proof);
    // The exe link opens the very file the process was started from.
    const UniqueFd code(::openat(directory->get(), "exe", O_RDONLY | O_CLOEXEC));
    if (!code) return fail(ClaudeNativeFailure::proof);
    const auto running = FileIdentity::of(code.get());
    if (!running) return fail(ClaudeNativeFailure::proof);

    std::optional<CodeHash> hash;
    if (cache) {
        // Storage that another machine or a program serves could change the
        // bytes beneath an unchanged identity.
        const auto onDisk = FileIdentity::read(*path);
        if (onDisk && *onDisk == *running && FixedStorage::holds(code.get())) hash = cache->reference(*path, *running);
    }
    if (!hash) {
        const auto records = engineRecords();
        const auto verified = CodeSignature::verifyDescriptor(code.get(), *path, rule, records ? &*records : nullptr);
        if (!verified) return fail(ClaudeNativeFailure::proof);
        hash = verified->signing.codeHash;
    }
    const auto after = ProcessStamp::readAt(directory->get(), pid);
    if (!after || *after != *before) return fail(ClaudeNativeFailure::proof);
    return *hash;
}

std::expected<void, ClaudeNativeFailure> desktopBundle(const std::string& path, const std::string& version)
{
    const auto bundle = Bundle::containing(path);
    if (!bundle || bundle->identifier() != engineIdentifier || bundle->text("CFBundleShortVersionString") != version) {
        return fail(ClaudeNativeFailure::proof);
    }
    return {};
}

std::expected<void, ClaudeNativeFailure> cliInfo(const std::string& path)
{
    // Our signature layer reads the information dictionary while it validates;
    // it caches the result by file identity, and the records spare a later
    // process the hashing of an unchanged engine file.
    const auto records = engineRecords();
    const auto code = CodeSignature::verify(path, nullptr, records ? &*records : nullptr);
    if (!code || !code->signing.information) return fail(ClaudeNativeFailure::proof);
    const auto& information = *code->signing.information;
    if (PropertyList::text(information, "CFBundleIdentifier") != engineIdentifier
        || PropertyList::text(information, "CFBundleExecutable") != "claude") {
        return fail(ClaudeNativeFailure::proof);
    }
    return {};
}

std::expected<ClaudeVerifiedHost, ClaudeNativeFailure> engine(std::int32_t pid, const ClaudeEngineProbe& probe)
{
    const auto first = probe.stamp(pid);
    if (!first) return fail(first.error());
    const auto path = probe.executable(pid);
    if (!path) return fail(path.error());
    const auto home = probe.home();
    if (!home) return fail(home.error());
    const auto location = ClaudeEngineLocation::classify(*path, *home, probe.resolve);
    if (!location) return fail(ClaudeNativeFailure::unsupported);
    const auto file = probe.file(*path);
    if (!file) return fail(file.error());
    if (!file->isRegular()) return fail(ClaudeNativeFailure::unsupported);
    // The command-line engine lives in the user's own folder: anybody else
    // able to write it could swap the code under a valid-looking path.
    if (location->kind() == ClaudeEngineLocation::Case::cli && (file->owner != probe.user() || (file->mode & 022) != 0)) {
        return fail(ClaudeNativeFailure::unsupported);
    }
    if (const auto bundle = probe.bundle(*path, *location); !bundle) return fail(bundle.error());

    std::optional<CodeHash> cached;
    if (probe.cache) cached = probe.cache->reference(*path, *file);
    CodeHash hash{};
    bool keep = false;
    if (cached) {
        hash = *cached;
    } else {
        const auto validated = probe.fileSignature(*path);
        if (!validated) return fail(validated.error());
        hash = validated->hash;
        keep = validated->kept && validated->file == *file;
    }
    const auto running = probe.runningSignature(*first);
    if (!running) return fail(running.error());
    if (*running != hash) return fail(ClaudeNativeFailure::proof);
    const auto pathAgain = probe.executable(pid);
    if (!pathAgain || *pathAgain != *path) return fail(ClaudeNativeFailure::proof);
    const auto fileAgain = probe.file(*path);
    if (!fileAgain || *fileAgain != *file) return fail(ClaudeNativeFailure::proof);
    const auto stampAgain = probe.stamp(pid);
    if (!stampAgain || *stampAgain != *first) return fail(ClaudeNativeFailure::proof);
    if (keep && probe.cache) probe.cache->store(*path, *file, hash);
    return ClaudeVerifiedHost{.process = *first, .version = location->version(), .codeHash = hash};
}

std::expected<std::pair<ProcessStamp, ClaudeVerifiedHost>, ClaudeNativeFailure>
relayPeer(int socket, const std::string& expectedPath, const ClaudeEngineProbe& probe)
{
    const auto peerStamp = mapped(CodeTrust::peer(socket, expectedPath));
    if (!peerStamp) return fail(ClaudeNativeFailure::proof);
    auto host = engine(peerStamp->parent, probe);
    if (!host) return fail(host.error());
    const auto peerAgain = probe.stamp(peerStamp->pid);
    if (!peerAgain || *peerAgain != *peerStamp) return fail(ClaudeNativeFailure::proof);
    const auto hostAgain = probe.stamp(host->process.pid);
    if (!hostAgain || *hostAgain != host->process) return fail(ClaudeNativeFailure::proof);
    return std::pair{*peerStamp, std::move(*host)};
}

std::expected<ProcessStamp, ClaudeNativeFailure>
relayPeerOf(int socket, const std::string& expectedPath, const ClaudeVerifiedHost& host, const ClaudeEngineProbe& probe)
{
    const auto peerStamp = mapped(CodeTrust::peer(socket, expectedPath));
    if (!peerStamp || peerStamp->parent != host.process.pid) return fail(ClaudeNativeFailure::proof);
    // The running-code check ends with the engine's stamp read against the
    // verified one, after the peer's own check.
    const auto running = probe.runningSignature(host.process);
    if (!running || *running != host.codeHash) return fail(ClaudeNativeFailure::proof);
    return *peerStamp;
}

} // namespace ClaudeEngineTrust

/*
 * Turns facts gathered elsewhere into a launch decision, and builds the environment a launched
 * receiver gets. The decision takes the first rule that applies, so the order of its checks is
 * part of the result. For the environment, the variables to change are worked out from the
 * parent's map and then laid over that same map, which yields the "name=value" entries.
 */
#include "desktop/supervision/ReceiverPolicy.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace ReceiverPolicy {

ReceiverDecision decide(const std::string& endpoint, const std::optional<std::string>& accountEndpoint,
                        const std::vector<ReceiverCandidate>& candidates, bool unexplainedLiveLock)
{
    using Reason = ReceiverDecision::Reason;
    const auto blocked = [](Reason reason) { return ReceiverDecision{ReceiverDecision::Blocked{reason}}; };
    // Comes before the candidates are looked at: with an empty list the code below would answer
    // Launch although a live process holds the lock.
    if (unexplainedLiveLock) return blocked(Reason::unexplainedLiveLock);
    if (accountEndpoint && *accountEndpoint != endpoint) return blocked(Reason::accountEndpoint);
    // Temporary candidates count here too, so one unreadable command line blocks even when the
    // remaining candidate could be reused.
    for (const auto& candidate : candidates) {
        if (!candidate.argumentsKnown) return blocked(Reason::argumentsUnknown);
    }
    std::vector<const ReceiverCandidate*> left;
    for (const auto& candidate : candidates) {
        if (!candidate.temporary) left.push_back(&candidate);
    }
    if (left.empty()) return {ReceiverDecision::Launch{}};
    if (left.size() > 1) return blocked(Reason::several);
    // A candidate without an endpoint compares unequal to every string, so it is blocked here as
    // well.
    if (left.front()->endpoint != endpoint) return blocked(Reason::otherEndpoint);
    return {ReceiverDecision::Reuse{left.front()->path}};
}

} // namespace ReceiverPolicy

namespace ReceiverLaunchEnvironment {

namespace {
bool directoryExists(const std::string& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}
} // namespace

std::optional<std::string> systemUserHome()
{
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested. The
    // entry's strings lie in buffer, hence the copy on return.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
    if (found->pw_dir == nullptr || found->pw_dir[0] != '/') return std::nullopt;
    return std::string(found->pw_dir);
}

std::expected<Variables, Failure> overrides(const Variables& parent, const std::optional<std::string>& isolatedHome,
                                            const std::optional<std::string>& systemHome,
                                            const std::function<bool(const std::string&)>& isDirectory)
{
    const auto folder = isDirectory ? isDirectory : std::function<bool(const std::string&)>(directoryExists);
    Variables result;
    if (isolatedHome && !isolatedHome->empty()) {
        result["HOME"] = *isolatedHome;
        result["CFFIXED_USER_HOME"] = *isolatedHome;
    }
    const auto codex = parent.find("CODEX_HOME");
    if (codex != parent.end() && !codex->second.empty()) {
        // A CODEX_HOME that is set but relative or not a folder fails the whole call instead of
        // falling back to the default folder; an empty one counts as unset.
        if (!codex->second.starts_with('/') || !folder(codex->second)) return std::unexpected(Failure::invalidCodexHome);
        result["CODEX_HOME"] = codex->second;
    } else if (isolatedHome && systemHome) {
        // The person's real Codex folder, which the isolated home would hide.
        std::string path = *systemHome;
        if (!path.ends_with('/')) path += '/';
        path += ".codex";
        if (path.starts_with('/') && folder(path)) result["CODEX_HOME"] = path;
    }
    if (const auto thread = parent.find("CODEX_THREAD_ID"); thread != parent.end()) result["CODEX_THREAD_ID"] = thread->second;
    return result;
}

std::vector<std::string> merged(const Variables& parent, const Variables& overrides)
{
    Variables all = parent;
    for (const auto& [name, value] : overrides) all[name] = value;
    std::vector<std::string> entries;
    entries.reserve(all.size());
    for (const auto& [name, value] : all) entries.push_back(name + "=" + value);
    return entries;
}

Variables current()
{
    Variables result;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const auto equals = text.find('=');
        if (equals == std::string::npos || equals == 0) continue;
        // emplace keeps the first of two entries with the same name. Only the first equals sign
        // splits, so "A=b=c" gives A the value "b=c".
        result.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
    return result;
}

} // namespace ReceiverLaunchEnvironment

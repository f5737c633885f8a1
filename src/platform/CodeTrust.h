#pragma once

// Checks that tie a process or a file to its code signature, on the signature
// layer of CodeSignature.h. Running code is /proc/PID/exe opened through a
// pinned /proc/PID directory; a socket peer is named by SO_PEERCRED and pinned
// by a pidfd (SO_PEERPIDFD, or pidfd_open on kernels without it).

#include "platform/ProcessStamp.h"
#include "platform/CodeSignature.h"
#include "platform/PlatformFailure.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace CodeTrust {

// What identifies the process at the other end of a local socket: its pid and
// credentials at connect time, its start time and, on kernels with pidfs, the
// pidfd's inode, which is never reused while the system runs.
struct Token {
    std::int32_t pid = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint64_t startTicks = 0;
    std::uint64_t pidInode = 0;
    bool operator==(const Token&) const = default;
};

// The absolute path of the process's executable. A link ending " (deleted)"
// (code replaced or removed on disk) fails.
std::expected<std::string, Platform::Failure> executable(std::int32_t pid);

// A strictly validated executable or bundle at `path`, against the requirement when one is given.
std::expected<CodeSignature::StaticCode, Platform::Failure> staticCode(const std::string& path,
                                                                      const CodeRequirement* requirement = nullptr);
CodeHash codeHash(const CodeSignature::StaticCode& code);

// The code a live process of the current user runs, validated strictly
// (against the requirement when one is given): the signing of the file its
// /proc/PID/exe names, read through a pinned /proc/PID directory.
std::expected<CodeSignature::StaticCode, Platform::Failure> runningCode(std::int32_t pid,
                                                                       const CodeRequirement* requirement = nullptr);

std::expected<Token, Platform::Failure> token(int socket);

// The stamp of the peer of a connected local socket after it has been proven
// to be a process of this user running exactly the signed executable at
// `expectedPath`. `duringCheck` runs after the signature work and before the
// identity is read again (tests use it to end the peer mid-check).
std::expected<ProcessStamp, Platform::Failure> peer(int socket, const std::string& expectedPath,
                                                          const std::function<void()>& duringCheck = {});

} // namespace CodeTrust

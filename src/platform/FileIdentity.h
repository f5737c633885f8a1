#pragma once

// A snapshot of a file's metadata that changes whenever the file is replaced
// or modified: the key of the signature cache and the "still the same file"
// check after a signature has been verified.

#include "platform/PlatformFailure.h"

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    std::uint16_t mode = 0;
    std::uint32_t owner = 0;
    std::int64_t changeSeconds = 0;
    std::int64_t changeNanoseconds = 0;

    bool isRegular() const { return S_ISREG(mode); }
    bool operator==(const FileIdentity&) const = default;

    // The path itself, from one lstat: a symbolic link is described, not followed.
    static std::expected<FileIdentity, Platform::Failure> read(const std::string& path);
    // The file an open descriptor refers to (fstat).
    static std::expected<FileIdentity, Platform::Failure> of(int fd);
    static FileIdentity fromStat(const struct stat& status);
};

template <>
struct std::hash<FileIdentity> {
    std::size_t operator()(const FileIdentity& identity) const noexcept;
};

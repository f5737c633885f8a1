/*
 * Turns file metadata into a comparable, hashable snapshot. Both read, by path, and of, by
 * descriptor, go through fromStat, so snapshots of one unchanged regular file compare equal
 * whichever way they were taken.
 */
#include "platform/FileIdentity.h"

#include <functional>

FileIdentity FileIdentity::fromStat(const struct stat& status)
{
    // The change time still moves when the modification time is set back after a write. The mode
    // keeps the file type bits, which isRegular needs.
    return FileIdentity{
        .device = static_cast<std::uint64_t>(status.st_dev),
        .inode = static_cast<std::uint64_t>(status.st_ino),
        .size = static_cast<std::int64_t>(status.st_size),
        .seconds = static_cast<std::int64_t>(status.st_mtim.tv_sec),
        .nanoseconds = static_cast<std::int64_t>(status.st_mtim.tv_nsec),
        .mode = static_cast<std::uint16_t>(status.st_mode),
        .owner = static_cast<std::uint32_t>(status.st_uid),
        .changeSeconds = static_cast<std::int64_t>(status.st_ctim.tv_sec),
        .changeNanoseconds = static_cast<std::int64_t>(status.st_ctim.tv_nsec),
    };
}

std::expected<FileIdentity, Platform::Failure> FileIdentity::read(const std::string& path)
{
    // c_str() ends at the first NUL, so lstat would describe a different, shorter path.
    if (path.empty() || path.find('\0') != std::string::npos) return std::unexpected(Platform::Failure::proof);
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return std::unexpected(Platform::Failure::proof);
    return fromStat(status);
}

std::expected<FileIdentity, Platform::Failure> FileIdentity::of(int fd)
{
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0) return std::unexpected(Platform::Failure::proof);
    return fromStat(status);
}

std::size_t std::hash<FileIdentity>::operator()(const FileIdentity& identity) const noexcept
{
    std::size_t seed = 0;
    // Each step folds in the running seed, so the order of the fields affects the result.
    const auto mix = [&seed](auto value) {
        seed ^= std::hash<decltype(value)>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    };
    mix(identity.device);
    mix(identity.inode);
    mix(identity.size);
    mix(identity.seconds);
    mix(identity.nanoseconds);
    mix(identity.mode);
    mix(identity.owner);
    mix(identity.changeSeconds);
    mix(identity.changeNanoseconds);
    return seed;
}

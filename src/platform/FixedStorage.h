#pragma once

// Whether a file lies on storage that only this machine's kernel writes: a
// local file system on a disk fixed in the machine, or in memory. A record of
// checked files (CodeSignatureRecords.h) trusts nothing else: a file system
// another machine serves (NFS, SMB, a network block device), one a program
// serves (FUSE), a disk image mounted through a loop device, or a removable
// disk can change a file's bytes beneath the kernel while every key it
// reports stays the same.
//
// The decision reads the mount of the file from /proc/self/mountinfo, and the
// block device beneath it from sysfs; anything it cannot read or does not
// know is not fixed.

#include "common/UniqueFd.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace FixedStorage {

struct Mount {
    std::uint64_t id = 0;
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::string type;   // with its subtype, as "fuse.sshfs"
    std::string source; // escapes undone
    bool operator==(const Mount&) const = default;
};

// Where the decision reads the system; tests give a tree of their own.
struct Roots {
    std::string mountinfo = "/proc/self/mountinfo";
    std::string sys = "/sys";
    std::string dev = "/dev";
};

inline constexpr std::size_t maxMountinfoBytes = 4 * 1024 * 1024;

// The line of mount `id` in a mountinfo text; nothing when there is none or
// it breaks the format.
std::optional<Mount> mountOf(std::string_view mountinfo, std::uint64_t id);

// Whether the mount is a local file system on fixed storage.
bool fixed(const Mount& mount, const Roots& roots = {});

// The same for the mount that holds the open file `fd`.
bool holds(int fd, const Roots& roots = {});

// `holds` with its answers kept by the file's mount and device until the
// mount table changes (the table's file then reports POLLPRI to poll), so a
// periodic check of the same files reads the table and sysfs once.
class Answers {
public:
    explicit Answers(Roots roots = {});
    bool holds(int fd);

private:
    Roots roots_;
    std::mutex mutex_;
    UniqueFd table_; // watched for changes only
    std::map<std::pair<std::uint64_t, std::uint64_t>, bool> kept_;
};

// The process's answers for the system's own roots.
bool holdsKept(int fd);

} // namespace FixedStorage

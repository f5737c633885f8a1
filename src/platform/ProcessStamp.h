#pragma once

// "The same process" across time: pid, parent, user and start time, read
// through one opened /proc/PID directory so that every field describes one
// process even if the pid is reused meanwhile. The start time is the kernel's
// boot-relative clock-tick count split into seconds and microseconds; it is
// never shifted by the boot time, which moves with clock adjustments. A
// process that takes an ended one's pid, parent and user within the same
// clock tick of its start would match all of these: the inode of a process
// descriptor (pidfd) of the process tells the two apart, on kernels whose
// process descriptors live in pidfs, where that inode is never reused while
// the system runs.

#include "common/UniqueFd.h"
#include "platform/PlatformFailure.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

struct ProcessStamp {
    std::int32_t pid = 0;
    std::int32_t parent = 0;
    std::uint32_t uid = 0;
    std::uint64_t seconds = 0;
    std::uint64_t microseconds = 0;
    // The inode of a pidfd of the process (the same for every one of its
    // pidfds); 0 where the kernel gives none.
    std::uint64_t pidInode = 0;

    bool operator==(const ProcessStamp&) const = default;

    // Fails for pids below 2, processes of another user (effective uid other
    // than the caller's real uid), zombies and processes that cannot be read.
    static std::expected<ProcessStamp, Platform::Failure> read(std::int32_t pid);
    // The same through an already opened /proc/PID directory, and a pidfd of
    // the process where the caller holds one (else one is opened here).
    static std::expected<ProcessStamp, Platform::Failure> readAt(int procDirectory, std::int32_t pid,
                                                                     int pidfd = -1);
    static bool isLive(const ProcessStamp& stamp);

    // Opens /proc/PID as a directory; files opened relative to it describe that
    // process or fail, never a later process with the same pid.
    static std::expected<UniqueFd, Platform::Failure> openProcess(std::int32_t pid);

    struct StatFields {
        std::int32_t pid = 0;
        char state = 0;
        std::int32_t parent = 0;
        std::uint64_t startTicks = 0;
        // The signal the parent gets at its end (field 38): -1 for a thread that
        // is not its group's leader, which /proc also answers for.
        std::optional<int> exitSignal;
        // Ended: a zombie whose parent has not collected it yet, or dead.
        bool ended() const { return state == 'Z' || state == 'X' || state == 'x'; }
        bool leader() const { return exitSignal && *exitSignal >= 0; }
    };
    // /proc/PID/stat: the command name may hold any byte, ")" included, so the
    // fields are taken after the last ")". A line that ends after the start
    // time leaves the exit signal unknown.
    static std::optional<StatFields> parseStat(std::string_view text);
    // The stat fields of an opened /proc/PID directory.
    static std::optional<StatFields> readStatAt(int procDirectory);
    // The "exe" link of an opened /proc/PID directory as the kernel reports
    // it, " (deleted)" included; none for kernel threads, processes of other
    // users (without privilege) and anything not an absolute path.
    static std::optional<std::string> executableAt(int procDirectory);
    // Whether PID names an ended process not yet collected (false when it cannot be read).
    static bool isZombie(std::int32_t pid);
    // Splits a boot-relative clock-tick count into the stamp's seconds and microseconds.
    static void splitTicks(std::uint64_t ticks, std::uint64_t& seconds, std::uint64_t& microseconds);
    // The effective uid from the "Uid:" line of /proc/PID/status.
    static std::optional<std::uint32_t> parseEffectiveUid(std::string_view status);
    // The thread-group id from the "Tgid:" line of /proc/PID/status. /proc also
    // answers for thread ids that it does not list; for those it differs from PID.
    static std::optional<std::int32_t> parseThreadGroup(std::string_view status);
    static std::optional<std::int32_t> readThreadGroupAt(int procDirectory);
};

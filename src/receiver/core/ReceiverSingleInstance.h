#pragma once

// At most one menu-bar receiver per state root: an advisory lock on a file in
// the root, and the two small records the desktop app reads from it.

#include "receiver/core/ReceiverPersonality.h"

#include <cstdint>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace ReceiverSingleInstance {

inline constexpr std::string_view lockName = "receiver-app.lock";
inline constexpr std::string_view lockLossName = "receiver-lock-loss.json";
inline constexpr std::string_view personStopName = "receiver-person-stop.json";
inline constexpr std::string_view openNotification = "com.movra.desktop-receiver.open";
inline constexpr std::int32_t serviceAlreadyRunningExit = 75;

struct Acquired {
    int fd = -1;  // kept open (and locked) for the life of the process
};
struct Held {
    std::optional<std::int32_t> pid;
};
struct Unavailable {};
// A root that others can write, or another user's: any of them could plant
// or replace the lock file and the open channel's socket, and so take the
// launches' URLs or run a second receiver beside this one. No receiver runs
// there. The same holds for a root inside a folder whose names others can
// change (another user's, or one others can write without the sticky bit):
// any of them could move the running root away, and the next launch would
// make it again and run a second receiver. `folder` then names that folder,
// whose mode and owner these are; empty, they are the root's.
struct Shared {
    Shared() = default;
    Shared(mode_t mode_, uid_t owner_, std::string folder_ = {})
        : mode(mode_), owner(owner_), folder(std::move(folder_))
    {
    }
    mode_t mode = 0;
    uid_t owner = 0;
    std::string folder;
};
using Outcome = std::variant<Acquired, Held, Unavailable, Shared>;

std::optional<std::string> root(const ReceiverPersonality::Arguments& arguments,
                                 const std::optional<std::string>& endpoint, const std::string& home);

// Creates a missing root (and missing parents, which a fresh Linux home lacks)
// with mode 0700, each only inside a folder whose names none but the person
// and root can change.
Outcome acquire(const std::string& root);
// The lines the app writes when it refuses a shared root, and a root it cannot
// lock: no receiver runs without the lock.
std::string sharedRootLine(const std::string& root, const Shared& shared);
std::string unavailableRootLine(const std::string& root);
// Whether the arguments ask for a state folder (not for a preview, which
// takes no lock) that `root` refuses: relative, "/", the home folder or
// missing. Such a launch would run with no lock, so it runs no receiver.
bool unusableRootGiven(const ReceiverPersonality::Arguments& arguments, const std::string& home);
std::string unusableRootLine();

// The holder's pid as the lock file states it: at most the first 16 bytes,
// trimmed, a positive decimal 32-bit number.
std::optional<std::int32_t> holderPid(std::string_view bytes);

bool recordServiceLockLoss(const std::string& root, std::int32_t pid, std::int64_t nowMs);
bool recordPersonStop(const std::string& root, std::int32_t pid, std::int64_t nowMs, std::string_view reason);
bool validStopReason(std::string_view reason);

// Replaces root/name atomically with exactly `data`, only inside a root that is
// a directory of the real user with no group or other permission bits.
bool writePrivateFile(const std::string& root, std::string_view name, std::string_view data);

} // namespace ReceiverSingleInstance

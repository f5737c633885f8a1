#pragma once

// A newer build of the desktop app that its updater has found: the small file
// "desktop-update.json" the desktop app writes into the receiver state root,
// its strict reader, the titles both apps show, the rule that decides after
// each feed read whether to announce, and the refusal to update while
// recording, and the removal of the update layer's leftover installation
// folder.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace DesktopUpdateOffer {

inline constexpr std::string_view fileName = "desktop-update.json";
// The largest file the reader takes, in bytes.
inline constexpr std::size_t maxFileBytes = 1024;
// Seconds between the updater's background feed reads.
inline constexpr int interval = 3600;

struct Offer {
    std::string version;
    std::uint64_t build = 0;
    bool required = false;

    bool operator==(const Offer&) const = default;
};

struct Announcement {
    std::string title;
    std::string detail;
    std::string install; // the default button
    std::string later;   // the second button; empty when there is none

    bool operator==(const Announcement&) const = default;
};

enum class FeedRead : std::uint8_t { hourly, personCheck, install };
enum class AnnounceStep : std::uint8_t { sheet, record, nothing, required };

// The answer to "start an update now": go ahead, or refuse with a notice.
struct Start {
    bool update = false;
    std::string title;
    std::string detail;

    bool operator==(const Start&) const = default;
};

// Three parts of 1 to 6 digits separated by ".".
bool plainVersion(std::string_view version);

// Sorted keys, no spaces; "required" only for a required offer.
std::string encode(const Offer& offer);
// The offer in a file's bytes, when every rule holds and, with a current
// build, the offer's build is newer.
std::optional<Offer> decode(std::optional<std::string_view> bytes, std::optional<std::uint64_t> currentBuild);

std::optional<std::string> title(const std::optional<Offer>& offer, std::uint64_t currentBuild);
AnnounceStep announceStep(const std::optional<Offer>& offer, std::optional<std::uint64_t> announced,
                          std::uint64_t currentBuild, FeedRead read);
Announcement announcement(const Offer& offer);
Announcement requiredAnnouncement(const Offer& offer);
Start start(bool recording);

// The file's bytes in the state root, read like every shared file: the root
// the user's folder of mode 0700, the file a regular file of the user of mode
// 0600, never a link and never waited on (a FIFO there is refused, not
// opened for reading), at most `maxFileBytes`. Any failure is no bytes.
std::optional<std::string> read(const std::string& stateRoot);

// The update layer's own folder in a bundle identifier's caches folder.
inline constexpr std::string_view updateCacheFolder = "movra-update";

// The update layer's leftover installation folder: the caches folder, the
// bundle identifier, `updateCacheFolder`, "Installation". Absent for an
// identifier other than "com.movra.web-desktop.prod" / ".dev" and
// "com.movra.updater-fixture." with 1 to 40 of [a-z0-9-], and for a caches
// folder that is not an absolute path.
std::optional<std::string> staleInstallation(std::string_view caches, std::string_view bundleIdentifier);
// Removes that folder (a symbolic link there is removed itself, never
// followed); true only when something was removed.
bool clearStaleInstallation(std::string_view caches, std::string_view bundleIdentifier);

} // namespace DesktopUpdateOffer

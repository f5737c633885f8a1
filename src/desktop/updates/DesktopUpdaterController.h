#pragma once

// `DesktopUpdaterController` on Linux: the desktop app's own update layer, with
// no Qt. It reads the signed feed, vets what it finds against the policy,
// records a newer build in "desktop-update.json" for the receiver, prepares an
// update (download, archive signature, secure extraction, bundle signature)
// into a staging folder beside the bundle, and at quit hands the staged
// bundle to the install helper. `DesktopUpdateRetry` retries failed
// background reads. Transport and scheduling are handed in.
//
// The hook the desktop app calls (see the folder's README):
//   create(info, setup)        at start-up; none when the configuration is invalid
//   setOfferFolder(stateRoot)  where the offer file goes
//   start()                    once: clears leftovers of an earlier run
//   check()                    a feed read (blocking, bounded; off the UI thread)
//   prepare()                  download and verify the found update (blocking, bounded)
//   requiresWholeQuit()/preparedBuild()   read by the quit flow
//   installAtQuit(pid, relaunch, env, foreground)   after the receivers stopped, just before exit

#include "handshakes/DesktopUpdateOffer.h"
#include "platform/HttpsClient.h"
#include "platform/PropertyList.h"
#include "platform/UpdateArchive.h"
#include "platform/UpdateFeed.h"
#include "platform/UpdateInstall.h"
#include "platform/UpdatePolicy.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

struct DesktopUpdateError {
    enum class Kind {
        feedUnreachable, // the feed could not be fetched
        feedRefused,     // unsigned, signed by another key, or malformed
        nothingFound,    // prepare() without a found update
        download,        // the archive could not be fetched (or was longer than announced)
        archiveRefused,  // signature, paths, links, caps
        bundleRefused,   // the extracted bundle's signature, signer or build
        io,              // the staging folder could not be made
    };
    Kind kind = Kind::io;
    // Worth retrying after a pause: the feed or archive could not be read.
    bool transient = false;
    // The layer's own detail, for the log.
    std::string detail;
};

// Retries of background feed reads: at most `limit` in a row, `delay` apart,
// until a read reaches the feed.
class DesktopUpdateRetry final {
public:
    using Cancel = std::function<void()>;
    // Runs the action once after the delay in seconds; the answer cancels it.
    using Schedule = std::function<Cancel(int seconds, std::function<void()> action)>;

    static constexpr int delay = 300;
    static constexpr int limit = 3;

    explicit DesktopUpdateRetry(Schedule schedule);
    ~DesktopUpdateRetry();
    DesktopUpdateRetry(const DesktopUpdateRetry&) = delete;
    DesktopUpdateRetry& operator=(const DesktopUpdateRetry&) = delete;

    std::function<bool()> mayCheck = [] { return false; };
    std::function<void()> check = [] {};

    // After each read: no error means the feed was reached.
    void finished(bool background, const std::optional<DesktopUpdateError>& error);
    static bool transient(const DesktopUpdateError& error) { return error.transient; }
    static bool mayCheckNow(bool automatic, bool canCheck, bool sessionInProgress, bool prepared)
    {
        return automatic && canCheck && !sessionInProgress && !prepared;
    }

    int attempts() const { return attempts_; }
    bool pending() const { return static_cast<bool>(cancelPending_); }

private:
    Schedule schedule_;
    int attempts_ = 0;
    int generation_ = 0;
    Cancel cancelPending_;
    std::shared_ptr<DesktopUpdateRetry*> self_;
};

class DesktopUpdaterController final {
public:
    struct Setup {
        std::string bundlePath;     // the running bundle, canonical
        std::string helperPath;     // the install helper executable
        std::string executableName; // Contents/MacOS name started again after the update
        std::string cachesFolder;   // the user's caches folder ($XDG_CACHE_HOME); empty: none
        Https::Transport* transport = nullptr;
        // The archive's extraction (UpdateArchive::extract, or the app's module of it).
        std::expected<void, UpdateArchive::Error> (*extract)(int fd, const std::string& destination,
                                                             std::string_view topLevel,
                                                             const UpdateArchive::Limits& limits) = nullptr;
        UpdateArchive::Limits archiveLimits{};
        std::chrono::milliseconds feedDeadline{30'000};
        std::chrono::milliseconds archiveDeadline{15 * 60'000};
    };

    static constexpr std::string_view stagingMarker = ".update-";

    static std::expected<std::unique_ptr<DesktopUpdaterController>, DesktopUpdatePolicy::Failure> create(
        const PropertyList::Dictionary& info, Setup setup,
        const std::vector<UpdateSignature::PublicKey>& trustedKeys = DesktopUpdatePolicy::productKeys());

    const DesktopUpdatePolicy& policy() const { return policy_; }
    const std::string& bundlePath() const { return setup_.bundlePath; }
    void setOfferFolder(std::string stateRoot) { offerFolder_ = std::move(stateRoot); }

    // Once: removes staging folders an earlier run left (a prepared update
    // never survives a launch), except one a live install helper still holds,
    // and the layer's leftover installation folder in the caches folder.
    void start();
    // Removes the old tree the last install left beside the bundle once no
    // process runs from it (UpdateInstall::removeRetired). Any thread: it
    // reads nothing that changes.
    UpdateInstall::Retirement removeRetired() const;

    // Reads the feed; the newer offer found, or none. Writes or removes the offer file.
    std::expected<std::optional<DesktopUpdateOffer::Offer>, DesktopUpdateError> check();
    const std::optional<DesktopUpdateOffer::Offer>& offer() const { return offer_; }

    // Downloads, verifies and stages the update the last check found.
    std::expected<std::uint64_t, DesktopUpdateError> prepare();
    std::optional<std::uint64_t> preparedBuild() const;
    bool requiresWholeQuit() const { return preparedBuild().has_value(); }
    // The staged bundle (for tests and the log).
    std::optional<std::string> stagedBundle() const;
    // Drops the prepared update (aborted, skipped) and its staging folder.
    void discardPrepared();

    // Spawns the install helper, which waits for `appPid` to end; none when
    // nothing is prepared or the helper cannot start. A relaunch in the
    // `foreground` shows the new build's window: the person asked for it.
    std::optional<pid_t> installAtQuit(pid_t appPid, bool relaunch, char* const* environment, bool foreground = false);

private:
    DesktopUpdaterController(DesktopUpdatePolicy policy, Setup setup);
    void setOffer(std::optional<DesktopUpdateOffer::Offer> offer);
    std::string bundleName() const;
    std::string bundleParent() const;

    DesktopUpdatePolicy policy_;
    Setup setup_;
    std::string offerFolder_;
    bool started_ = false;
    std::optional<DesktopUpdateOffer::Offer> offer_;
    std::optional<UpdateFeed::Item> found_;
    struct Prepared {
        std::uint64_t build = 0;
        std::string stagingFolder;
    };
    std::optional<Prepared> prepared_;
};

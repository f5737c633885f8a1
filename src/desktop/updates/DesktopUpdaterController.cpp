/*
 * Picks the newest acceptable item from the update feed, stages its bundle and passes that to a
 * helper process at quit, with a small counter that retries failed background reads. check() fills
 * found_, prepare() turns found_ into prepared_, and installAtQuit() works from prepared_, so the
 * calls go in that order. start() belongs before prepare(), because it deletes the staging folders
 * it finds for this bundle. The controller takes no lock of its own, so calls that change found_,
 * offer_ or prepared_ must not overlap.
 */
#include "desktop/updates/DesktopUpdaterController.h"

#include "common/PrivateFiles.h"
#include "platform/TrustAnchors.h"
#include "platform/UpdateInstall.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

// self_ wraps a pointer to this object in a shared_ptr, so a scheduled action can hold a weak_ptr
// and learn whether the object still exists.
DesktopUpdateRetry::DesktopUpdateRetry(Schedule schedule)
    : schedule_(std::move(schedule)), self_(std::make_shared<DesktopUpdateRetry*>(this))
{
}

DesktopUpdateRetry::~DesktopUpdateRetry()
{
    // Dropped before the cancel call, so an action that runs from here on finds its weak_ptr
    // empty.
    self_.reset();
    if (auto cancel = std::exchange(cancelPending_, nullptr)) cancel();
}

// Counts failures in a row. With a limit of 3, three failing background reads each schedule
// another 300 seconds later; a fourth schedules nothing, and only a read without an error sets the
// count back to 0.
void DesktopUpdateRetry::finished(bool background, const std::optional<DesktopUpdateError>& error)
{
    if (!error) {
        attempts_ = 0;
        if (auto cancel = std::exchange(cancelPending_, nullptr)) cancel();
        ++generation_;
        return;
    }
    // A retry already pending is kept rather than doubled, and a failure turned away here does not
    // raise the count.
    if (!background || !transient(*error) || cancelPending_ || attempts_ >= limit) return;
    ++attempts_;
    const int generation = ++generation_;
    std::weak_ptr<DesktopUpdateRetry*> weak = self_;
    cancelPending_ = schedule_(delay, [weak, generation] {
        const auto self = weak.lock();
        if (!self) return;
        DesktopUpdateRetry& retry = **self;
        // A success or a newer schedule raises the generation, so an action whose cancel came too
        // late does nothing.
        if (retry.generation_ != generation || !retry.cancelPending_) return;
        // Cleared before check(), since a failure of that read must find no retry pending in order
        // to schedule the next. The attempt stays counted even when mayCheck() says no.
        retry.cancelPending_ = nullptr;
        if (retry.mayCheck()) retry.check();
    });
}

namespace {

DesktopUpdateError failure(DesktopUpdateError::Kind kind, bool transient, std::string detail)
{
    return {kind, transient, std::move(detail)};
}

void removeTree(const std::string& path)
{
    // The overload with an error code reports filesystem errors there instead of throwing; what
    // cannot be deleted stays behind.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

} // namespace

DesktopUpdaterController::DesktopUpdaterController(DesktopUpdatePolicy policy, Setup setup)
    : policy_(std::move(policy)), setup_(std::move(setup))
{
}

std::expected<std::unique_ptr<DesktopUpdaterController>, DesktopUpdatePolicy::Failure> DesktopUpdaterController::create(
    const PropertyList::Dictionary& info, Setup setup, const std::vector<UpdateSignature::PublicKey>& trustedKeys)
{
    auto policy = DesktopUpdatePolicy::fromInfo(info, trustedKeys);
    if (!policy) return std::unexpected(policy.error());
    // The path must be absolute and hold a second slash: "/opt/App" passes, "/App" is refused.
    if (!setup.transport || !setup.extract || setup.bundlePath.empty() || setup.bundlePath.front() != '/'
        || setup.bundlePath.find('/', 1) == std::string::npos)
        return std::unexpected(DesktopUpdatePolicy::Failure::invalid);
    return std::unique_ptr<DesktopUpdaterController>(new DesktopUpdaterController(std::move(*policy), std::move(setup)));
}

std::string DesktopUpdaterController::bundleName() const
{
    return setup_.bundlePath.substr(setup_.bundlePath.rfind('/') + 1);
}

std::string DesktopUpdaterController::bundleParent() const
{
    const std::size_t slash = setup_.bundlePath.rfind('/');
    return slash == 0 ? std::string("/") : setup_.bundlePath.substr(0, slash);
}

void DesktopUpdaterController::start()
{
    if (started_) return;
    started_ = true;
    if (!setup_.cachesFolder.empty())
        (void)DesktopUpdateOffer::clearStaleInstallation(setup_.cachesFolder, policy_.bundleIdentifier);
    // Staging folders are ".<bundle name>.update-XXXXXX" beside the bundle.
    const std::string prefix = "." + bundleName() + std::string(stagingMarker);
    DIR* folder = ::opendir(bundleParent().c_str());
    if (!folder) return;
    // Names are gathered first and removed after closedir(), so the folder does not change while
    // readdir() walks it.
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string_view name = entry->d_name;
        // The 6 is the length of the part mkdtemp() fills in. For a bundle named "App" the prefix
        // ".App.update-" has 12 characters, so only names of exactly 18 match.
        if (name.starts_with(prefix) && name.size() == prefix.size() + 6) stale.emplace_back(name);
    }
    ::closedir(folder);
    for (const auto& name : stale) {
        const std::string path = bundleParent() + "/" + name;
        UniqueFd staging(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // A link or file of that name is no helper's folder.
        if (!staging && errno != ELOOP && errno != ENOTDIR) continue;
        // An install helper of an earlier run may still be swapping from it
        // (the app was started by hand meanwhile): its lock keeps it.
        if (staging && !UpdateInstall::lockForRemoval(staging.get())) continue;
        // The descriptor is still open here and closes at the end of this turn, after the removal.
        // For a link, remove_all deletes the link and not its target.
        removeTree(path);
    }
}

UpdateInstall::Retirement DesktopUpdaterController::removeRetired() const
{
    return UpdateInstall::removeRetired(setup_.bundlePath);
}

void DesktopUpdaterController::setOffer(std::optional<DesktopUpdateOffer::Offer> offer)
{
    // An offer for which title() gives nothing against the current build is dropped, which check()
    // uses to forget the item as well.
    offer_ = DesktopUpdateOffer::title(offer, policy_.currentBuild) ? std::move(offer) : std::nullopt;
    if (offerFolder_.empty()) return;
    // The receiver reads the file under the exact private-file rules, and
    // refuses links only at the state root (a home reached through a link is
    // common); the same opening here. Failures are ignored: it then simply
    // sees no change.
    auto folder = PrivateFiles::openFinalDirectory(offerFolder_, PrivateFiles::Modes::exact);
    if (!folder) return;
    const std::string name(DesktopUpdateOffer::fileName);
    if (offer_) {
        (void)PrivateFiles::replaceExact(folder->get(), name, DesktopUpdateOffer::encode(*offer_),
                                         DesktopUpdateOffer::maxFileBytes, ".desktop-update-");
    } else {
        ::unlinkat(folder->get(), name.c_str(), 0);
    }
}

// A failed read returns before found_, offer_ or the offer file is touched, so the result of an
// earlier read stays in force.
std::expected<std::optional<DesktopUpdateOffer::Offer>, DesktopUpdateError> DesktopUpdaterController::check()
{
    using Kind = DesktopUpdateError::Kind;
    // Every failure to read the feed is worth another try later, like the
    // update framework's feed errors.
    auto body = setup_.transport->get(policy_.feed, {UpdateFeed::maxBytes, setup_.feedDeadline});
    if (!body) {
        // The answer's status and the address tell a feed not yet published from a host that is down.
        std::string detail = Https::describe(body.error().error);
        if (body.error().status != 0) detail += " (HTTP " + std::to_string(body.error().status) + ")";
        return std::unexpected(failure(Kind::feedUnreachable, true, detail + " from " + policy_.feed));
    }
    auto items = UpdateFeed::read(*body, policy_.publicKey);
    if (!items) return std::unexpected(failure(Kind::feedRefused, true, UpdateFeed::describe(items.error())));

    std::optional<UpdateFeed::Item> best;
    std::uint64_t bestBuild = 0;
    for (auto& item : *items) {
        // Must come first: the build of an accepted item is dereferenced on the next line without
        // another test.
        if (!policy_.validate(item.build, item.url)) continue;
        const std::uint64_t build = *DesktopUpdatePolicy::build(item.build);
        // Strictly greater, starting from 0: of builds 41, 43 and 43 the first 43 wins, and a
        // build of 0 is never chosen.
        if (build > bestBuild) {
            bestBuild = build;
            best = std::move(item);
        }
    }
    found_ = best;
    if (!best) {
        setOffer(std::nullopt);
        return std::optional<DesktopUpdateOffer::Offer>{};
    }
    setOffer(DesktopUpdateOffer::Offer{best->version, bestBuild, best->critical});
    // When setOffer() dropped the offer, the item goes too, so prepare() answers nothingFound
    // instead of staging it.
    if (!offer_) found_.reset();
    return offer_;
}

// Sets prepared_ only after the last check has passed; a failure once the staging folder exists
// removes that folder and leaves nothing prepared.
std::expected<std::uint64_t, DesktopUpdateError> DesktopUpdaterController::prepare()
{
    using Kind = DesktopUpdateError::Kind;
    if (!found_) return std::unexpected(failure(Kind::nothingFound, false, "no update found"));
    const UpdateFeed::Item item = *found_;
    const std::uint64_t build = *DesktopUpdatePolicy::build(item.build);
    // The same build is already staged, so a repeated call costs no second download. Any other
    // staged build is deleted before the new one is fetched.
    if (prepared_ && prepared_->build == build) return build;
    discardPrepared();

    // Beside the bundle, so that the install is a rename on one file system.
    std::string folder = bundleParent() + "/." + bundleName() + std::string(stagingMarker) + "XXXXXX";
    // mkdtemp() replaces the six X in the string itself, so from here on folder holds the real
    // path, which the fail lambda also uses.
    if (!::mkdtemp(folder.data())) return std::unexpected(failure(Kind::io, false, "staging folder"));
    const auto fail = [&](DesktopUpdateError error) -> std::expected<std::uint64_t, DesktopUpdateError> {
        removeTree(folder);
        return std::unexpected(std::move(error));
    };

    const std::string archivePath = folder + "/archive";
    // The announced length caps the download: a longer answer is refused.
    auto downloaded = setup_.transport->download(item.url, archivePath, {item.length, setup_.archiveDeadline});
    if (!downloaded)
        return fail(failure(Kind::download, downloaded.error().transient(), Https::describe(downloaded.error().error)));
    const int fd = ::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail(failure(Kind::download, false, "archive unreadable"));
    // Verification and extraction share one open descriptor, so both read the same file whatever
    // happens to its path. A failed verification skips the extraction and passes its own error on.
    auto verified = UpdateArchive::verify(fd, item.length, item.signature, policy_.publicKey);
    auto extracted = verified ? setup_.extract(fd, folder, bundleName(), setup_.archiveLimits)
                              : std::expected<void, UpdateArchive::Error>(std::unexpected(verified.error()));
    ::close(fd);
    ::unlink(archivePath.c_str());
    if (!extracted) return fail(failure(Kind::archiveRefused, false, UpdateArchive::describe(extracted.error())));

    const std::string staged = folder + "/" + bundleName();
    // The build number from the feed goes in here, so the extracted bundle is held to the number
    // that was announced.
    auto checked = UpdateArchive::checkBundle(
        staged, {policy_.bundleIdentifier, std::string(TrustAnchors::productTeam()), build});
    if (!checked) return fail(failure(Kind::bundleRefused, false, UpdateArchive::describe(checked.error())));
    prepared_ = Prepared{build, folder};
    return build;
}

std::optional<std::uint64_t> DesktopUpdaterController::preparedBuild() const
{
    // A staged build must be above the running one: with build 50 running, a staged 50 counts as
    // none and a staged 51 is returned.
    if (!prepared_ || prepared_->build <= policy_.currentBuild) return std::nullopt;
    return prepared_->build;
}

std::optional<std::string> DesktopUpdaterController::stagedBundle() const
{
    if (!prepared_) return std::nullopt;
    return prepared_->stagingFolder + "/" + bundleName();
}

void DesktopUpdaterController::discardPrepared()
{
    if (prepared_) removeTree(prepared_->stagingFolder);
    prepared_.reset();
}

std::optional<pid_t> DesktopUpdaterController::installAtQuit(pid_t appPid, bool relaunch, char* const* environment,
                                                             bool foreground)
{
    // A value here means prepared_ is set, which the dereferences further down rely on.
    const auto build = preparedBuild();
    if (!build || setup_.helperPath.empty()) return std::nullopt;
    UpdateInstall::Request request;
    request.pid = appPid;
    request.bundle = setup_.bundlePath;
    request.staged = *stagedBundle();
    request.build = *build;
    request.executable = setup_.executableName;
    request.relaunch = relaunch;
    request.foreground = relaunch && foreground;
    // Taken before the helper exists and handed to it, so the staging folder
    // is never without its lock; ours closes here, the helper's stays.
    const UniqueFd lock = UpdateInstall::holdStaging(prepared_->stagingFolder);
    if (!lock) return std::nullopt;
    return UpdateInstall::spawnHelper(UpdateInstall::helperArguments(setup_.helperPath, request), environment,
                                      lock.get());
}

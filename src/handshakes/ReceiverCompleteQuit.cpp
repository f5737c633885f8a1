#include "handshakes/ReceiverCompleteQuit.h"

#include "common/RealPath.h"
#include "platform/Bundle.h"
#include "platform/RunningApplications.h"

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <utility>

namespace ReceiverCompleteQuit {

std::expected<Run, Failure> Run::start(std::vector<Application> applications, const std::string& bundlePath,
                                       const std::string& executablePath, const std::string& identifier,
                                       Clock::duration timeout, Clock::time_point now)
{
    Run run;
    for (auto& application : applications) {
        if (application.bundlePath == bundlePath && !application.isTerminated()) {
            run.matches_.push_back(std::move(application));
        }
    }
    // Nothing is asked to end unless every copy is the expected one.
    for (const auto& match : run.matches_) {
        if (match.executablePath != executablePath || match.identifier != identifier) {
            return std::unexpected(Failure::invalidMain);
        }
    }
    run.deadline_ = now + timeout;
    for (const auto& match : run.matches_) {
        if (!match.terminate()) return std::unexpected(Failure::mainNotStopped);
    }
    return run;
}

bool Run::ended() const
{
    for (const auto& match : matches_) {
        if (!match.isTerminated()) return false;
    }
    return true;
}

std::expected<bool, Failure> Run::poll(Clock::time_point now) const
{
    if (ended()) return true;
    if (now >= deadline_) return std::unexpected(Failure::mainNotStopped);
    return false;
}

namespace {

// What one bundle's Info.plist says, read once however many processes it runs.
struct BundleFacts {
    std::optional<std::string> identifier;
    std::optional<std::string> executable; // links resolved where it exists
};

BundleFacts factsOf(const std::string& bundlePath)
{
    const auto bundle = Bundle::open(bundlePath);
    if (!bundle) return {};
    auto executable = bundle->executablePath();
    if (executable) {
        if (auto resolved = realPath(*executable)) executable = std::move(resolved);
    }
    return {.identifier = bundle->identifier(), .executable = std::move(executable)};
}

// A process that could not be pinned has ended only when its pid is gone or
// names a later process; any other failure leaves it running as far as we know.
bool gone(const RunningApplications::Application& process)
{
    if (::kill(process.pid, 0) != 0 && errno == ESRCH) return true;
    const auto now = RunningApplications::read(process.pid, false);
    return now && now->startTicks != process.startTicks;
}

} // namespace

std::optional<std::vector<Application>> runningApplications(const OpenHandle& open)
{
    std::vector<Application> result;
    RunningApplications::Filter filter;
    filter.arguments = false;
    const auto scanned = RunningApplications::scan(filter);
    if (!scanned) return std::nullopt;
    std::map<std::string, BundleFacts> bundles;
    for (const auto& process : *scanned) {
        if (!process.bundlePath) continue;
        const auto bundle = realPath(*process.bundlePath);
        if (!bundle) continue;
        auto known = bundles.find(*bundle);
        if (known == bundles.end()) known = bundles.emplace(*bundle, factsOf(*bundle)).first;
        // Code replaced on disk still names the path it was started from.
        const auto executable = process.codeChanged ? std::optional<std::string>(process.executablePath)
                                                    : realPath(process.executablePath);
        // Helpers beside the main executable (the update helper) are tools of
        // the app, not the app.
        if (known->second.executable && executable != known->second.executable) continue;
        // A handle pins this very process.
        auto handle = std::shared_ptr<const RunningApplications::Handle>();
        if (auto opened = open(process)) {
            handle = std::make_shared<const RunningApplications::Handle>(std::move(*opened));
        }
        const bool ended = !handle && gone(process);
        result.push_back(Application{
            .bundlePath = *bundle,
            .executablePath = executable,
            .identifier = known->second.identifier,
            .isTerminated = [handle, ended] { return handle ? handle->ended() : ended; },
            .terminate = [handle, ended] { return handle ? handle->terminate() : ended; },
        });
    }
    return result;
}

} // namespace ReceiverCompleteQuit

// The process finder over the test bundle's copy: receiver executables held
// at their first instruction stand for running receivers, so nothing runs.

#include "desktop/supervision/SupervisionHarness.h"

#include "desktop/supervision/ReceiverProcessFinder.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace SupervisionTest;

namespace {

// Builds a finder over a fresh installation for each test. The members must keep their order: the
// system is made from the installation and the loop, and the finder's context from the
// configuration and the system.
class ProcessFinder : public ::testing::Test {
protected:
    // Runs even after a fatal assertion, so a failed test also gets its leftover processes ended.
    void TearDown() override { installation.endLeftovers(); }

    // Keeps the finder's order, so an expected vector checks which receivers were found, how many,
    // and in what order.
    std::vector<std::int32_t> pids(const std::vector<ReceiverProcessFinder::Application>& applications) const
    {
        std::vector<std::int32_t> result;
        for (const auto& application : applications) result.push_back(application.pid());
        return result;
    }

    Installation installation;
    Loop loop;
    ReceiverCoordination::Configuration configuration = installation.configuration();
    ReceiverCoordination::System system = installation.system(loop);
    ReceiverProcessFinder finder{ReceiverProcessFinder::Context::from(configuration, system)};
};

TEST_F(ProcessFinder, ThePlacesOfTheEmbeddedReceiverAndOfItsRetiredCopyAreResolved)
{
    EXPECT_EQ(finder.stateRoot(), installation.stateRoot.string());
    const auto paths = finder.paths();
    ASSERT_TRUE(paths);
    // The expected paths are made canonical too, as the temporary folder may itself be reached
    // through a link and the plain strings would then differ.
    EXPECT_EQ(paths->embedded, fs::canonical(installation.receiver).string());
    EXPECT_EQ(paths->expectedExecutable, fs::canonical(installation.receiverExecutable()).string());
    // Only the desktop bundle's path is made canonical, since no retired tree exists in this test;
    // the rest is appended as text. The finder must name this place even while it is empty.
    EXPECT_EQ(paths->retired, fs::canonical(installation.desktop).string() + ".retired/" +
                                  std::string(ReceiverCoordination::embeddedName));

    fs::remove_all(installation.receiver);
    EXPECT_FALSE(finder.paths()) << "no embedded bundle, no places";
}

TEST_F(ProcessFinder, OnlyTheMenuBarPersonalityOfTheReceiverExecutableIsAReceiverApp)
{
    // Three processes run the same executable and differ only in their arguments. The one without
    // arguments is the receiver app; the relay watcher and the --claude-mcp host must be left out.
    HeldCommand app(installation.receiverExecutable(), {});
    HeldCommand watcher(installation.receiverExecutable(), installation.relayWatch());
    HeldCommand host(installation.receiverExecutable(), {"--claude-mcp"});
    ASSERT_GT(app.pid(), 0);
    ASSERT_GT(watcher.pid(), 0);
    ASSERT_GT(host.pid(), 0);

    const auto running = finder.runningReceivers();
    ASSERT_TRUE(running);
    EXPECT_EQ(pids(*running), std::vector<std::int32_t>{app.pid()});
    const auto paths = finder.paths();
    ASSERT_TRUE(paths);
    EXPECT_TRUE(finder.ours(running->front(), *paths));
    EXPECT_FALSE(finder.stale(running->front(), *paths)) << "it runs the embedded file";
    // The held commands are children of the test process, which makes the expected parent known.
    EXPECT_EQ(finder.processParent(app.pid()), ::getpid());
    EXPECT_TRUE(finder.installedHelper());
    EXPECT_TRUE(finder.diagnosticProcesses().helper);
    EXPECT_FALSE(finder.diagnosticProcesses().worker) << "no service holds the lock";
    EXPECT_TRUE(app.untouched() && watcher.untouched() && host.untouched()) << "finding ends nobody";
}

TEST_F(ProcessFinder, AgeIsMeasuredOnTheSystemsBootClock)
{
    HeldCommand app(installation.receiverExecutable(), {});
    ASSERT_GT(app.pid(), 0);
    const auto running = finder.runningReceivers();
    ASSERT_TRUE(running);
    // Guards the calls of front() below, which need a list that is not empty.
    ASSERT_EQ(running->size(), 1U);
    const auto young = finder.age(running->front());
    ASSERT_TRUE(young);
    loop.skip(std::chrono::seconds(31));
    const auto old = finder.age(running->front());
    ASSERT_TRUE(old);
    // Only the difference is checked, because the first age depends on how long the test has run
    // so far. Real time may add to the 31 skipped seconds, hence at least rather than exactly.
    EXPECT_GE(old->count() - young->count(), 31.0);
}

TEST_F(ProcessFinder, AReceiverOfARemovedBundleCountsOnlyFromTheRetiredTree)
{
    // A copy beside the app under another name runs the same identifier, but
    // once removed it is no longer known; the retired tree stays this installation's.
    const auto retired = installation.copyTo(installation.desktop.string() + std::string(ReceiverCoordination::retiredSuffix));
    // The control for the retired copy: the same files in a place that does not belong to this
    // installation.
    const auto other = installation.copyTo(fs::path(installation.temp.path()) / "Other.app");
    HeldCommand fromRetired(retired / "Contents/MacOS/MovraDesktopReceiver", {});
    HeldCommand fromOther(other / "Contents/MacOS/MovraDesktopReceiver", {});
    ASSERT_GT(fromRetired.pid(), 0);
    ASSERT_GT(fromOther.pid(), 0);
    auto running = finder.runningReceivers();
    ASSERT_TRUE(running);
    EXPECT_EQ(running->size(), 2U) << "both bundles name the receiver's identifier";

    // Linux keeps a process running after its executable is unlinked, so both receivers are still
    // alive for the next scan. From here on their bundles can no longer be read for an identifier.
    fs::remove_all(fs::path(installation.desktop.string() + ".retired"));
    fs::remove_all(fs::path(installation.temp.path()) / "Other.app");
    running = finder.runningReceivers();
    ASSERT_TRUE(running);
    // Both were listed while their bundles existed. Now only the path under the retired tree still
    // ties a process to this installation.
    EXPECT_EQ(pids(*running), std::vector<std::int32_t>{fromRetired.pid()});
    const auto paths = finder.paths();
    ASSERT_TRUE(paths);
    EXPECT_TRUE(finder.ours(running->front(), *paths));
    // Ours and stale hold together: the process belongs to this installation but does not run the
    // embedded file.
    EXPECT_TRUE(finder.stale(running->front(), *paths)) << "its code is no longer the embedded file";
}

TEST_F(ProcessFinder, ProcessesThatCannotBeListedAreAFailureNotNone)
{
    // The finder reads only its context: here a scan that cannot list /proc.
    ReceiverProcessFinder::Context context{installation.desktop.string(), configuration.identifier, configuration.endpoint,
                                           installation.stateRoot.string(), [] { return 0.0; },
                                           [](const RunningApplications::Filter&) {
                                               // std::unexpect builds the error in place, so the
                                               // scan reports that it failed instead of returning
                                               // an empty list.
                                               return std::expected<std::vector<RunningApplications::Application>,
                                                                    RunningApplications::Error>(
                                                   std::unexpect, RunningApplications::Error::unavailable);
                                           }};
    const ReceiverProcessFinder unlisted(std::move(context));
    const auto running = unlisted.runningReceivers();
    ASSERT_FALSE(running);
    // The scan's own error is translated into the coordination failure. An empty list here would
    // tell the caller that no receiver runs, which nobody has established.
    EXPECT_EQ(running.error(), ReceiverCoordination::Failure::invalid);
    // These two answers have no room for an error, so a failed scan reads as "no helper".
    EXPECT_FALSE(unlisted.installedHelper());
    EXPECT_FALSE(unlisted.diagnosticProcesses().helper);
}

} // namespace

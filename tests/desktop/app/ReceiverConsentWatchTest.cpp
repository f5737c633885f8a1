/*
 * Runs two file watches on one folder through a Qt event loop and checks which of them reports.
 * The fixture starts one watch for request.json and one for app.json; a test then changes the disk
 * and pumps events until a callback has left its mark in calls or leaseChanges.
 */
#include "desktop/app/ReceiverConsentWatch.h"
#include "desktop/supervision/ReceiverConsentStore.h"
#include "support/QtWaitUntil.h"
#include "support/TempDir.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace {

// Built on first use and kept until the process ends. argc and argv are static too, because
// QCoreApplication holds on to them for its whole life.
QCoreApplication& application()
{
    static int argc = 1;
    static char name[] = "receiver_consent_watch_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

class ConsentWatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        application();
        ASSERT_TRUE(store.prepare());
        watch.emplace(folder, "request.json", [this](bool watching) { calls.push_back(watching); });
        lease.emplace(folder, "app.json", [this](bool) { ++leaseChanges; });
    }

    TestSupport::TempDir temp;
    ReceiverConsentStore store{temp.path() + "/state"};
    std::string folder = temp.path() + "/state/integrated-auth";
    std::vector<bool> calls; // the `watching` of each report
    // Declared after calls, so it is destroyed first and its callback cannot write into a vector
    // that is gone.
    std::optional<ReceiverConsentWatch> watch;
    // Reports changes of the lease, which the bridge writes itself every few seconds.
    int leaseChanges = 0;
    std::optional<ReceiverConsentWatch> lease;
};

TEST_F(ConsentWatch, EveryWayTheRequestChangesIsReportedAndNothingElse)
{
    ASSERT_TRUE(watch->watching());
    struct Case {
        const char* label;
        std::function<void()> change;
    };
    const std::string request = folder + "/request.json";
    const std::vector<Case> cases{
        {"written by a rename", [&] { ASSERT_TRUE(store.write("request.json", R"({"a":1})")); }},
        {"replaced by a rename", [&] { ASSERT_TRUE(store.write("request.json", R"({"a":2})")); }},
        {"its mode changed", [&] { ::chmod(request.c_str(), 0644); }},
        {"removed", [&] { std::filesystem::remove(request); }},
    };
    // The order matters: the file must exist before it can be replaced, have its mode changed or
    // be removed. Clearing calls first ties the report to this step.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        calls.clear();
        c.change();
        ASSERT_TRUE(TestSupport::waitUntilPumping([&] { return !calls.empty(); }));
        EXPECT_TRUE(calls.back());
    }

    // The lease's own writes wake the lease's watch and no other: once that one
    // has its report, the request's watch has had the same chance to report.
    calls.clear();
    ASSERT_TRUE(store.write("app.json", R"({"b":1})"));
    ASSERT_TRUE(TestSupport::waitUntilPumping([&] { return leaseChanges > 0; }));
    TestSupport::pumpEvents();
    EXPECT_TRUE(calls.empty());
}

TEST_F(ConsentWatch, AFolderThatGoesAwayEndsTheWatchAndSaysSo)
{
    std::filesystem::remove_all(folder);
    // Looks at the last report alone, so earlier ones that still say true do not disturb the wait.
    ASSERT_TRUE(TestSupport::waitUntilPumping([&] { return !calls.empty() && !calls.back(); }));
    EXPECT_FALSE(watch->watching());
}

} // namespace

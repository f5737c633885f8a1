// The login-item requests, through the receiver model and alone: which
// desktop process is asked, that an answer counts only while that process
// still runs, that the embedded model keeps asking at the pace its answer
// calls for, and that an answer which finds its client gone does nothing.

#include "handshakes/ReceiverWebAuthentication.h"
#include "receiver/core/ReceiverLoginItemClient.h"
#include "receiver/core/ReceiverModelHarness.h"
#include "support/ReadyChild.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>
#include <unistd.h>

using namespace ReceiverTest;
using namespace std::chrono_literals;
using ReceiverLoginItem::Operation;
using ReceiverLoginItem::State;

namespace {

BundleOptions embedded(bool loginItemVersion)
{
    BundleOptions options;
    (*options.outer)["CFBundleExecutable"] = "Movra Desktop";
    if (loginItemVersion) (*options.outer)["MovraLoginItemVersion"] = 1;
    return options;
}

// A stand-in process under the bundle's own executable name `name`, so that
// the model finds it as the desktop app (or its update helper) would be found.
std::string installStandIn(const Bundle& bundle, const char* name)
{
    const auto folder = bundle.outer() / "Contents/MacOS";
    std::filesystem::create_directories(folder);
    const std::string path = (folder / name).string();
    // copy_file throws if the target already exists, so a given name can be installed only once
    // per bundle.
    std::filesystem::copy_file(RECEIVER_RUNNING_CHILD, path);
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
    return path;
}

// The arguments of one request as the worker thread received them, kept so that the test can
// compare them with the process it started.
struct Asked {
    Operation operation;
    std::int32_t pid;
    std::string executable;
};

} // namespace

// Each row builds its own bundle and model, starts the processes it calls for and asks for the
// status twice. The request is held open by a flag, which gives the test time to look at the
// model, or end the desktop app, between the question and the answer.
TEST(ReceiverLoginItemClient, TheRunningDesktopAppIsAskedAndItsAnswerCountsWhileItRuns)
{
    application();
    const State enabled{.enabled = true, .canChange = true, .authentication = std::string("signedIn")};
    const struct {
        std::string name;
        bool loginItemVersion;
        bool desktopRuns;
        std::optional<State> answer;
        bool desktopEndsMeanwhile;
        bool asks;
        std::optional<State> status;
        // Kept apart from status because the two can differ: after a failed request there is no
        // status, yet the process that was asked still runs, so its pid stays known. Both are
        // empty once that process has ended.
        bool ownerKnown;
        // The update helper beside the app's executable runs, started first.
        bool helperRuns = false;
    } cases[] = {
        {"an answer", true, true, enabled, false, true, enabled, true},
        {"a failed request", true, true, std::nullopt, false, true, std::nullopt, true},
        {"the desktop app ends before the answer is stored", true, true, enabled, true, true, std::nullopt, false},
        {"no login-item version", false, true, enabled, false, false, std::nullopt, false},
        {"no desktop app running", true, false, enabled, false, false, std::nullopt, false},
        {"only the update helper running", true, false, enabled, false, false, std::nullopt, false, true},
        {"the update helper and the desktop app", true, true, enabled, false, true, enabled, true, true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Bundle bundle(embedded(test.loginItemVersion));
        const std::string desktopExecutable = installStandIn(bundle, "Movra Desktop");
        const std::string helperExecutable = installStandIn(bundle, "movra-update-helper");
        // Declared outside the condition so that the helper lives until the end of the row. In the
        // last row it is already running when the desktop app starts, so picking the first process
        // found in the bundle's folder would ask the wrong one.
        std::optional<TestSupport::ReadyChild> helper;
        if (test.helperRuns) {
            helper.emplace(helperExecutable, std::vector<std::string>{helperExecutable});
            ASSERT_TRUE(helper->ready());
        }
        std::optional<TestSupport::ReadyChild> desktop;
        if (test.desktopRuns) {
            desktop.emplace(desktopExecutable, std::vector<std::string>{desktopExecutable});
            ASSERT_TRUE(desktop->ready());
        }

        TemporaryDirectory home;
        std::int64_t nowMs = 1700000000000;
        bundle.scenario({{"stayAfterInputEnd", true}});
        auto system = modelSystem(bundle, home, nowMs, std::make_shared<RecordingWorkspace>());
        system.integratedMode = true;
        system.displayEnvironment = ReceiverHostPresentation::Environment::dev;
        auto asked = std::make_shared<std::vector<Asked>>();
        auto release = std::make_shared<std::atomic<bool>>(false);
        // Runs on the model's worker thread and blocks until release is set. The flag and the list
        // are shared by value, so they stay valid for as long as the request needs them.
        system.loginItemRequest = [asked, release, answer = test.answer](Operation operation, std::int32_t pid,
                                                                          const std::string& executable) {
            asked->push_back({operation, pid, executable});
            while (!release->load()) std::this_thread::sleep_for(5ms);
            return answer;
        };
        auto model = std::make_unique<ReceiverModel>(std::move(system));
        ASSERT_TRUE(waitUntilPumping([&] { return model->serviceReady(); }));

        model->updateLoginItem(Operation::status);
        model->updateLoginItem(Operation::status);  // one request at a time
        if (test.asks) {
            EXPECT_TRUE(model->loginItemChanging());
            // The request has already been accepted for a live process here, and its answer is
            // still held back. Ending the process now makes the model find it gone when it comes
            // to store the answer.
            if (test.desktopEndsMeanwhile) {
                ::kill(desktop->pid(), SIGKILL);
                // A killed child keeps its entry in the process table until its parent waits for
                // it, so it is collected before the answer is let through.
                desktop->reap();
            }
            release->store(true);
            ASSERT_TRUE(waitUntilPumping([&] { return !model->loginItemChanging(); }));
            // Still one after the request has finished: the second updateLoginItem call was
            // dropped, not queued. Reading the list without a lock works because the worker added
            // its entry before loginItemChanging turned false.
            ASSERT_EQ(asked->size(), 1U);
            EXPECT_EQ(asked->front().operation, Operation::status);
            EXPECT_EQ(asked->front().pid, desktop->pid());
            EXPECT_EQ(asked->front().executable, desktopExecutable);
        } else {
            // Nothing should be waiting in these rows, but a request started by mistake would
            // otherwise loop for ever on its worker thread instead of failing the checks below.
            release->store(true);
            EXPECT_FALSE(model->loginItemChanging());
            EXPECT_TRUE(asked->empty());
        }
        EXPECT_EQ(model->loginItemStatus(), test.status);
        EXPECT_EQ(model->loginItemOwnerPID().has_value(), test.ownerKnown);
        endModel(model);
    }
}

TEST(ReceiverLoginItemClient, TheTrayAsksOncePerNewTenSecondPeriodWhileShown)
{
    application();
    Bundle bundle(embedded(true));
    const std::string desktopExecutable = installStandIn(bundle, "Movra Desktop");
    TestSupport::ReadyChild desktop(desktopExecutable, {desktopExecutable});
    ASSERT_TRUE(desktop.ready());
    TemporaryDirectory home;
    std::int64_t nowMs = 1700000000000;
    bundle.scenario({{"stayAfterInputEnd", true}});
    auto system = modelSystem(bundle, home, nowMs, std::make_shared<RecordingWorkspace>());
    system.integratedMode = true;
    auto asked = std::make_shared<std::atomic<int>>(0);
    // Linux thread ids are not reused soon, unlike std::thread::id.
    auto threads = std::make_shared<std::vector<pid_t>>();
    system.loginItemRequest = [asked, threads](Operation, std::int32_t, const std::string&) {
        // A plain vector is enough because requests run one at a time and the test reads it only
        // after the last one has finished.
        threads->push_back(::gettid());
        ++*asked;
        return std::optional<State>(State{});
    };
    auto model = std::make_unique<ReceiverModel>(std::move(system));
    ASSERT_TRUE(waitUntilPumping([&] { return model->serviceReady(); }));

    // Periods are fixed ten-second blocks of the clock, not time since the last ask. The first two
    // ticks fall in block 170000000 (time divided by 10000), and the first tick only notes the
    // block. 1700000010000 opens block 170000001 and asks, though it comes 1 ms after the tick
    // before; 1700000019000 is in the same block; 1700000020001 opens the next.
    const struct {
        std::int64_t at;
        int asks;
    } ticks[] = {{1700000000500, 0}, {1700000009999, 0}, {1700000010000, 1}, {1700000019000, 1}, {1700000020001, 2}};
    for (const auto& tick : ticks) {
        SCOPED_TRACE(tick.at);
        model->trayShownTick(tick.at);
        // Returns at once after a tick that asked nothing. After one that did, the request must
        // finish first, since an ask made while another is under way is dropped.
        ASSERT_TRUE(waitUntilPumping([&] { return !model->loginItemChanging(); }));
        EXPECT_EQ(asked->load(), tick.asks);
    }
    // Hiding forgets the noted block. Without this call the next tick, in block 170000003, would
    // count as a new period and ask a third time.
    model->trayHidden();
    model->trayShownTick(1700000030000);  // shown again: the first tick asks nothing
    EXPECT_EQ(asked->load(), 2);
    // A direct ask, independent of the tray's periods, brings the total to three requests: two
    // from the ticks and this one.
    model->updateLoginItem(Operation::status);
    ASSERT_TRUE(waitUntilPumping([&] { return !model->loginItemChanging(); }));
    // Every request ran on one kept thread, not the main one and not one per tick.
    ASSERT_EQ(threads->size(), 3U);
    EXPECT_NE(threads->front(), ::gettid());
    EXPECT_EQ(std::set<pid_t>(threads->begin(), threads->end()).size(), 1U);
    endModel(model);
}

// The model may go while a request still waits for the desktop app's answer:
// the answer then finds no model and is dropped.
TEST(ReceiverLoginItemClient, AnAnswerArrivingAfterTheModelWentIsDropped)
{
    application();
    Bundle bundle(embedded(true));
    const std::string desktopExecutable = installStandIn(bundle, "Movra Desktop");
    TestSupport::ReadyChild desktop(desktopExecutable, {desktopExecutable});
    ASSERT_TRUE(desktop.ready());
    TemporaryDirectory home;
    std::int64_t nowMs = 1700000000000;
    bundle.scenario({{"stayAfterInputEnd", true}});
    auto system = modelSystem(bundle, home, nowMs, std::make_shared<RecordingWorkspace>());
    system.integratedMode = true;
    // Three signals order the two threads: entered tells the test that the request is running,
    // release lets it go on, and answered tells that it is about to return.
    auto entered = std::make_shared<std::atomic<bool>>(false);
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto answered = std::make_shared<std::atomic<bool>>(false);
    system.loginItemRequest = [entered, release, answered](Operation, std::int32_t, const std::string&) {
        entered->store(true);
        while (!release->load()) std::this_thread::sleep_for(1ms);
        answered->store(true);
        return std::optional<State>(State{.enabled = true});
    };
    auto model = std::make_unique<ReceiverModel>(std::move(system));
    ASSERT_TRUE(waitUntilPumping([&] { return model->serviceReady(); }));
    model->updateLoginItem(Operation::status);
    // Without this wait the model could end before the worker had reached the request, and the
    // case of an answer still on its way would not be tested.
    ASSERT_TRUE(waitUntilPumping([&] { return entered->load(); }));
    // The request is still blocked here and is released only on the next line, so ending the model
    // must not wait for its worker; if it did, the test would hang.
    endModel(model);
    release->store(true);
    ASSERT_TRUE(waitUntilPumping([&] { return answered->load(); }));
    // Whatever the worker posted is delivered now, to nobody.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

// The embedded model keeps asking on its own, shown tray or not: first at
// start, then at the pace its last answer calls for, one ask due at a time.
TEST(ReceiverLoginItemClient, TheEmbeddedModelAsksAgainBeforeItsAnswerAgesOut)
{
    application();
    Bundle bundle(embedded(true));
    const std::string desktopExecutable = installStandIn(bundle, "Movra Desktop");
    TestSupport::ReadyChild desktop(desktopExecutable, {desktopExecutable});
    ASSERT_TRUE(desktop.ready());
    TemporaryDirectory home;
    std::int64_t nowMs = 1700000000000;
    bundle.scenario({{"stayAfterInputEnd", true}});
    auto system = modelSystem(bundle, home, nowMs, std::make_shared<RecordingWorkspace>());
    system.integratedMode = true;
    // Stands for one scheduled ask. An empty fire means it has already run, and cancelled is set
    // by the function that schedule hands back; a task with neither is pending.
    struct Task {
        double seconds;
        std::function<void()> fire;
        bool cancelled = false;
    };
    auto tasks = std::make_shared<std::vector<std::shared_ptr<Task>>>();
    system.schedule = [tasks](double seconds, std::function<void()> fire) {
        auto task = std::make_shared<Task>(Task{seconds, std::move(fire)});
        tasks->push_back(task);
        return std::function<void()>([task] { task->cancelled = true; });
    };
    auto answer = std::make_shared<std::optional<State>>();
    auto asked = std::make_shared<std::atomic<int>>(0);
    system.loginItemRequest = [answer, asked](Operation, std::int32_t, const std::string&) {
        ++*asked;
        return *answer;
    };
    auto model = std::make_unique<ReceiverModel>(std::move(system));
    ASSERT_TRUE(waitUntilPumping([&] { return model->serviceReady(); }));
    // The ask due now: the last task scheduled and neither fired nor cancelled.
    const auto due = [&]() -> std::shared_ptr<Task> {
        std::vector<std::shared_ptr<Task>> pending;
        for (const auto& task : *tasks) {
            if (!task->cancelled && task->fire) pending.push_back(task);
        }
        // Null for no pending task and also for more than one, so a check that due() is not null
        // proves that exactly one ask is pending.
        return pending.size() == 1 ? pending.front() : nullptr;
    };
    ASSERT_NE(due(), nullptr);
    EXPECT_EQ(due()->seconds, 0.0) << "the first ask waits for nothing";

    const double at = static_cast<double>(nowMs);
    const State signedIn{.authentication = std::string("authenticated"), .authenticationCheckedAtMs = at};
    // The clock stands still at nowMs, so ages are exact. A value is asked for again when it
    // reaches 15 s: one checked just now waits 15 s, one 10 s old waits the remaining 5 s. A check
    // under way is the exception: at 0.5 s old it would have 14.5 s left, but is asked about again
    // after 2 s. Without a check time, or without an answer, the wait is the full 15 s.
    const struct {
        const char* name;
        std::optional<State> answer;
        double next;
    } steps[] = {
        {"a value vouched for just now", signedIn, 15.0},
        {"a check under way", State{.authentication = std::string("checking"), .authenticationCheckedAtMs = at - 500},
         2.0},
        {"a value 10 s old", State{.authentication = std::string("signedOut"), .authenticationCheckedAtMs = at - 10000},
         5.0},
        {"no web-login fields", State{.enabled = true}, 15.0},
        {"a failed ask", std::nullopt, 15.0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        *answer = step.answer;
        const int before = asked->load();
        const auto task = due();
        ASSERT_NE(task, nullptr);
        // The callback is taken out before it runs, so this task no longer counts as pending when
        // the callback or the answer schedules the next one; otherwise due() would see two.
        std::exchange(task->fire, nullptr)();
        ASSERT_TRUE(waitUntilPumping([&] { return asked->load() == before + 1 && !model->loginItemChanging(); }));
        // Holds for the failed ask as well: nullopt replaces the status stored by the step before,
        // so an old value does not linger.
        EXPECT_EQ(model->loginItemStatus(), step.answer);
        ASSERT_NE(due(), nullptr) << "exactly one ask is due";
        EXPECT_EQ(due()->seconds, step.next);
    }

    // An ask of the tray's own replaces the one due.
    *answer = signedIn;
    // Held in its own pointer, because after the update due() returns the new task and the old one
    // could no longer be checked.
    const auto replaced = due();
    model->updateLoginItem(Operation::status);
    ASSERT_TRUE(waitUntilPumping([&] { return !model->loginItemChanging(); }));
    EXPECT_TRUE(replaced->cancelled);
    ASSERT_NE(due(), nullptr);
    EXPECT_EQ(due()->seconds, 15.0);

    // With the desktop app gone the model looks for one again at the plain pace.
    ::kill(desktop.pid(), SIGKILL);
    desktop.reap();
    const int before = asked->load();
    // With no desktop process to ask, all of this happens inside the callback: no request goes
    // out, the status is cleared and the next look is scheduled. That is why the checks follow
    // without pumping events.
    std::exchange(due()->fire, nullptr)();
    EXPECT_EQ(asked->load(), before);
    EXPECT_FALSE(model->loginItemStatus().has_value());
    ASSERT_NE(due(), nullptr);
    EXPECT_EQ(due()->seconds, 15.0);
    endModel(model);
}

// The client alone, with the main thread's queue played by a list the test
// runs: the answer is announced and stored when its job runs, and a job that
// runs after the client went touches nothing.
TEST(ReceiverLoginItemClient, ThePostedAnswerIsStoredOnlyWhileTheClientStands)
{
    Bundle bundle(embedded(true));
    const std::string desktopExecutable = installStandIn(bundle, "Movra Desktop");
    TestSupport::ReadyChild desktop(desktopExecutable, {desktopExecutable});
    ASSERT_TRUE(desktop.ready());
    const State answer{.enabled = true, .canChange = true};

    for (const bool clientStays : {true, false}) {
        SCOPED_TRACE(clientStays ? "client stays" : "client gone");
        auto jobs = std::make_shared<std::vector<std::function<void()>>>();
        // The worker thread adds jobs while the test thread counts and runs them, so each access
        // to the list takes this lock.
        auto jobsLock = std::make_shared<std::mutex>();
        std::vector<ReceiverLoginItemClient::Change> changes;
        ReceiverLoginItemClient::Services services;
        services.mayAsk = [] { return true; };
        services.embeddedBundle = bundle.bundle().string();
        services.ask = [answer](Operation, std::int32_t, const std::string&) { return std::optional<State>(answer); };
        services.post = [jobs, jobsLock](std::function<void()> job) {
            const std::lock_guard held(*jobsLock);
            jobs->push_back(std::move(job));
        };
        // Captured by reference, so the list has to be declared before the client and outlive it.
        services.willChange = [&changes](ReceiverLoginItemClient::Change change) { changes.push_back(change); };
        auto client = std::make_unique<ReceiverLoginItemClient>(std::move(services));

        client->update(Operation::status);
        EXPECT_TRUE(client->changing());
        ASSERT_TRUE(TestSupport::waitUntil([&] {
            const std::lock_guard held(*jobsLock);
            return jobs->size() == 1;
        }));
        // The answer has arrived but sits in the posted job; the client's state changes only when
        // that job runs on the test's thread.
        EXPECT_FALSE(client->status().has_value());
        if (!clientStays) client.reset();
        // Counted after the client may have been destroyed, so that anything announced on the way
        // out is not blamed on the job.
        const auto before = changes.size();
        {
            // The job runs under the lock, which std::mutex does not let the same thread take
            // twice, so a job that posted another one from here would deadlock.
            const std::lock_guard held(*jobsLock);
            jobs->front()();
        }
        if (!clientStays) {
            EXPECT_EQ(changes.size(), before);
            // The client pointer is empty in this round, so the checks below must not be reached.
            continue;
        }
        EXPECT_EQ(client->status(), answer);
        EXPECT_EQ(client->ownerPID(), desktop.pid());
        EXPECT_FALSE(client->changing());
        using Change = ReceiverLoginItemClient::Change;
        // The first entry comes from update itself, the other three from the job: the status is
        // announced, then the owner, and the end of the request last.
        EXPECT_EQ(changes, (std::vector<Change>{Change::changing, Change::status, Change::ownerPID, Change::changing}));
    }
}

// The client's own pace: one ask due at a time, none while it may not ask,
// and a timer that fires after the client went asks nothing.
TEST(ReceiverLoginItemClient, OneAskIsDueAtATimeAndNoneOutlivesTheClient)
{
    struct Due {
        std::chrono::milliseconds delay;
        std::function<void()> fire;
        // A shared flag rather than a plain bool, because the vector moves its elements as it
        // grows; the cancel function holds the flag itself and still reaches it afterwards.
        std::shared_ptr<bool> cancelled = std::make_shared<bool>(false);
    };
    std::vector<Due> timers;
    bool mayAsk = false;
    int asks = 0;
    ReceiverLoginItemClient::Services services;
    services.mayAsk = [&mayAsk] { return mayAsk; };
    // No bundle: an ask finds no desktop app, clears and looks again later.
    services.ask = [&asks](Operation, std::int32_t, const std::string&) {
        ++asks;
        return std::optional<State>();
    };
    services.schedule = [&timers](std::chrono::milliseconds delay, std::function<void()> fire) {
        timers.push_back({delay, std::move(fire)});
        return std::function<void()>([cancelled = timers.back().cancelled] { *cancelled = true; });
    };
    auto client = std::make_unique<ReceiverLoginItemClient>(std::move(services));

    // While mayAsk returns false the ask is not even scheduled, so nothing is left over to fire
    // once asking becomes allowed.
    client->askIn(0);
    EXPECT_TRUE(timers.empty()) << "not embedded, or in preview or review";
    mayAsk = true;
    client->askIn(0);
    // A later ask takes the place of the one due, whatever their delays: the first timer, due at
    // once, is cancelled in favour of the one in 5000 ms.
    client->askIn(5000);
    ASSERT_EQ(timers.size(), 2U);
    EXPECT_TRUE(*timers[0].cancelled);
    EXPECT_FALSE(*timers[1].cancelled);
    EXPECT_EQ(timers[1].delay, std::chrono::milliseconds(5000));

    timers[1].fire();
    ASSERT_EQ(timers.size(), 3U) << "without a desktop app it looks again at the plain pace";
    EXPECT_EQ(timers[2].delay, std::chrono::milliseconds(ReceiverWebAuthentication::askAgainMs));
    // The timer ran, but with no bundle there is no desktop process to find, so the request
    // function was not reached.
    EXPECT_EQ(asks, 0);

    client.reset();
    // The test fires the timer by hand, cancelled or not, so the callback itself has to notice
    // that its client is gone; a fourth timer would show that it had carried on.
    timers[2].fire();
    EXPECT_EQ(timers.size(), 3U);
}

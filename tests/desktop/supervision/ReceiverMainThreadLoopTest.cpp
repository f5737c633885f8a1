// The coordinator's loop hooks on a real Qt event loop: timers that fire once
// or not at all once cancelled, and a pidfd watch that reports a process's end.

#include "desktop/supervision/views/ReceiverMainThreadLoop.h"
#include "platform/RunningApplications.h"
#include "support/TimeScale.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <thread>

using namespace std::chrono_literals;

namespace {

// One core application for all the tests in this file, made on first use. It keeps references to
// argc and argv, so these are static too.
QCoreApplication& application()
{
    static int argc = 1;
    static char name[] = "loop-test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication instance(argc, argv);
    return instance;
}

// Runs the event loop on the calling thread until done() holds or the time is up. done() is asked
// once more at the end, so a condition met by the last events still counts. Given a condition that
// is never true, it serves as a wait that keeps events moving.
bool runUntil(const std::function<bool()>& done, int ms = 5000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

} // namespace

TEST(ReceiverMainThreadLoop, TimersFireOnceAfterTheirDelayUnlessCancelled)
{
    application();
    QObject context;
    int fired = 0;
    int cancelledFired = 0;
    QElapsedTimer clock;
    clock.start();
    qint64 firedAt = 0;
    // The returned cancel is dropped here and the timer must fire all the same: letting go of it
    // does not cancel.
    ReceiverMainThreadLoop::schedule(&context, 150ms, [&] {
        ++fired;
        firedAt = clock.elapsed();
    });
    // Due at 50 ms, before the other timer's 150 ms, so a cancel that failed would have shown by
    // the time fired changes.
    auto cancel = ReceiverMainThreadLoop::schedule(&context, 50ms, [&] { ++cancelledFired; });
    cancel();
    ASSERT_TRUE(runUntil([&] { return fired > 0; }));
    // Another 200 ms is longer than the 150 ms delay, so a repeating timer would fire again and be
    // counted.
    runUntil([] { return false; }, 200);
    EXPECT_EQ(fired, 1);
    // Leaves 10 ms of slack; the 5% by which a coarse Qt timer may be early is 7.5 ms here.
    EXPECT_GE(firedAt, 140);
    EXPECT_EQ(cancelledFired, 0);
    cancel(); // a second cancel is harmless
}

TEST(ReceiverMainThreadLoop, APidfdWatchReportsTheEndOfTheProcess)
{
    application();
    QObject context;
    const pid_t child = ::fork();
    // The child only sleeps until it is killed, and _exit() keeps it from running the test
    // program's exit handlers.
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    const auto process = RunningApplications::read(child, false);
    ASSERT_TRUE(process);
    auto handle = RunningApplications::Handle::open(*process);
    ASSERT_TRUE(handle);
    int ended = 0;
    auto cancel = ReceiverMainThreadLoop::watchReadable(&context, handle->fd(), [&] { ++ended; });
    runUntil([] { return false; }, 100);
    EXPECT_EQ(ended, 0) << "not while it runs";
    ::kill(child, SIGKILL);
    // A pidfd turns readable when the process ends, even before it is reaped. Reaping last also
    // keeps the pid from being given to another process during the test.
    EXPECT_TRUE(runUntil([&] { return ended > 0; }));
    // The watch is taken off while handle still owns the descriptor, which closes only at the end
    // of the scope.
    cancel();
    ::waitpid(child, nullptr, 0);
}

TEST(ReceiverMainThreadLoop, AWorkersAnswerComesBackToTheMainThreadOnlyWhileTheContextLives)
{
    application();
    ReceiverCoordinator::System system;
    auto context = std::make_unique<QObject>();
    ReceiverMainThreadLoop::bind(system, context.get());
    const auto main = std::this_thread::get_id();
    // Written on the worker and read here, hence atomic. answeredOn needs no such care, as the
    // posted call is expected to run on this thread.
    std::atomic<bool> offMain{false};
    std::optional<std::thread::id> answeredOn;
    system.work([&] {
        offMain = std::this_thread::get_id() != main;
        system.post([&] { answeredOn = std::this_thread::get_id(); });
    });
    ASSERT_TRUE(runUntil([&] { return answeredOn.has_value(); }));
    EXPECT_TRUE(offMain);
    EXPECT_EQ(*answeredOn, main);

    std::promise<void> gone;
    std::atomic<bool> posted{false};
    bool late = false;
    // The worker waits until the context has been destroyed, so its post is sure to come too late.
    // The wait has a limit so that a failure cannot hang the run.
    system.work([&, goneAt = gone.get_future().share()] {
        goneAt.wait_for(TestSupport::scaled(10s));
        system.post([&late] { late = true; });
        posted = true;
    });
    // The context must go before the promise is set; the other way round the worker could post
    // while it still lives.
    context.reset();
    gone.set_value();
    ASSERT_TRUE(runUntil([&] { return posted.load(); }));
    // Gives a call that was queued by mistake the chance to run before late is checked.
    runUntil([] { return false; }, 100);
    EXPECT_FALSE(late) << "an answer after the context is gone goes nowhere";
    // The worker uses locals of this test by reference, so it has to be finished before they go
    // out of scope.
    EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(10000));
}

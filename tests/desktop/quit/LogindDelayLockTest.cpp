#include "desktop/quit/LogindDelayLock.h"
#include "support/QtWaitUntil.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QElapsedTimer>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace {

// A private bus, so the test never meets the machine's logind.
class PrivateBus final {
public:
    PrivateBus()
    {
        // The daemon prints its address into this pipe. O_CLOEXEC closes both original ends at
        // exec, while the dup2 copy on descriptor 1 stays open.
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        pollfd p{out[0], POLLIN, 0};
        char buffer[512];
        // A read may bring just part of the address, so this goes on until the newline. A failed
        // exec ends the child and shows as end of file. The time limit holds for each wait, not
        // for the whole loop.
        while (address_.find('\n') == std::string::npos && ::poll(&p, 1, TestSupport::scaledMs(std::chrono::seconds(5))) == 1) {
            const ssize_t got = ::read(out[0], buffer, sizeof buffer);
            if (got <= 0) break;
            address_.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(out[0]);
        if (const auto end = address_.find('\n'); end != std::string::npos) address_.resize(end);
    }
    // With --nofork the child is the daemon itself, so this wait reaps it. The guard matters:
    // after a failed fork pid_ is -1, and kill(-1) would signal every process the user may signal.
    ~PrivateBus()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
};

// Stands in for logind: hands out the write end of a pipe as the lock and
// keeps the read end, which sees end of file once every copy is closed.
class FakeLogind final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    ~FakeLogind() override
    {
        if (readEnd >= 0) ::close(readEnd);
    }

public slots:
    Q_SCRIPTABLE QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why,
                                                 const QString& mode)
    {
        ++calls;
        request = (what + "|" + who + "|" + why + "|" + mode).toStdString();
        // A new lock replaces the pipe, so released() speaks of the latest one.
        if (readEnd >= 0) ::close(readEnd);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return {};
        readEnd = fds[0];
        // The original must be closed here as well, or the read end would not see end of file and
        // released() would stay false.
        QDBusUnixFileDescriptor lock(fds[1]); // takes a copy
        ::close(fds[1]);
        return lock;
    }

public:
    // True once every holder of the current lock closed it.
    bool released() const
    {
        // A zero timeout makes this a plain look without waiting. Nobody writes to the pipe, so an
        // event means that the last write end was closed.
        pollfd p{readEnd, POLLIN, 0};
        return readEnd >= 0 && ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLIN));
    }

    int calls = 0;
    std::string request;
    int readEnd = -1;
};

using TestSupport::waitUntilPumping;

void announce(QDBusConnection& logind, bool active)
{
    // Sent over the connection that owns the logind name, so it also passes a match on that
    // sender.
    auto signal = QDBusMessage::createSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                             "PrepareForShutdown");
    signal << active;
    logind.send(signal);
}

class DelayLock : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
        logindBus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "logind"));
        appBus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "app"));
        ASSERT_TRUE(logindBus->isConnected() && appBus->isConnected());
        ASSERT_TRUE(logindBus->registerService("org.freedesktop.login1"));
        ASSERT_TRUE(logindBus->registerObject("/org/freedesktop/login1", &logind, QDBusConnection::ExportScriptableSlots));
    }
    void TearDown() override
    {
        // Qt keeps a named connection until it is disconnected by name. Without this the next test
        // would get the old one back, to a daemon that has already ended.
        QDBusConnection::disconnectFromBus("logind");
        QDBusConnection::disconnectFromBus("app");
    }

    // QCoreApplication keeps references to argc and argv, so they are declared before it and
    // outlive it.
    int argc = 1;
    char name[8] = "test";
    char* argv[1] = {name};
    QCoreApplication app{argc, argv};
    PrivateBus bus;
    FakeLogind logind;
    std::unique_ptr<QDBusConnection> logindBus, appBus;
};

TEST_F(DelayLock, AShutdownAsksForASystemQuitAndIsHeldOnlyUntilTheHandOverEnds)
{
    int quits = 0;
    LogindDelayLock lock(*appBus, [&] { ++quits; });
    lock.start();
    ASSERT_TRUE(waitUntilPumping([&] { return lock.held(); }));
    EXPECT_EQ(logind.request, "shutdown|모브라|수신기 계정을 넘겨주는 중|delay");
    EXPECT_FALSE(logind.released());

    announce(*logindBus, true);
    ASSERT_TRUE(waitUntilPumping([&] { return quits == 1; }));
    EXPECT_FALSE(logind.released()) << "held while the hand-over runs";
    lock.release();
    EXPECT_TRUE(waitUntilPumping([&] { return logind.released(); }));

    announce(*logindBus, true); // repeated announcement of the same shutdown
    announce(*logindBus, false);
    // Signals arrive in the order sent, so by now the repeated one was handled too. It must have
    // raised neither count: one quit, and two Inhibit calls, the one from start() and this one.
    ASSERT_TRUE(waitUntilPumping([&] { return lock.held(); })) << "taken again once the shutdown is called off";
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(logind.calls, 2);
}

TEST_F(DelayLock, TheLockIsLetGoAtTheLimitEvenIfTheHandOverNeverEnds)
{
    // The callback does nothing and release() is not called, so the limit of 300 is what lets go.
    LogindDelayLock lock(*appBus, [] {}, 300);
    lock.start();
    ASSERT_TRUE(waitUntilPumping([&] { return lock.held(); }));
    QElapsedTimer clock;
    clock.start();
    announce(*logindBus, true);
    ASSERT_TRUE(waitUntilPumping([&] { return logind.released(); }));
    // The clock started before the announcement. 250 leaves slack for a timer that fires a little
    // early, yet shows that the lock was not dropped at once.
    EXPECT_GE(clock.elapsed(), 250);
    EXPECT_FALSE(lock.held());
}

TEST(DelayLockWithoutBus, AMissingSystemBusLeavesTheAppWorking)
{
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name};
    QCoreApplication app(argc, argv);
    LogindDelayLock lock(QDBusConnection::connectToBus("unix:path=/nonexistent/bus", "none"), [] {});
    lock.start();
    QCoreApplication::processEvents();
    EXPECT_FALSE(lock.held());
    lock.release();
    QDBusConnection::disconnectFromBus("none");
}

} // namespace

#include "LogindDelayLockTest.moc"

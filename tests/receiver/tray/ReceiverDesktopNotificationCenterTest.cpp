#include "receiver/tray/ReceiverDesktopNotificationCenter.h"
#include "receiver/tray/ReceiverNotificationRecord.h"
#include "support/QtWaitUntil.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using Authorization = ReceiverNotificationAuthorization;
using Host = ReceiverConnectionWizard::Host;

// The desktop's notification server, on a connection of its own.
class FakeNotificationServer final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    // What one Notify call carried. The icon, the timeout and the identifier to replace are not
    // kept.
    struct Shown {
        QString app;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
    };
    std::vector<Shown> shown;

public slots:
    // Qt matches an incoming call to a slot by its argument types, so the unnamed parameters must
    // stay although nothing reads them.
    uint Notify(const QString& app, uint, const QString&, const QString& summary, const QString& body,
                const QStringList& actions, const QVariantMap& hints, int)
    {
        shown.push_back({app, summary, body, actions, hints});
        // The size is taken after the push, so the first notification gets 101 and the second 102.
        // The signals sent later in the test rely on these numbers.
        return static_cast<uint>(100 + shown.size());
    }
};

namespace {

// QCoreApplication keeps referring to argc and argv, so they are static and last as long as it
// does. The object is created on the first call and shared by the tests after that.
QCoreApplication& app()
{
    static int argc = 1;
    static char name[] = "desktop-notifications-test";
    static char* argv[] = {name, nullptr};
    static auto* instance = new QCoreApplication(argc, argv);
    return *instance;
}

using TestSupport::waitUntilPumping;

class Folder final {
public:
    Folder()
    {
        // mkdtemp writes the generated name over the six X characters, so it needs a writable
        // string of its own.
        std::string pattern = (fs::temp_directory_path() / "movra-config-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~Folder() { fs::remove_all(path_); }
    // Names a folder that does not exist yet. The centre has to create it, which lets the tests
    // check when that happens and with which mode.
    std::string config() const { return path_ + "/com.movra.desktop-receiver"; }

private:
    std::string path_;
};

// value() throws if the callback has not run yet, so this helper and the next also require the
// centre to answer before its call returns.
Authorization statusOf(ReceiverNotificationCenter& center)
{
    std::optional<Authorization> answer;
    center.status([&](Authorization value) { answer = value; });
    return answer.value();
}

bool requestOf(ReceiverNotificationCenter& center, unsigned options)
{
    std::optional<bool> answer;
    center.request(options, [&](bool granted) { answer = granted; });
    return answer.value();
}

// Sent from the connection that owns the service name, as a real server's signals are.
void emitSignal(QDBusConnection& bus, const char* name, const QVariantList& arguments)
{
    QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(ReceiverDesktopNotificationCenter::path),
                                                     QString::fromLatin1(ReceiverDesktopNotificationCenter::interface),
                                                     QString::fromLatin1(name));
    signal.setArguments(arguments);
    bus.send(signal);
}

} // namespace

// Refused are an unknown status, any version other than the integer 1 (1.0 included), a status
// that isn't text, and anything after the closing brace. The order of the keys doesn't matter.
TEST(NotificationRecord, ReadsOnlyAVersionOneObjectWithAKnownStatus)
{
    const struct {
        const char* text;
        std::optional<Authorization> expected;
    } cases[] = {
        {R"({"status":"provisional","version":1})", Authorization::provisional},
        {R"({"version":1,"status":"denied"})", Authorization::denied},
        {R"({"status":"authorized","version":1})", Authorization::authorized},
        {R"({"status":"notDetermined","version":1})", Authorization::notDetermined},
        {R"({"status":"ephemeral","version":1})", std::nullopt},
        {R"({"status":"denied","version":2})", std::nullopt},
        {R"({"status":"denied","version":1.0})", std::nullopt},
        {R"({"status":"denied"})", std::nullopt},
        {R"({"status":true,"version":1})", std::nullopt},
        {R"(["denied"])", std::nullopt},
        {"", std::nullopt},
        {R"({"status":"denied","version":1} x)", std::nullopt},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.text);
        EXPECT_EQ(ReceiverNotificationRecord::parse(test.text), test.expected);
    }
    for (const auto value : {Authorization::notDetermined, Authorization::denied, Authorization::authorized,
                             Authorization::provisional}) {
        // Every status that can be written must be read back as itself, or a stored decision would
        // be lost at the next start.
        EXPECT_EQ(ReceiverNotificationRecord::parse(ReceiverNotificationRecord::serialize(value)), value);
    }
    // Status and version are good here, yet a record padded by 2000 characters is refused.
    std::string large = R"({"status":"denied","version":1,"pad":")" + std::string(2000, 'x') + "\"}";
    EXPECT_EQ(ReceiverNotificationRecord::parse(large), std::nullopt);
}

TEST(DesktopNotificationCenter, KeepsThePermissionAsItsOwnRecord)
{
    app();
    Folder folder;
    const auto center = ReceiverDesktopNotificationCenter::create(folder.config());
    EXPECT_EQ(statusOf(*center), Authorization::notDetermined);
    // Asking for the status must not write: the folder appears with the first request.
    EXPECT_FALSE(fs::exists(folder.config()));

    using C = ReceiverNotificationCenter;
    EXPECT_TRUE(requestOf(*center, C::provisional | C::alert | C::sound));
    EXPECT_EQ(statusOf(*center), Authorization::provisional);
    const std::string record = folder.config() + "/notification-permission.json";
    struct stat info {};
    ASSERT_EQ(::stat(record.c_str(), &info), 0);
    // The mask keeps the permission and special bits and drops the file type. The record is open
    // to its owner alone, and so is the folder below with 0700.
    EXPECT_EQ(info.st_mode & 07777, 0600U);
    ASSERT_EQ(::stat(folder.config().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700U);

    // Quiet again changes nothing; banners asked for by the person are granted.
    EXPECT_TRUE(requestOf(*center, C::provisional | C::alert | C::sound));
    EXPECT_EQ(statusOf(*center), Authorization::provisional);
    // Without the provisional flag the same request raises the quiet permission to a full one.
    EXPECT_TRUE(requestOf(*center, C::alert | C::sound));
    EXPECT_EQ(statusOf(*center), Authorization::authorized);

    // A recorded denial stands.
    std::ofstream(record, std::ios::trunc) << R"({"status":"denied","version":1})";
    // The file was rewritten behind the centre's back, so this refusal also shows that the record
    // is read again and not remembered. The temporary stream closed at the end of its statement,
    // so the text is on disk by now.
    EXPECT_FALSE(requestOf(*center, C::alert | C::sound));
    EXPECT_FALSE(requestOf(*center, C::provisional));
    EXPECT_EQ(statusOf(*center), Authorization::denied);

    // An unreadable record counts as undecided.
    std::ofstream(record, std::ios::trunc) << "{";
    EXPECT_EQ(statusOf(*center), Authorization::notDetermined);
}

TEST(DesktopNotificationCenter, PostsToTheNotificationServerAndAClickOpensTheHostsList)
{
    app();
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "no session bus: the test runs under its private bus";
    // A connection with a name of its own gives the server a separate place on the bus, apart from
    // the default sessionBus().
    QDBusConnection serverBus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-notification-server");
    ASSERT_TRUE(serverBus.isConnected());
    FakeNotificationServer server;
    // The object is in place before the service name is claimed below, so a caller that finds the
    // name also finds Notify.
    ASSERT_TRUE(serverBus.registerObject(QString::fromLatin1(ReceiverDesktopNotificationCenter::path), &server,
                                         QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(serverBus.registerService(QString::fromLatin1(ReceiverDesktopNotificationCenter::service)));

    Folder folder;
    const auto center = ReceiverDesktopNotificationCenter::create(folder.config());
    std::vector<Host> opened;
    // The last argument queues work on the event loop, so a click opens the list in a later round
    // and the test has to wait for it.
    const auto alerts = ReceiverAttentionAlerts::create(
        [&](Host host) { opened.push_back(host); }, center, {},
        [](std::function<void()> work) { QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection); });
    center->attach(alerts);

    // Undecided: nothing is sent.
    EXPECT_FALSE(center->post(QStringLiteral("a"), QStringLiteral("b"), Host::codex));

    using C = ReceiverNotificationCenter;
    // The quiet permission is enough to post, but the notification goes out with low urgency, 0,
    // and without sound.
    ASSERT_TRUE(requestOf(*center, C::provisional));
    ASSERT_TRUE(center->post(QStringLiteral("Codex"), QStringLiteral("메시지"), Host::codex));
    // The server's own list is read only after the centre counts the notification as shown.
    ASSERT_TRUE(waitUntilPumping([&] { return center->shown() == 1; }));
    ASSERT_EQ(server.shown.size(), 1U);
    EXPECT_EQ(server.shown[0].app, QStringLiteral("Movra Desktop Receiver"));
    EXPECT_EQ(server.shown[0].summary, QStringLiteral("Codex"));
    EXPECT_EQ(server.shown[0].body, QStringLiteral("메시지"));
    // Actions alternate between key and label. By the desktop notification standard, the key
    // "default" stands for a click on the notification itself.
    EXPECT_EQ(server.shown[0].actions.value(0), QStringLiteral("default"));
    EXPECT_EQ(server.shown[0].hints.value(QStringLiteral("urgency")).toInt(), 0);
    EXPECT_TRUE(server.shown[0].hints.value(QStringLiteral("suppress-sound")).toBool());

    // With the full permission, the second post has normal urgency, 1, and the hint that
    // suppresses sound is left out altogether.
    ASSERT_TRUE(requestOf(*center, C::alert | C::sound));
    ASSERT_TRUE(center->post(QStringLiteral("Claude Code"), QStringLiteral("메시지"), Host::claude));
    ASSERT_TRUE(waitUntilPumping([&] { return center->shown() == 2; }));
    EXPECT_EQ(server.shown[1].hints.value(QStringLiteral("urgency")).toInt(), 1);
    EXPECT_FALSE(server.shown[1].hints.contains(QStringLiteral("suppress-sound")));

    // Another action, an unknown identifier: nothing opens.
    emitSignal(serverBus, "ActionInvoked", {uint(101), QStringLiteral("other")});
    emitSignal(serverBus, "ActionInvoked", {uint(999), QStringLiteral("default")});
    // 102 is the Claude notification. The identifiers are sent as uint because D-Bus types are
    // strict and an int would make a different signal.
    emitSignal(serverBus, "ActionInvoked", {uint(102), QStringLiteral("default")});
    ASSERT_TRUE(waitUntilPumping([&] { return !opened.empty(); }));
    // The two signals before it were handled first, so a single entry shows that neither the other
    // action nor the unknown identifier opened anything.
    EXPECT_EQ(opened, std::vector<Host>{Host::claude});

    // Closing 101 takes the count from 2 to 1. It was still 2 after the click, so opening a list
    // does not by itself forget the notification.
    emitSignal(serverBus, "NotificationClosed", {uint(101), uint(2)});
    ASSERT_TRUE(waitUntilPumping([&] { return center->shown() == 1; }));
    emitSignal(serverBus, "ActionInvoked", {uint(101), QStringLiteral("default")});
    // Signals arrive in order: once the later click on 102 opened, the one on 101 was handled.
    emitSignal(serverBus, "ActionInvoked", {uint(102), QStringLiteral("default")});
    // The second entry comes from the repeated click on 102. Had the closed 101 still been known,
    // codex would stand here instead.
    ASSERT_TRUE(waitUntilPumping([&] { return opened.size() == 2; }));
    EXPECT_EQ(opened, (std::vector<Host>{Host::claude, Host::claude})) << "the closed notification opened nothing";

    // Gives the name back, so that a later test in the same process can claim it.
    serverBus.unregisterService(QString::fromLatin1(ReceiverDesktopNotificationCenter::service));
    QDBusConnection::disconnectFromBus("fake-notification-server");
}

#include "ReceiverDesktopNotificationCenterTest.moc"

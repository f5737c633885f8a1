// Test helper: presses and reads the controls of a running Qt app the way
// assistive technology does, through the accessibility bus of the session (AT-SPI).
//   handshakes_accessible_press NAME SECONDS         runs the first action of an
//                                                   enabled object named NAME, once
//   handshakes_accessible_press --shown TEXT SECONDS  waits for an object whose name
//                                                   or description holds TEXT
//   handshakes_accessible_press --gone TEXT SECONDS   waits until no object holds it
//   handshakes_accessible_press --enabled NAME SECONDS  waits for an object named NAME
//   handshakes_accessible_press --disabled NAME SECONDS that is enabled, or not
//   handshakes_accessible_press --fits NAME WxH SECONDS  waits for a shown object
//                                                   named NAME that lies on a W x H
//                                                   screen with every shown object
//                                                   inside it; prints what does not
//   handshakes_accessible_press --role NAME ROLE SECONDS  waits for an object named
//                                                   NAME whose role is ROLE ("frame",
//                                                   "dialog"...); prints the roles
//                                                   the objects of that name have
// A leading "--in APP" looks only at the application named APP (its program
// name), where several apps show controls of the same name.
// Exits 0 once done, 1 when SECONDS passed first, 2 without the bus.
// An app on a loaded machine can take seconds to answer one call: each call
// waits up to 25 seconds, never past SECONDS, and a walk in which a call got
// no answer decides nothing that a missing answer could fake (gone, disabled,
// fits).

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QRect>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr std::chrono::milliseconds longestCall{25000};
constexpr int pressTimeoutMs = 10000;
constexpr int maxDepth = 40;
constexpr int maxObjects = 20000;
// The "enabled" state bit of the AT-SPI state set.
constexpr quint32 enabledBit = 1U << 8;
// "showing": on the screen unless something covers it.
constexpr quint32 showingBit = 1U << 24;

using Clock = std::chrono::steady_clock;
Clock::time_point deadline;
// A call of the current walk went unanswered.
bool stalled = false;

// How long the next call may wait: up to the longest, and not past the deadline.
int callTimeoutMs()
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::clamp(left, std::chrono::milliseconds(1), longestCall).count());
}

struct Object {
    QString service;
    QString path;
};

QDBusMessage call(QDBusConnection& bus, const Object& object, const QString& interface, const QString& method,
                  const QList<QVariant>& arguments = {})
{
    auto message = QDBusMessage::createMethodCall(object.service, object.path, interface, method);
    message.setArguments(arguments);
    auto reply = bus.call(message, QDBus::Block, callTimeoutMs());
    // An error reply (an object that went away meanwhile, say) is an answer.
    const QDBusError error(reply);
    if (error.type() == QDBusError::NoReply || error.type() == QDBusError::Timeout) stalled = true;
    return reply;
}

std::vector<Object> children(QDBusConnection& bus, const Object& object)
{
    std::vector<Object> found;
    const auto reply = call(bus, object, "org.a11y.atspi.Accessible", "GetChildren");
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return found;
    const auto argument = reply.arguments().first().value<QDBusArgument>();
    argument.beginArray();
    while (!argument.atEnd()) {
        QString service;
        QDBusObjectPath path;
        argument.beginStructure();
        argument >> service >> path;
        argument.endStructure();
        found.push_back({service, path.path()});
    }
    argument.endArray();
    return found;
}

QString property(QDBusConnection& bus, const Object& object, const QString& which)
{
    const auto reply = call(bus, object, "org.freedesktop.DBus.Properties", "Get",
                            {QString("org.a11y.atspi.Accessible"), which});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
    return reply.arguments().first().value<QDBusVariant>().variant().toString();
}

quint32 stateWord(QDBusConnection& bus, const Object& object)
{
    const auto reply = call(bus, object, "org.a11y.atspi.Accessible", "GetState");
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return 0;
    const auto argument = reply.arguments().first().value<QDBusArgument>();
    std::vector<quint32> words;
    argument.beginArray();
    while (!argument.atEnd()) {
        quint32 word = 0;
        argument >> word;
        words.push_back(word);
    }
    argument.endArray();
    return words.empty() ? 0 : words.front();
}

bool enabled(QDBusConnection& bus, const Object& object) { return (stateWord(bus, object) & enabledBit) != 0; }

QString roleName(QDBusConnection& bus, const Object& object)
{
    const auto reply = call(bus, object, "org.a11y.atspi.Accessible", "GetRoleName");
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
    return reply.arguments().first().toString();
}

// The object's frame in screen pixels; empty when it has none.
QRect extents(QDBusConnection& bus, const Object& object)
{
    const auto reply = call(bus, object, "org.a11y.atspi.Component", "GetExtents", {quint32(0)});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
    const auto argument = reply.arguments().first().value<QDBusArgument>();
    int x = 0, y = 0, w = 0, h = 0;
    argument.beginStructure();
    argument >> x >> y >> w >> h;
    argument.endStructure();
    return QRect(x, y, w, h);
}

// Every shown object under `top` whose frame leaves `frame`, described.
QStringList outside(QDBusConnection& bus, const Object& top, const QRect& frame)
{
    QStringList found;
    std::vector<std::pair<Object, int>> pending{{top, 0}};
    int visited = 0;
    while (!pending.empty() && visited++ < maxObjects) {
        const auto [object, depth] = pending.back();
        pending.pop_back();
        if ((stateWord(bus, object) & showingBit) == 0) continue;
        const QRect r = extents(bus, object);
        if (!r.isEmpty() && !frame.contains(r)) {
            found << QString("\"%1\" at %2,%3 %4x%5")
                         .arg(property(bus, object, "Name"))
                         .arg(r.x())
                         .arg(r.y())
                         .arg(r.width())
                         .arg(r.height());
        }
        if (depth >= maxDepth) continue;
        for (auto& child : children(bus, object)) {
            if (child.service == object.service) pending.push_back({std::move(child), depth + 1});
        }
    }
    return found;
}

enum class Mode : std::uint8_t { press, shown, gone, enabled, disabled, fits, role };

// One walk over every application's objects; true when the mode's condition holds.
bool walk(QDBusConnection& bus, Mode mode, const QString& wanted, const QString& application, const QSize& screen,
          const QString& role, QStringList& report)
{
    stalled = false;
    bus.interface()->setTimeout(callTimeoutMs());
    const auto names = bus.interface()->registeredServiceNames();
    if (!names.isValid()) return false;
    int visited = 0;
    bool answered = false;
    for (const QString& service : names.value()) {
        if (!service.startsWith(':')) continue;
        const Object root{service, "/org/a11y/atspi/accessible/root"};
        if (!application.isEmpty() && property(bus, root, "Name") != application) continue;
        std::vector<std::pair<Object, int>> pending{{root, 0}};
        while (!pending.empty() && visited < maxObjects) {
            const auto [object, depth] = pending.back();
            pending.pop_back();
            ++visited;
            const QString name = property(bus, object, "Name");
            if (mode == Mode::press && name == wanted && enabled(bus, object)) {
                // Pressed once only: the app may take its time to answer.
                auto message = QDBusMessage::createMethodCall(object.service, object.path, "org.a11y.atspi.Action",
                                                              "DoAction");
                message.setArguments({0});
                bus.call(message, QDBus::Block, pressTimeoutMs);
                return true;
            }
            if ((mode == Mode::enabled || mode == Mode::disabled) && name == wanted
                && enabled(bus, object) == (mode == Mode::enabled) && !stalled) {
                return true;
            }
            if (mode == Mode::fits && name == wanted && (stateWord(bus, object) & showingBit) != 0) {
                const QRect frame = extents(bus, object);
                report = outside(bus, object, frame);
                if (!QRect(QPoint(0, 0), screen).contains(frame)) {
                    report.prepend(QString("\"%1\" itself at %2,%3 %4x%5")
                                       .arg(name)
                                       .arg(frame.x())
                                       .arg(frame.y())
                                       .arg(frame.width())
                                       .arg(frame.height()));
                }
                return report.isEmpty() && !frame.isEmpty() && !stalled;
            }
            if (mode == Mode::role && name == wanted) {
                const QString seen = roleName(bus, object);
                if (seen == role) return true;
                if (!report.contains("\"" + name + "\" is a " + seen)) report << "\"" + name + "\" is a " + seen;
            }
            if ((mode == Mode::shown || mode == Mode::gone)
                && (name.contains(wanted) || property(bus, object, "Description").contains(wanted))) {
                return mode == Mode::shown;
            }
            if (depth >= maxDepth) continue;
            auto found = children(bus, object);
            answered = answered || !found.empty();
            for (auto& child : found) {
                if (child.service == object.service) pending.push_back({std::move(child), depth + 1});
            }
        }
    }
    // Nothing holds the text: "gone" only once some application answered at
    // all, and every call did.
    return mode == Mode::gone && answered && !stalled;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    int at = 1;
    QString in;
    if (argc > 2 && std::string(argv[1]) == "--in") {
        in = QString::fromUtf8(argv[2]);
        at = 3;
    }
    const std::string first = argc > at ? argv[at] : "";
    const Mode mode = first == "--shown"      ? Mode::shown
                      : first == "--gone"     ? Mode::gone
                      : first == "--enabled"  ? Mode::enabled
                      : first == "--disabled" ? Mode::disabled
                      : first == "--fits"     ? Mode::fits
                      : first == "--role"     ? Mode::role
                                              : Mode::press;
    if (mode != Mode::press) ++at;
    QSize screen;
    QString role;
    if (mode == Mode::fits) {
        if (argc != at + 3) return 64;
        const QStringList size = QString::fromUtf8(argv[at + 1]).split('x');
        if (size.size() != 2) return 64;
        screen = QSize(size[0].toInt(), size[1].toInt());
        argv[at + 1] = argv[at + 2];
    } else if (mode == Mode::role) {
        if (argc != at + 3) return 64;
        role = QString::fromUtf8(argv[at + 1]);
        argv[at + 1] = argv[at + 2];
    } else if (argc != at + 2) {
        return 64;
    }
    const QString wanted = QString::fromUtf8(argv[at]);
    const int seconds = std::atoi(argv[at + 1]);
    deadline = Clock::now() + std::chrono::seconds(seconds);
    const auto address = QDBusConnection::sessionBus().call(
        QDBusMessage::createMethodCall("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress"), QDBus::Block,
        callTimeoutMs());
    if (address.type() != QDBusMessage::ReplyMessage || address.arguments().isEmpty()) return 2;
    QDBusConnection bus = QDBusConnection::connectToBus(address.arguments().first().toString(), "a11y");
    if (!bus.isConnected()) return 2;
    QStringList report;
    while (Clock::now() < deadline) {
        if (walk(bus, mode, wanted, in, screen, role, report)) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    for (const QString& line : report)
        std::fprintf(stderr, mode == Mode::role ? "%s\n" : "off its place: %s\n", qPrintable(line));
    return 1;
}

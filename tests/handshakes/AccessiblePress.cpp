// Test helper: presses and reads the controls of a running Qt app the way
// assistive technology does, through the accessibility bus of the session (AT-SPI).
//   handshakes_accessible_press NAME SECONDS         runs the first action of an
//                                                   enabled object named NAME, once
//   handshakes_accessible_press --shown TEXT SECONDS  waits for an object whose name
//                                                   or description holds TEXT
//   handshakes_accessible_press --gone TEXT SECONDS   waits until no object holds it
//   handshakes_accessible_press --enabled NAME SECONDS  waits for an object named NAME
//   handshakes_accessible_press --disabled NAME SECONDS that is enabled, or not
// A leading "--in APP" looks only at the application named APP (its program
// name), where several apps show controls of the same name.
// Exits 0 once done, 1 when SECONDS passed first, 2 without the bus.

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr int callTimeoutMs = 1000;
constexpr int pressTimeoutMs = 10000;
constexpr int maxDepth = 40;
constexpr int maxObjects = 20000;
// The "enabled" state bit of the AT-SPI state set.
constexpr quint32 enabledBit = 1U << 8;

struct Object {
    QString service;
    QString path;
};

QDBusMessage call(QDBusConnection& bus, const Object& object, const QString& interface, const QString& method,
                  const QList<QVariant>& arguments = {})
{
    auto message = QDBusMessage::createMethodCall(object.service, object.path, interface, method);
    message.setArguments(arguments);
    return bus.call(message, QDBus::Block, callTimeoutMs);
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

bool enabled(QDBusConnection& bus, const Object& object)
{
    const auto reply = call(bus, object, "org.a11y.atspi.Accessible", "GetState");
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
    const auto argument = reply.arguments().first().value<QDBusArgument>();
    std::vector<quint32> words;
    argument.beginArray();
    while (!argument.atEnd()) {
        quint32 word = 0;
        argument >> word;
        words.push_back(word);
    }
    argument.endArray();
    return !words.empty() && (words.front() & enabledBit) != 0;
}

enum class Mode : std::uint8_t { press, shown, gone, enabled, disabled };

// One walk over every application's objects; true when the mode's condition holds.
bool walk(QDBusConnection& bus, Mode mode, const QString& wanted, const QString& application)
{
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
                && enabled(bus, object) == (mode == Mode::enabled)) {
                return true;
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
    // Nothing holds the text: "gone" only once some application answered at all.
    return mode == Mode::gone && answered;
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
                                              : Mode::press;
    if (mode != Mode::press) ++at;
    if (argc != at + 2) return 64;
    const QString wanted = QString::fromUtf8(argv[at]);
    const int seconds = std::atoi(argv[at + 1]);
    const auto address = QDBusConnection::sessionBus().call(
        QDBusMessage::createMethodCall("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress"), QDBus::Block,
        5000);
    if (address.type() != QDBusMessage::ReplyMessage || address.arguments().isEmpty()) return 2;
    QDBusConnection bus = QDBusConnection::connectToBus(address.arguments().first().toString(), "a11y");
    if (!bus.isConnected()) return 2;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (walk(bus, mode, wanted, in)) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return 1;
}

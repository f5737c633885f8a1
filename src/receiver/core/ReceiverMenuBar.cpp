// The menu-bar personality until the application delegate, the tray and the
// windows exist: a Qt application that runs the receiver model (and so the
// receiver service child), listens for a second launch's requests in the state
// root, and quits through one termination gate that every path passes
// (ReceiverTerminationGate).

#include "receiver/core/ReceiverEntry.h"
#include "receiver/core/ReceiverIntegration.h"
#include "receiver/core/ReceiverModel.h"
#include "receiver/core/ReceiverOpenChannel.h"
#include "receiver/core/ReceiverSingleInstance.h"
#include "receiver/core/ReceiverTerminationGate.h"

#include <QApplication>
#include <QClipboard>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// SIGTERM, SIGINT and SIGHUP arrive through a signalfd so that a quit by signal
// takes the same road as any other quit.
UniqueFd quitSignals()
{
    sigset_t set;
    ::sigemptyset(&set);
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) ::sigaddset(&set, number);
    if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return {};
    return UniqueFd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
}

constexpr std::string_view noDisplayLine =
    "MovraDesktopReceiver: no display to connect to; the receiver app needs a graphical session "
    "(DISPLAY or WAYLAND_DISPLAY)\n";
constexpr int noDisplayExit = 2;

[[noreturn]] void exitForNoDisplay()
{
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, noDisplayLine.data(), noDisplayLine.size());
    ::_exit(noDisplayExit);
}

bool setInEnvironment(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// Qt aborts when its platform cannot connect; without any display variable
// (and no platform chosen on purpose) that is known before Qt is asked.
bool displayMissing(const ReceiverPersonality::Arguments& arguments)
{
    if (ReceiverPersonality::contains(arguments, "-platform") || setInEnvironment("QT_QPA_PLATFORM")) return false;
    return !setInEnvironment("DISPLAY") && !setInEnvironment("WAYLAND_DISPLAY");
}

// While the application is built, Qt's messages are held back: a platform
// that cannot connect ends in a fatal message, which becomes one line and exit
// status 2 instead of an abort; otherwise the held messages are printed.
std::vector<std::string>* heldMessages = nullptr;

void holdMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtFatalMsg) exitForNoDisplay();
    if (heldMessages != nullptr) heldMessages->push_back(qFormatLogMessage(type, context, message).toStdString());
}

} // namespace

extern "C" __attribute__((visibility("default"))) int movraReceiverMenuBarMain(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    const ReceiverPersonality::Arguments arguments(argv, argv + argc);
    if (displayMissing(arguments)) exitForNoDisplay();

    // One receiver per state root: a second launch asks the running one to
    // show itself and ends; a root that cannot be locked runs unlocked.
    std::optional<std::string> root;
    if (const auto stateRoot = ReceiverSingleInstance::root(arguments, receiverServiceEndpoint(),
                                                            ReceiverPersonality::userHome())) {
        const auto outcome = ReceiverSingleInstance::acquire(*stateRoot);
        if (std::holds_alternative<ReceiverSingleInstance::Acquired>(outcome)) {
            root = stateRoot;
        } else if (std::holds_alternative<ReceiverSingleInstance::Held>(outcome)) {
            ReceiverOpenChannel::post(*stateRoot, {ReceiverOpenChannel::Message::Kind::open, *stateRoot, {}},
                                      std::chrono::seconds(2));
            return 0;
        }
    }
    const UniqueFd quitFd = quitSignals();

    std::vector<std::string> held;
    heldMessages = &held;
    const QtMessageHandler previous = qInstallMessageHandler(holdMessage);
    QApplication application(argc, argv);
    qInstallMessageHandler(previous);
    heldMessages = nullptr;
    for (const auto& line : held) std::fprintf(stderr, "%s\n", line.c_str());
    QApplication::setQuitOnLastWindowClosed(false);

    std::unique_ptr<ReceiverModel> model;
    std::unique_ptr<ReceiverTerminationGate> gate;
    const auto requestQuit = [&](ReceiverTerminationGate::Origin origin) {
        if (gate) gate->request(origin);
    };

    auto system = ReceiverModel::System::live(arguments, root);
    // The model asks again once the service confirmed its stop (or left).
    system.requestTermination = [&] {
        QMetaObject::invokeMethod(
            &application, [&] { requestQuit(ReceiverTerminationGate::Origin::person); }, Qt::QueuedConnection);
    };
    system.copyText = [](std::string_view text) {
        // Read back: a clipboard owned by another client may refuse the text.
        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->clear();
        const QString wanted = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
        clipboard->setText(wanted);
        return clipboard->text() == wanted;
    };
    model = std::make_unique<ReceiverModel>(std::move(system));
    gate = std::make_unique<ReceiverTerminationGate>(*model, [] { QCoreApplication::exit(0); });
    application.installEventFilter(gate.get());
    // The desktop app's stop-for-update request, read five times a second.
    model->startUpdateStopPoll();
    // A loop ended some other way still stops the service and writes the record.
    QObject::connect(&application, &QCoreApplication::aboutToQuit, gate.get(), &ReceiverTerminationGate::finish);

    std::unique_ptr<QSocketNotifier> signalNotifier;
    if (quitFd) {
        signalNotifier = std::make_unique<QSocketNotifier>(quitFd.get(), QSocketNotifier::Read);
        QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, [&] {
            signalfd_siginfo info{};
            while (::read(quitFd.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            }
            requestQuit(ReceiverTerminationGate::Origin::system);
        });
    }

    // A second launch's "open" reaches this listener; showing the tray panel
    // for it comes with the tray. Peers are read as their bytes arrive, each
    // within its own deadline, so none can hold the loop.
    std::optional<ReceiverOpenChannel> channel;
    std::unique_ptr<QSocketNotifier> channelNotifier;
    QTimer channelDeadline;
    channelDeadline.setSingleShot(true);
    if (root && !model->isPreview()) channel = ReceiverOpenChannel::listen(*root);
    if (channel) {
        const auto serveChannel = [&] {
            channel->serve(ReceiverOpenChannel::Clock::now());
            if (const auto next = channel->nextDeadline()) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - ReceiverOpenChannel::Clock::now());
                channelDeadline.start(std::max(left, std::chrono::milliseconds(0)));
            } else {
                channelDeadline.stop();
            }
        };
        channelNotifier = std::make_unique<QSocketNotifier>(channel->fd(), QSocketNotifier::Read);
        QObject::connect(channelNotifier.get(), &QSocketNotifier::activated, serveChannel);
        QObject::connect(&channelDeadline, &QTimer::timeout, serveChannel);
    }

    const int status = QApplication::exec();
    gate->finish();
    channelDeadline.stop();
    channelNotifier.reset();
    signalNotifier.reset();
    application.removeEventFilter(gate.get());
    gate.reset();
    model.reset();
    return status;
}

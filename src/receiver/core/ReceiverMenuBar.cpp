// The menu-bar personality: one receiver app per state root (a second launch
// hands its request or URLs to the running one and ends), then the Qt
// application around the app delegate (ReceiverAppDelegate).

#include "common/Crypto.h"
#include "receiver/core/ReceiverAppDelegate.h"
#include "receiver/core/ReceiverEntry.h"
#include "receiver/core/ReceiverIntegration.h"
#include "receiver/core/ReceiverOpenChannel.h"
#include "receiver/core/ReceiverSingleInstance.h"
#include "receiver/core/ReceiverUrlRoutes.h"
#include "ui-kit/KitFixedWindows.h"
#include "ui-kit/ReceiverWindowRoles.h"
#include "ui-kit/ReceiverWindowShape.h"

#include <QApplication>
#include <QClipboard>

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
constexpr int unlockedRootExit = 2;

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
    Crypto::keepOpenSslUntilExit();
    std::signal(SIGPIPE, SIG_IGN);
    const ReceiverPersonality::Arguments arguments(argv, argv + argc);
    if (displayMissing(arguments)) exitForNoDisplay();

    // One receiver per state root: a second launch asks the running one to
    // show itself, or hands it its URLs, and ends; a root that cannot be
    // locked runs no receiver, or a second launch would run another beside
    // the first on it. So does a state folder given but unusable: it would
    // run with no lock at all.
    std::optional<std::string> root;
    const std::string home = ReceiverPersonality::userHome();
    if (ReceiverSingleInstance::unusableRootGiven(arguments, home)) {
        const std::string line = ReceiverSingleInstance::unusableRootLine();
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
        return unlockedRootExit;
    }
    if (const auto stateRoot = ReceiverSingleInstance::root(arguments, receiverServiceEndpoint(), home)) {
        const auto outcome = ReceiverSingleInstance::acquire(*stateRoot);
        if (std::holds_alternative<ReceiverSingleInstance::Acquired>(outcome)) {
            root = stateRoot;
        } else if (std::holds_alternative<ReceiverSingleInstance::Held>(outcome)) {
            auto urls = ReceiverUrlRoutes::launchURLs(arguments);
            const auto kind = urls.empty() ? ReceiverOpenChannel::Message::Kind::open
                                           : ReceiverOpenChannel::Message::Kind::urls;
            ReceiverOpenChannel::post(*stateRoot, {kind, *stateRoot, std::move(urls)}, std::chrono::seconds(2));
            return 0;
        } else {
            const auto* shared = std::get_if<ReceiverSingleInstance::Shared>(&outcome);
            const std::string line = shared ? ReceiverSingleInstance::sharedRootLine(*stateRoot, *shared)
                                            : ReceiverSingleInstance::unavailableRootLine(*stateRoot);
            [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
            return unlockedRootExit;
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
    // Tray hosts name the status item by it (its Id and Title), assistive
    // tools name the app by it: the product's name, not the executable's.
    QApplication::setApplicationName(QStringLiteral("Movra Desktop Receiver"));
    ReceiverWindowRoles::installAccessibleRoles();
    ReceiverWindowShape::followCompositing();
    KitFixedWindows::install();

    auto system = ReceiverModel::System::live(arguments, root);
    // Its windows name the desktop entry its bundle carries, <identifier>.desktop:
    // the Wayland app id is that name, and the entry names their X11 class.
    if (system.bundleIdentifier) QGuiApplication::setDesktopFileName(QString::fromStdString(*system.bundleIdentifier));
    system.copyText = [](std::string_view text) {
        // Read back: a clipboard owned by another client may refuse the text.
        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->clear();
        const QString wanted = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
        clipboard->setText(wanted);
        return clipboard->text() == wanted;
    };
    ReceiverAppDelegate delegate({arguments, root, quitFd ? quitFd.get() : -1}, std::move(system));
    delegate.launch();
    QApplication::exec();
    return delegate.exitStatus();
}

// The menu-bar personality until the application delegate, the tray and the
// windows exist: a Qt application that runs the receiver model (and so the
// receiver service child), listens for a second launch's requests in the state
// root, and quits through one termination gate that every path passes.

#include "receiver/core/ReceiverEntry.h"
#include "receiver/core/ReceiverIntegration.h"
#include "receiver/core/ReceiverModel.h"
#include "receiver/core/ReceiverOpenChannel.h"
#include "receiver/core/ReceiverSingleInstance.h"

#include <QApplication>
#include <QClipboard>
#include <QSocketNotifier>

#include <csignal>
#include <sys/signalfd.h>
#include <unistd.h>

#include <memory>
#include <optional>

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

} // namespace

extern "C" __attribute__((visibility("default"))) int movraReceiverMenuBarMain(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    const ReceiverPersonality::Arguments arguments(argv, argv + argc);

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

    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);

    std::unique_ptr<ReceiverModel> model;
    bool finishing = false;
    // The termination gate: a quit waits for the service's graceful stop.
    const auto requestQuit = [&] {
        if (finishing || !model) return;
        if (!model->isPreview() && !model->canFinishTermination()) {
            model->stopReceiver(false, "app_quit");
            return;
        }
        finishing = true;
        model->notePersonStop("app_quit");
        model->recordPersonStop();
        model->shutdown();
        QMetaObject::invokeMethod(&application, &QCoreApplication::quit, Qt::QueuedConnection);
    };

    auto system = ReceiverModel::System::live(arguments, root);
    system.requestTermination = [&] {
        QMetaObject::invokeMethod(&application, requestQuit, Qt::QueuedConnection);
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

    std::unique_ptr<QSocketNotifier> signalNotifier;
    if (quitFd) {
        signalNotifier = std::make_unique<QSocketNotifier>(quitFd.get(), QSocketNotifier::Read);
        QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, [&] {
            signalfd_siginfo info{};
            while (::read(quitFd.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            }
            requestQuit();
        });
    }

    // A second launch's "open" reaches this listener; showing the tray panel
    // for it comes with the tray.
    std::optional<ReceiverOpenChannel> channel;
    std::unique_ptr<QSocketNotifier> channelNotifier;
    if (root && !model->isPreview()) channel = ReceiverOpenChannel::listen(*root);
    if (channel) {
        channelNotifier = std::make_unique<QSocketNotifier>(channel->fd(), QSocketNotifier::Read);
        QObject::connect(channelNotifier.get(), &QSocketNotifier::activated,
                         [&] { channel->accept(std::chrono::seconds(1)); });
    }

    const int status = QApplication::exec();
    channelNotifier.reset();
    signalNotifier.reset();
    model.reset();
    return status;
}

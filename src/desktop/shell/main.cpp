/*
 * Starts the app: it settles which process is the primary, collects hooks from the receiver,
 * account and update parts, builds DesktopApp from them and runs the event loop. The order carries
 * meaning. Handing over comes before any of those parts exist, hooks must be complete before they
 * are moved into the app, and locals captured by reference are declared before the objects that
 * call them, so they are destroyed later.
 */
#include "common/StandardStreams.h"
#include "desktop/shell/DesktopAccountWiring.h"
#include "desktop/shell/DesktopApp.h"
#include "desktop/shell/DesktopUpdatesApp.h"
#include "desktop/shell/ShellSingleInstance.h"
#include "desktop/supervision/ReceiverCoordinator.h"
#include "desktop/supervision/views/ReceiverMainThreadLoop.h"
#include "platform/Bundle.h"
#include "platform/RuntimeDirectory.h"

#include <QApplication>
#include <QMessageBox>

#include <csignal>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (!StandardStreams::occupy()) return 2;
    // Writing to a socket or pipe whose reader has gone then fails with an error instead of ending
    // the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Qt reads this attribute when the application object is built, so it has to be set before the
    // next line.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Movra Desktop"));

    std::vector<std::string> arguments;
    for (const QString& argument : QCoreApplication::arguments().mid(1)) arguments.push_back(argument.toStdString());
    const ShellLaunch launch = ShellLaunch::fromArguments(arguments);

    auto bundle = Bundle::main();
    PropertyList::Dictionary information = bundle ? bundle->information() : PropertyList::Dictionary{};
    const std::string identifier = bundle ? bundle->identifier().value_or("movra-desktop") : "movra-desktop";

    // Without a usable runtime folder there is no safe place for the socket;
    // the app then runs without handing over.
    const auto runtime = RuntimeDirectory::current();
    std::unique_ptr<ShellSingleInstance> instance;
    if (runtime) {
        instance = std::make_unique<ShellSingleInstance>(QString::fromStdString(*runtime), QString::fromStdString(identifier) + QStringLiteral(".desktop"));
        // A message is always passed, even without URLs, so claim does not answer alreadyRunning
        // here. An empty list asks the running app to reopen.
        switch (instance->claim(ShellHandOver::Message{launch.urls})) {
        case ShellSingleInstance::Role::handedOver: return 0;
        case ShellSingleInstance::Role::failed: return 1;
        case ShellSingleInstance::Role::primary: break;
        }
    }

    DesktopApp::Hooks hooks;
    // The embedded receiver: launched at start, re-opened when it ends, shown on request.
    std::unique_ptr<ReceiverCoordinator> coordinator;
    if (bundle && PropertyList::boolean(information, "MovraEmbeddedReceiver").value_or(false)) {
        auto system = ReceiverCoordinator::System::live();
        // Must come before the coordinator is built, because system is moved into it.
        ReceiverMainThreadLoop::bind(system, &app);
        coordinator = std::make_unique<ReceiverCoordinator>(ReceiverCoordinator::Configuration::from(*bundle),
                                                            std::move(system));
    }
    if (coordinator && coordinator->enabled()) {
        hooks.callbackScheme = coordinator->callbackScheme();
        // The lambdas refer to the local coordinator, which is declared ahead of desktop and so
        // outlives the hooks stored there.
        hooks.startReceiver = [&coordinator](DesktopApp&) { coordinator->openAtLaunch(); };
        hooks.openReceiver = [&coordinator](bool show, bool userInitiated) { coordinator->open(show, userInitiated); };
        hooks.showConnectionStart = [&coordinator] { coordinator->openConnectionWizard(); };
    }
    // Login item, consent bridge, onboarding and settings window.
    DesktopAccountWiring account(bundle ? &*bundle : nullptr, coordinator.get());
    // Adds to the same hooks the update wiring receives next; both must run before hooks is moved
    // into desktop.
    account.install(hooks);
    // Self-update and the quit gate (every quit passes through it).
    auto updates = DesktopUpdatesApp::wire(hooks, bundle ? &*bundle : nullptr, coordinator.get(), launch);
    account.installHandOver(updates->updates());
    DesktopApp desktop(std::move(information), launch, std::move(hooks));
    updates->attach(desktop);
    if (instance) {
        // Set before start and the event loop. serve drops a message while no handler is set, but
        // a launch connecting during setup waits in the socket's queue until events are processed.
        instance->received = [&desktop](const ShellHandOver::Message& message) {
            if (message.urls.empty()) desktop.reopen();
            else desktop.openUrls(message.urls);
        };
    }
    if (desktop.start() == DesktopApp::Start::quit) return 0;
    // This launch's own URLs take the same path as handed-over ones, but only after start has
    // decided that the app stays.
    if (!launch.urls.empty()) desktop.openUrls(launch.urls);
    updates->exit(QApplication::exec());
}

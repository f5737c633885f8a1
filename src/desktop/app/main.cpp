#include "common/Crypto.h"
#include "common/StandardStreams.h"
#include "desktop/app/DesktopAssembly.h"
#include "desktop/shell/ShellSingleInstance.h"
#include "desktop/updates/views/DesktopUpdatesApp.h"
#include "platform/Bundle.h"
#include "platform/RuntimeDirectory.h"
#include "ui-kit/KitFixedWindows.h"
#include "ui-kit/ReceiverDesign.h"
#include "ui-kit/ReceiverWindowRoles.h"
#include "ui-kit/ReceiverWindowShape.h"

#include <QApplication>

#include <csignal>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (!StandardStreams::occupy()) return 2;
    Crypto::keepOpenSslUntilExit();
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Movra Desktop"));
    ReceiverWindowRoles::installAccessibleRoles();
    ReceiverWindowShape::followCompositing();
    KitFixedWindows::install();

    std::vector<std::string> arguments;
    for (const QString& argument : QCoreApplication::arguments().mid(1)) arguments.push_back(argument.toStdString());
    const ShellLaunch launch = ShellLaunch::fromArguments(arguments);

    auto bundle = Bundle::main();
    const std::string identifier = bundle ? bundle->identifier().value_or("movra-desktop") : "movra-desktop";
    // The wizard's colours come from the embedded receiver's token file; without it
    // the connection-start window falls back to the system's label colours.
    if (bundle) ReceiverDesign::useBundle(bundle->path());

    // Without a usable runtime folder there is no safe place for the socket;
    // the app then runs without handing over (nor the login-item channel,
    // which is held to the same folder), and says so once.
    const auto runtime = RuntimeDirectory::current();
    std::unique_ptr<ShellSingleInstance> instance;
    if (!runtime) {
        const auto why = RuntimeDirectory::describe(runtime.error());
        std::fprintf(stderr, "MovraDesktop: %.*s; running without hand-over to a running app or the login-item channel\n",
                     int(why.size()), why.data());
    } else {
        instance = std::make_unique<ShellSingleInstance>(QString::fromStdString(*runtime), QString::fromStdString(identifier) + QStringLiteral(".desktop"));
        switch (instance->claim(ShellHandOver::forLaunch(launch))) {
        case ShellSingleInstance::Role::handedOver:
        case ShellSingleInstance::Role::alreadyRunning: return 0;
        case ShellSingleInstance::Role::failed: return 1;
        case ShellSingleInstance::Role::primary: break;
        }
    }

    DesktopAssembly assembly(bundle ? std::optional<Bundle>(std::move(*bundle)) : std::nullopt, launch);
    DesktopApp& desktop = assembly.desktop();
    if (instance) {
        instance->received = [&desktop](const ShellHandOver::Message& message) {
            if (message.urls.empty()) desktop.reopen();
            else desktop.openUrls(message.urls);
        };
    }
    if (desktop.start() == DesktopApp::Start::quit) return 0;
    if (!launch.urls.empty()) desktop.openUrls(launch.urls);
    assembly.updates().exit(QApplication::exec());
}

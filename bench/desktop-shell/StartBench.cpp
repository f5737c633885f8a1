// Start of the desktop app to the home page's first finished load, against a
// bare web view loading the same page; and the app process's resident memory
// (the engine's helper processes are separate processes and not counted).
//   desktop_shell_start_bench app BUNDLE | bare URL | store URL
// prints "<mode> <milliseconds> <resident kB>". "app" assembles the app from
// BUNDLE exactly as the executable does (embedded receiver, account wiring,
// self-update) and loads the bundle's home page. "store" is the bare view on a
// persistent profile like the app's: it shows what the on-disk store costs
// the engine, apart from what the app itself does.

#include "desktop/shell/DesktopAssembly.h"
#include "desktop/shell/DesktopUpdatesApp.h"
#include "desktop/shell/Shell.h"
#include "desktop/shell/ShellParts.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <cstdio>
#include <cstdlib>

namespace {

long residentKilobytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').front().toLong();
    }
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    QElapsedTimer clock;
    clock.start();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 3) return 2;
    const QString mode = arguments[1];
    const bool store = mode == QStringLiteral("store");
    const bool bare = mode == QStringLiteral("bare") || store;
    const QString target = arguments[2];
    qint64 loaded = -1;
    auto finish = [&](bool ok) {
        if (loaded >= 0) return;
        loaded = ok ? clock.elapsed() : -1;
        // Let the page settle before reading the resident size.
        QTimer::singleShot(1000, [&] {
            std::printf("%s %lld %ld\n", qPrintable(mode), static_cast<long long>(loaded), residentKilobytes());
            QCoreApplication::exit(loaded >= 0 ? 0 : 1);
        });
    };
    std::unique_ptr<QWebEngineView> view;
    std::unique_ptr<DesktopAssembly> assembly;
    if (bare) {
        view = std::make_unique<QWebEngineView>();
        if (store) {
            // Outlives the view and its page; the process ends with it.
            auto* profile = new QWebEngineProfile(QStringLiteral("bench-store"));
            profile->setPersistentCookiesPolicy(QWebEngineProfile::ForcePersistentCookies);
            view->setPage(new QWebEnginePage(profile, view.get()));
        }
        QObject::connect(view.get(), &QWebEngineView::loadFinished, finish);
        view->resize(1120, 820);
        view->show();
        view->load(QUrl(target));
    } else {
        QApplication::setApplicationName(QStringLiteral("Movra Desktop"));
        auto bundle = Bundle::open(target.toStdString());
        if (!bundle) return 1;
        assembly = std::make_unique<DesktopAssembly>(std::move(*bundle), ShellLaunch{});
        if (assembly->desktop().start() != DesktopApp::Start::running) return 1;
        QObject::connect(assembly->desktop().shell()->page(), &QWebEnginePage::loadFinished, finish);
    }
    QTimer::singleShot(30000, [] { QCoreApplication::exit(3); });
    const int status = QApplication::exec();
    // Ends as the executable does: the app's parts are never torn down on the way out.
    if (assembly) assembly->updates().exit(status);
    std::exit(status);
}

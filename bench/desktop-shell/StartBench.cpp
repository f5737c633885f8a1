// Start of the desktop app to the home page's first finished load, against a
// bare web view loading the same page; and the app process's resident memory
// (the engine's helper processes are separate processes and not counted).
//   desktop_shell_start_bench app|bare URL
// prints "<mode> <milliseconds> <resident kB>".

#include "desktop/shell/DesktopApp.h"
#include "desktop/shell/Shell.h"
#include "desktop/shell/ShellParts.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <cstdio>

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
    const bool bare = arguments[1] == QStringLiteral("bare");
    const QString url = arguments[2];
    qint64 loaded = -1;
    auto finish = [&](bool ok) {
        if (loaded >= 0) return;
        loaded = ok ? clock.elapsed() : -1;
        // Let the page settle before reading the resident size.
        QTimer::singleShot(1000, [&] {
            std::printf("%s %lld %ld\n", bare ? "bare" : "app", static_cast<long long>(loaded), residentKilobytes());
            QCoreApplication::exit(loaded >= 0 ? 0 : 1);
        });
    };
    std::unique_ptr<QWebEngineView> view;
    std::unique_ptr<DesktopApp> desktop;
    if (bare) {
        view = std::make_unique<QWebEngineView>();
        QObject::connect(view.get(), &QWebEngineView::loadFinished, finish);
        view->resize(1120, 820);
        view->show();
        view->load(QUrl(url));
    } else {
        PropertyList::Dictionary information;
        information.emplace("MovraEnvironment", PropertyList::Value{std::string("dev")});
        information.emplace("MovraStartURL", PropertyList::Value{url.toStdString()});
        desktop = std::make_unique<DesktopApp>(std::move(information), ShellLaunch{}, DesktopApp::Hooks{});
        if (desktop->start() != DesktopApp::Start::running) return 1;
        QObject::connect(desktop->shell()->page(), &QWebEnginePage::loadFinished, finish);
    }
    QTimer::singleShot(30000, [] { QCoreApplication::exit(3); });
    return QApplication::exec();
}

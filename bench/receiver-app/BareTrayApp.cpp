// The idle anchor of the receiver app's idle benchmark: a bare Qt tray app,
// an icon in the tray and nothing else, optionally with a window of the tray
// panel's size shown. With --wait-tray it only waits for a tray host (at most
// ten seconds) and exits 0 once there is one.
//   receiver_bare_tray [--show | --wait-tray]

#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include <cstring>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const bool wait = argc > 1 && std::strcmp(argv[1], "--wait-tray") == 0;
    const bool show = argc > 1 && std::strcmp(argv[1], "--show") == 0;
    if (wait) {
        QElapsedTimer since;
        since.start();
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &app, [&] {
            if (QSystemTrayIcon::isSystemTrayAvailable()) QCoreApplication::exit(0);
            else if (since.elapsed() > 10000) QCoreApplication::exit(1);
        });
        poll.start(100);
        return QApplication::exec();
    }
    QPixmap image(22, 22);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(Qt::white);
        painter.drawEllipse(3, 3, 16, 16);
    }
    QSystemTrayIcon icon{QIcon(image)};
    icon.setToolTip("bare");
    icon.show();
    QWidget window;
    if (show) {
        window.setWindowTitle("bare-tray-window");
        window.setFixedSize(360, 420);
        window.show();
    }
    return QApplication::exec();
}

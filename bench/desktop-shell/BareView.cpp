// The anchor of the desktop app's start and idle benchmark: nothing but a web
// view in a window of the app's size, loading one address.
//   desktop_shell_bare_view URL

#include <QApplication>
#include <QUrl>
#include <QWebEngineView>

int main(int argc, char** argv)
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    if (QCoreApplication::arguments().size() != 2) return 2;
    QWebEngineView view;
    view.resize(1120, 820);
    view.show();
    view.load(QUrl(QCoreApplication::arguments()[1]));
    return QApplication::exec();
}

// Another app's window over the screen, for tests of bringing a window back:
// a plain window of one colour that the desktop maps over everything and
// gives the keyboard. It prints "shown" once it has been painted, and runs
// until it is killed.
//   movra_cover_window [TITLE]

#include <QApplication>
#include <QPainter>
#include <QWidget>

#include <cstdio>

namespace {

class Cover final : public QWidget {
public:
    void paintEvent(QPaintEvent*) override
    {
        QPainter(this).fillRect(rect(), QColor("#2e8b57"));
        if (!told_) {
            told_ = true;
            std::puts("shown");
            std::fflush(stdout);
        }
    }

private:
    bool told_ = false;
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    Cover cover;
    cover.setWindowTitle(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("cover"));
    cover.resize(1100, 700);
    cover.show();
    return QApplication::exec();
}

// Looks at the receiver's icon in a tray on the display it runs on, as a
// person would, and keeps the picture:
//   receiver_tray_icon_check OUT X Y SIZE light|dark SECONDS
// X Y SIZE: the icon's square in screen pixels. The panel's colour is the
// colour most of the square's border shows (the symbol keeps clear of it).
// The symbol counts as seen when at least a twentieth of the square differs
// from the panel by 3:1 or more (the contrast asked of graphics); the screen is
// grabbed again until it is, or SECONDS pass. The screen goes to OUT, the
// square enlarged 8 times beside it (OUT with "-icon" before ".png").
// Exit 0 when seen; 3 when never seen; 4 when the panel is not the kind asked
// for; 2 when a picture cannot be made or written; 64 on wrong arguments.

#include <QGuiApplication>
#include <QImage>
#include <QMap>
#include <QPixmap>
#include <QScreen>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

double channel(int value)
{
    const double c = value / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(QRgb rgb)
{
    return 0.2126 * channel(qRed(rgb)) + 0.7152 * channel(qGreen(rgb)) + 0.0722 * channel(qBlue(rgb));
}

double contrast(QRgb a, QRgb b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QRgb panelOf(const QImage& square)
{
    QMap<QRgb, int> counts;
    const int last = square.width() - 1;
    for (int i = 0; i <= last; ++i) {
        for (const QPoint p : {QPoint(i, 0), QPoint(i, last), QPoint(0, i), QPoint(last, i)}) {
            counts[square.pixel(p) & 0xffffffU] += 1;
        }
    }
    QRgb best = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > most) {
            most = it.value();
            best = it.key();
        }
    }
    return best;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 7) return 64;
    const QString out = QString::fromLocal8Bit(argv[1]);
    const QRect square(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[4]));
    const std::string kind = argv[5];
    if (square.width() < 8 || (kind != "light" && kind != "dark") || !out.endsWith(".png")) return 64;
    QGuiApplication application(argc, argv);
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return 2;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[6]));
    while (true) {
        const QImage image = screen->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
        if (image.isNull() || !image.rect().contains(square)) return 2;
        const QImage icon = image.copy(square);
        const QRgb panel = panelOf(icon);
        const double panelLuminance = luminance(panel);
        const bool panelAsAsked = kind == "dark" ? panelLuminance < 0.2 : panelLuminance > 0.6;
        int symbol = 0;
        double strongest = 1;
        for (int y = 0; y < icon.height(); ++y) {
            for (int x = 0; x < icon.width(); ++x) {
                const double c = contrast(icon.pixel(x, y), panel);
                strongest = std::max(strongest, c);
                symbol += c >= 3.0;
            }
        }
        const bool seen = panelAsAsked && symbol * 20 >= icon.width() * icon.height();
        if (seen || std::chrono::steady_clock::now() >= until) {
            std::printf("panel #%06x, %d of %d pixels at 3:1 or more, strongest %.1f:1\n", panel & 0xffffffU, symbol,
                        icon.width() * icon.height(), strongest);
            QString enlarged = out;
            enlarged.insert(enlarged.size() - 4, "-icon");
            if (!image.save(out, "PNG") || !icon.scaled(icon.size() * 8).save(enlarged, "PNG")) return 2;
            if (!panelAsAsked) return 4;
            return seen ? 0 : 3;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

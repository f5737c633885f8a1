// Saves the whole screen of the display it runs on as a PNG.
//   receiver_screen_grab OUT                      one grab
//   receiver_screen_grab OUT SECONDS [BEFORE N]   grabs again until the screen
//       shows drawn content (and differs from the PNG BEFORE in at least N
//       pixels), for at most SECONDS: a window that is mapped is not yet painted
// Exit 0 when written with the content waited for, 2 when it cannot be
// written, 3 when the screen never showed it (one colour, say).

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QSet>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

namespace {

// Anti-aliased text and symbols give many shades; a bare root window or an
// unpainted window gives one or two.
constexpr int drawnColours = 16;

bool drawn(const QImage& image)
{
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 2) {
        for (int x = 0; x < image.width(); x += 2) {
            colours.insert(image.pixel(x, y));
            if (colours.size() >= drawnColours) return true;
        }
    }
    return false;
}

long long changedPixels(const QImage& image, const QImage& before)
{
    if (image.size() != before.size()) return static_cast<long long>(image.width()) * image.height();
    long long changed = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) changed += (image.pixel(x, y) & 0xffffffU) != (before.pixel(x, y) & 0xffffffU);
    }
    return changed;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3 && argc != 5) return 2;
    QGuiApplication application(argc, argv);
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return 2;
    const int seconds = argc >= 3 ? std::atoi(argv[2]) : 0;
    std::optional<QImage> before;
    long long wanted = 0;
    if (argc == 5) {
        before = QImage(QString::fromLocal8Bit(argv[3])).convertToFormat(QImage::Format_RGB32);
        if (before->isNull()) return 2;
        wanted = std::atoll(argv[4]);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (true) {
        const QImage image = screen->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
        if (image.isNull()) return 2;
        const bool shown = drawn(image) && (!before || changedPixels(image, *before) >= wanted);
        const bool last = shown || std::chrono::steady_clock::now() >= until;
        if (last) {
            if (!image.save(QString::fromLocal8Bit(argv[1]), "PNG")) return 2;
            return shown ? 0 : 3;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

#include "ui-kit/ReceiverDesign.h"

#include <QApplication>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QPalette>
#include <QStyle>
#include <QWidget>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <mutex>

namespace ReceiverDesign {

namespace {

struct Table {
    std::mutex mutex;
    std::optional<std::filesystem::path> bundle;
    bool loaded = false;
    ReceiverDesignTokens tokens;
};

// The table is process-wide by design: the file is read once and shared by every view.
Table& table()
{
    static Table instance;
    return instance;
}

QFont::Weight qtWeight(Weight weight)
{
    switch (weight) {
    case Weight::regular: return QFont::Normal;
    case Weight::medium: return QFont::Medium;
    case Weight::semibold: return QFont::DemiBold;
    }
    return QFont::Normal;
}

} // namespace

bool useBundle(std::filesystem::path bundle)
{
    auto& t = table();
    std::lock_guard lock(t.mutex);
    if (t.loaded) return false;
    t.bundle = std::move(bundle);
    return true;
}

const ReceiverDesignTokens& values()
{
    auto& t = table();
    std::lock_guard lock(t.mutex);
    if (!t.loaded) {
        t.loaded = true;
        if (t.bundle) {
            if (auto path = ReceiverDesignTokens::locate(*t.bundle)) t.tokens = ReceiverDesignTokens::load(*path);
        }
    }
    return t.tokens;
}

QColor color(std::string_view name, const QWidget* drawer)
{
    if (auto rgb = values().color(name)) {
        QColor result;
        result.setRgbF(static_cast<float>(rgb->red), static_cast<float>(rgb->green), static_cast<float>(rgb->blue));
        return result;
    }
    QPalette palette = drawer ? drawer->palette() : QGuiApplication::palette();
    QColor label = palette.color(QPalette::WindowText);
    // Like the system's secondary label colour: the label colour, half seen.
    if (name == "secondary") label.setAlphaF(label.alphaF() * 0.55f);
    return label;
}

double metric(std::string_view name, double fallback)
{
    return values().metric(name, fallback);
}

double motion(std::string_view name, double fallback)
{
    return values().motionDuration(name, fallback);
}

namespace {

// Asking the font database walks every installed family; fonts are asked for
// on every paint, so the answer is kept until the database changes.
struct BaseFont {
    std::mutex mutex;
    // Set by the application's signals, which may come while a lookup holds the mutex.
    std::atomic<bool> stale{true};
    std::atomic<bool> watching{false};
    std::optional<QString> family;
    QFont font;
};

BaseFont& baseFont()
{
    static BaseFont instance;
    return instance;
}

// Called with the mutex held.
void resolveBaseFont(BaseFont& base)
{
    if (!base.watching && qGuiApp != nullptr) {
        base.watching = true;
        QObject::connect(qGuiApp, &QGuiApplication::fontDatabaseChanged, qGuiApp, [] { baseFont().stale = true; });
        // A later application is watched anew.
        QObject::connect(qGuiApp, &QObject::destroyed, [] {
            baseFont().watching = false;
            baseFont().stale = true;
        });
        base.stale = true;
    }
    if (!base.stale.exchange(false)) return;
    static const std::array<QString, 3> families{
        QStringLiteral("Inter"), QStringLiteral("Pretendard Variable"), QStringLiteral("Pretendard")};
    base.family.reset();
    for (const auto& candidate : families) {
        if (QFontDatabase::hasFamily(candidate)) {
            base.family = candidate;
            break;
        }
    }
    base.font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    if (base.family) base.font.setFamilies({*base.family});
    // Without an application the answer cannot be told stale; it is asked again.
    if (!base.watching) base.stale = true;
}

} // namespace

std::optional<QString> family()
{
    BaseFont& base = baseFont();
    const std::lock_guard held(base.mutex);
    resolveBaseFont(base);
    return base.family;
}

QFont fontOfSize(double points, Weight weight)
{
    QFont font = [] {
        BaseFont& base = baseFont();
        const std::lock_guard held(base.mutex);
        resolveBaseFont(base);
        return base.font;
    }();
    // A point is a device-independent pixel. Qt lays text out at whole pixel sizes
    // only (it rounds fractional ones itself), so 14.5 draws as 15 and 13.5 as 14.
    double pixels = std::isfinite(points) ? std::round(points) : 1;
    font.setPixelSize(static_cast<int>(std::clamp(pixels, 1.0, 1000.0)));
    font.setWeight(qtWeight(weight));
    // Hinting snaps glyphs, and at some DPIs whole sizes, to the pixel grid; the
    // kit's fractional sizes and its measured line counts need unhinted outlines.
    font.setHintingPreference(QFont::PreferNoHinting);
    return font;
}

QFont font(std::string_view name, double size, Weight weight)
{
    return fontOfSize(metric(name, size), weight);
}

namespace {

double luminance(const QColor& c)
{
    auto channel = [](float f) {
        const double v = static_cast<double>(f);
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

} // namespace

double contrast(const QColor& a, const QColor& b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

namespace {

QColor mix(const QColor& from, const QColor& to, double t)
{
    auto channel = [t](float a, float b) {
        return static_cast<float>(static_cast<double>(a) * (1 - t) + static_cast<double>(b) * t);
    };
    return QColor::fromRgbF(channel(from.redF(), to.redF()), channel(from.greenF(), to.greenF()),
                            channel(from.blueF(), to.blueF()));
}

} // namespace

QColor over(const QColor& top, const QColor& bottom)
{
    return mix(bottom, top, static_cast<double>(top.alphaF()));
}

QColor readableOn(const QColor& colour, const QColor& background, double ratio)
{
    const QColor target = luminance(background) < 0.18 ? QColor(Qt::white) : QColor(Qt::black);
    QColor mixed = colour;
    for (int step = 1; step <= 20 && contrast(mixed, background) < ratio; ++step) mixed = mix(colour, target, step / 20.0);
    return mixed;
}

bool reduceMotion(const QWidget* widget)
{
    const QStyle* style = widget ? widget->style() : QApplication::style();
    return style && style->styleHint(QStyle::SH_Widget_Animation_Duration, nullptr, widget) == 0;
}

} // namespace ReceiverDesign

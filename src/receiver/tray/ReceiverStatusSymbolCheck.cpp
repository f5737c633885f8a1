/*
 * Renders the status symbol in a fixed set of sizes and colours to PNG files, then prints a JSON
 * summary. variants() defines the set for the file names, the summary's count and the rendering
 * loop alike, so they agree in number and order. render() stops at the first failure and prints
 * the summary only after every image has been saved.
 */
#include "receiver/tray/ReceiverStatusSymbolCheck.h"

#include "receiver/tray/ReceiverStatusSymbol.h"

#include <QBuffer>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QSaveFile>

#include <nlohmann/json.hpp>

namespace ReceiverStatusSymbolCheck {

namespace {

// One image: its size in points, pixels per point, and whether it shows a white symbol on black
// (dark) or black on white.
struct Variant {
    int points;
    int scale;
    bool dark;
};

std::vector<Variant> variants()
{
    std::vector<Variant> all;
    // The nesting fixes the order: size first, then scale, with light before dark.
    for (const int points : {16, 18}) {
        for (const int scale : {1, 2}) {
            for (const bool dark : {false, true}) all.push_back({points, scale, dark});
        }
    }
    return all;
}

// 18 points at scale 2 in dark gives "status-18pt-2x-dark.png", an image of 36 pixels a side.
std::string fileName(const Variant& variant)
{
    return "status-" + std::to_string(variant.points) + "pt-" + std::to_string(variant.scale) + "x-"
           + (variant.dark ? "dark" : "light") + ".png";
}

std::string joined(const std::string& directory, const std::string& name)
{
    return directory.ends_with('/') ? directory + name : directory + "/" + name;
}

} // namespace

std::vector<std::string> fileNames()
{
    std::vector<std::string> names;
    for (const auto& variant : variants()) names.push_back(fileName(variant));
    return names;
}

// The count comes from variants(), not from files written, so this can be called without
// rendering.
std::string summaryLine()
{
    const QIcon icon = ReceiverStatusSymbol::statusSymbolImage();
    // nlohmann's objects keep their keys sorted.
    const nlohmann::json summary{{"height", static_cast<int>(ReceiverStatusSymbol::side)},
                                 {"rendered", variants().size()},
                                 {"template", icon.isMask()},
                                 {"vector", ReceiverStatusSymbol::isVector(icon)},
                                 {"width", static_cast<int>(ReceiverStatusSymbol::side)}};
    return summary.dump() + "\n";
}

std::expected<void, Error> render(const std::string& directory, std::FILE* out)
{
    const QIcon icon = ReceiverStatusSymbol::statusSymbolImage();
    // The icon is only checked here; the pixels below are drawn from shape() directly.
    if (icon.isNull() || !icon.isMask()) return std::unexpected(Error::symbol);
    const QPainterPath shape = ReceiverStatusSymbol::shape(false);
    if (shape.isEmpty()) return std::unexpected(Error::symbol);

    for (const auto& variant : variants()) {
        const int pixels = variant.points * variant.scale;
        // 8 bits per sample, RGB with alpha, 4 × n bytes per row.
        QImage bitmap(pixels, pixels, QImage::Format_RGBA8888_Premultiplied);
        // Also requires rows without padding, for example 144 bytes at 36 pixels.
        if (bitmap.isNull() || bitmap.bytesPerLine() != 4 * pixels) return std::unexpected(Error::bitmap);
        bitmap.fill(Qt::transparent);
        QPainter painter;
        if (!painter.begin(&bitmap)) return std::unexpected(Error::bitmap);
        painter.setRenderHint(QPainter::Antialiasing);
        // Maps the 18-point box onto the bitmap: a factor of 2 at 36 pixels, about 0.89 at 16.
        painter.scale(pixels / ReceiverStatusSymbol::side, pixels / ReceiverStatusSymbol::side);
        // Only the coverage matters at this stage, as the colour is replaced below.
        painter.fillPath(shape, Qt::black);
        const QRectF whole(0, 0, ReceiverStatusSymbol::side, ReceiverStatusSymbol::side);
        // Source-in recolours the symbol; destination-over puts the background behind it.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        // Source-in keeps the existing alpha, so the symbol must still be alone on a transparent
        // bitmap. With the background already there, the whole image would take this colour.
        painter.fillRect(whole, variant.dark ? Qt::white : Qt::black);
        painter.setCompositionMode(QPainter::CompositionMode_DestinationOver);
        painter.fillRect(whole, variant.dark ? Qt::black : Qt::white);
        // Painting has to be finished before the bitmap is encoded.
        painter.end();

        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "png");
        if (!writer.write(bitmap) || png.isEmpty()) return std::unexpected(Error::encode);

        QSaveFile file(QString::fromStdString(joined(directory, fileName(variant))));
        // The data reaches the final name only at commit(). Leaving earlier discards it and keeps
        // any previous file.
        if (!file.open(QIODevice::WriteOnly) || file.write(png) != png.size() || !file.commit()) {
            return std::unexpected(Error::write);
        }
    }

    const std::string line = summaryLine();
    // Flushing brings out write errors that buffering would otherwise hide.
    if (std::fwrite(line.data(), 1, line.size(), out) != line.size() || std::fflush(out) != 0) {
        return std::unexpected(Error::output);
    }
    return {};
}

} // namespace ReceiverStatusSymbolCheck

/*
 * Builds the status symbol as one vector path and uses it for painting, icons and SVG text.
 * shape() is the common source: the two paint functions scale it into a box, the icon engine calls
 * them at the size asked for, and svg() writes out its path elements. Changing the geometry
 * therefore changes the SVG too, and installSymbolicIcon() then replaces an installed file that
 * differs. Angles run counter-clockwise from the right, while y grows downwards.
 */
#include "receiver/tray/ReceiverStatusSymbol.h"
#include "ui-kit/ReceiverDesign.h"

#include <QColor>
#include <QFile>
#include <QIconEngine>
#include <QPainter>
#include <QPixmap>
#include <QRectF>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <optional>
#include <system_error>
#include <utility>

namespace ReceiverStatusSymbol {

namespace {

// The geometry in the 18-point box: a dot and two bands around one centre,
// spanning 45 to 135 degrees, and the development badge in the free corner.
constexpr double centreX = 9;
constexpr double centreY = 14;
constexpr double dotRadius = 2;
// Inner and outer radius of each band, measured from the centre of the dot.
constexpr std::array<std::array<double, 2>, 2> bands{{{4.3, 6.3}, {8.0, 10.0}}};
constexpr double fromDegrees = 45;
constexpr double toDegrees = 135;
constexpr double badgeX = 15.5;
constexpr double badgeY = 15.5;
// The badge ends at 15.5 + 2.5 = 18, touching the right and bottom edges of the box; a larger one
// would be drawn outside it.
constexpr double badgeRadius = 2.5;

// Subtracting the sine flips y, so 90 degrees points up: radius 10 gives (9, 4), the top of the
// outer band.
QPointF polar(double radius, double radians)
{
    return {centreX + radius * std::cos(radians), centreY - radius * std::sin(radians)};
}

// An arc of at most 90 degrees as one cubic curve, from the current point.
void arcTo(QPainterPath& path, double radius, double from, double to)
{
    // The standard handle length for a circular arc, about 0.5523 of the radius at 90 degrees. It
    // turns negative when `to` is below `from`, which reverses both handles and lets the same code
    // draw an arc backwards.
    const double k = 4.0 / 3.0 * std::tan((to - from) / 4);
    const QPointF start = polar(radius, from);
    const QPointF end = polar(radius, to);
    // Tangents of a circle in y-down coordinates.
    const QPointF startTangent(-std::sin(from), -std::cos(from));
    const QPointF endTangent(-std::sin(to), -std::cos(to));
    // The curve starts at the path's current point, so the caller must already be at polar(radius,
    // from); `start` only places the first handle.
    path.cubicTo(start + startTangent * (k * radius), end - endTangent * (k * radius), end);
}

void circle(QPainterPath& path, QPointF centre, double radius)
{
    // Four quarter curves, so the shape is the same cubic data everywhere.
    const double k = 4.0 / 3.0 * std::tan(std::numbers::pi / 8) * radius;
    const double x = centre.x();
    const double y = centre.y();
    path.moveTo(x + radius, y);
    path.cubicTo(x + radius, y + k, x + k, y + radius, x, y + radius);
    path.cubicTo(x - k, y + radius, x - radius, y + k, x - radius, y);
    path.cubicTo(x - radius, y - k, x - k, y - radius, x, y - radius);
    path.cubicTo(x + k, y - radius, x + radius, y - k, x + radius, y);
    path.closeSubpath();
}

// Draws the symbol afresh for each size instead of storing pixmaps. An outline colour selects the
// outlined drawing, otherwise the shape is filled plainly.
class VectorEngine final : public QIconEngine {
public:
    explicit VectorEngine(bool development, QColor colour = Qt::black, std::optional<QColor> outline = std::nullopt,
                          QString name = {})
        : development_(development), colour_(colour), outline_(outline), name_(std::move(name))
    {
    }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override
    {
        // A mask icon draws black, the mask, and the host (or the palette) decides the colour;
        // a tray icon draws in the colour chosen for the panel, or outlined for any panel.
        QColor colour = colour_;
        if (mode == QIcon::Disabled) colour.setAlphaF(0.45f);
        if (outline_) ReceiverStatusSymbol::paintOutlined(*painter, QRectF(rect), colour, *outline_, development_);
        else ReceiverStatusSymbol::paint(*painter, QRectF(rect), colour, development_);
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        // A new pixmap has undefined contents, so it is cleared before the antialiased shape is
        // drawn on it.
        QPixmap pixmap(size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        return pixmap;
    }

    // Carries over all four values, so a copied icon draws the same and keeps its theme name.
    QIconEngine* clone() const override { return new VectorEngine(development_, colour_, outline_, name_); }
    QString key() const override { return QStringLiteral("MovraStatusSymbol"); }
    // The empty list is what isVector() recognises a vector icon by.
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override { return {}; }
    // The name a StatusNotifierItem host looks the icon up by (QIcon::name).
    QString iconName() override { return name_; }
    bool isNull() override { return false; }

private:
    bool development_;
    QColor colour_;
    std::optional<QColor> outline_;
    QString name_;
};


QString number(double value)
{
    QString text = QString::number(value, 'f', 3);
    while (text.endsWith(u'0')) text.chop(1);
    if (text.endsWith(u'.')) text.chop(1);
    if (text == u"-0") text = QStringLiteral("0");
    return text;
}

} // namespace

QPainterPath shape(bool development)
{
    QPainterPath path;
    path.setFillRule(Qt::WindingFill);
    circle(path, {centreX, centreY}, dotRadius);
    const double from = fromDegrees * std::numbers::pi / 180;
    const double to = toDegrees * std::numbers::pi / 180;
    // Each band runs along its outer edge from 45 to 135 degrees, steps in to the inner radius and
    // returns along the inner edge. Closing the subpath adds the other straight end.
    for (const auto& [inner, outer] : bands) {
        path.moveTo(polar(outer, from));
        arcTo(path, outer, from, to);
        path.lineTo(polar(inner, to));
        arcTo(path, inner, to, from);
        path.closeSubpath();
    }
    if (development) circle(path, {badgeX, badgeY}, badgeRadius);
    return path;
}

void paint(QPainter& painter, const QRectF& box, const QColor& color, bool development)
{
    // The smaller side sets the scale and the symbol is centred: in a 36 × 24 box it is 24 wide
    // and starts 6 from the left.
    const double scale = std::min(box.width(), box.height()) / side;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The translation is in the box's units, so it has to come before the scaling.
    painter.translate(box.center().x() - side * scale / 2, box.center().y() - side * scale / 2);
    painter.scale(scale, scale);
    painter.fillPath(shape(development), color);
    painter.restore();
}

void paintOutlined(QPainter& painter, const QRectF& box, const QColor& fill, const QColor& outline, bool development)
{
    // The outline lies outside the shape: the whole is drawn smaller, so that
    // the badge's outline stays inside the box too.
    const double scale = std::min(box.width(), box.height()) / (side + 2 * outlineWidth);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Centres the unoutlined 18-point square. In an 18-point box the scale is 18 / 20.5, which
    // puts the badge's outline, reaching 19.25 in symbol units, exactly on the box edge.
    painter.translate(box.center().x() - side * scale / 2, box.center().y() - side * scale / 2);
    painter.scale(scale, scale);
    const QPainterPath path = shape(development);
    // The stroke is centred on the path, hence twice the width. Its inner half is covered by the
    // fill, which must come second.
    painter.strokePath(path, QPen(outline, 2 * outlineWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.fillPath(path, fill);
    painter.restore();
}

QIcon statusSymbolImage(bool development)
{
    QIcon icon(new VectorEngine(development));
    // The mask flag lets the platform recolour the black drawing.
    icon.setIsMask(true);
    return icon;
}

bool isVector(const QIcon& icon)
{
    return !icon.isNull() && icon.availableSizes().isEmpty();
}

QColor symbolColour(const QColor& panel)
{
    const QColor light = QColor(lightSymbol);
    const QColor dark = QColor(darkSymbol);
    // Equal contrast picks the light colour.
    return ReceiverDesign::contrast(light, panel) >= ReceiverDesign::contrast(dark, panel) ? light : dark;
}

QIcon trayIcon(bool development, bool hostRecolours, const QColor& panel)
{
    if (!hostRecolours) return QIcon(new VectorEngine(development, symbolColour(panel)));
    const QString name = QString::fromLatin1(development ? developmentIconName : iconName);
    // An icon missing from the theme leaves the name empty, so the host is not given a name that
    // resolves to nothing.
    return QIcon(new VectorEngine(development, QColor(lightSymbol), QColor(darkSymbol),
                                  QIcon::hasThemeIcon(name) ? name : QString()));
}

QString toolTip(bool development)
{
    return QString::fromUtf8(development ? developmentToolTipText : toolTipText);
}

// Writes the path as absolute M, L and C commands. No close command is needed: QPainterPath stores
// the closing edge as a line where one is required, and SVG's default nonzero fill matches the
// winding fill of shape().
QByteArray svg(bool development)
{
    QString data;
    const QPainterPath path = shape(development);
    for (int i = 0; i < path.elementCount(); ++i) {
        const QPainterPath::Element element = path.elementAt(i);
        if (!data.isEmpty()) data += u' ';
        if (element.isMoveTo()) {
            data += u'M' + number(element.x) + u' ' + number(element.y);
        } else if (element.isLineTo()) {
            data += u'L' + number(element.x) + u' ' + number(element.y);
        } else if (element.isCurveTo()) {
            // A cubic takes three consecutive elements: the first control point, then two data
            // elements for the second control point and the end point.
            const auto second = path.elementAt(i + 1);
            const auto third = path.elementAt(i + 2);
            data += u'C' + number(element.x) + u' ' + number(element.y) + u' ' + number(second.x) + u' '
                    + number(second.y) + u' ' + number(third.x) + u' ' + number(third.y);
            // Skips the two data elements already used.
            i += 2;
        }
    }
    const QString text = QStringLiteral(
                             "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"18\" height=\"18\" viewBox=\"0 0 18 "
                             "18\">\n  <path fill=\"#bebebe\" d=\"%1\"/>\n</svg>\n")
                             .arg(data);
    return text.toUtf8();
}

std::string svgFileName(bool development)
{
    return std::string(development ? developmentIconName : iconName) + ".svg";
}

std::expected<void, InstallError> installSymbolicIcon(const std::filesystem::path& dataHome, bool development)
{
    const auto folder = dataHome / "icons/hicolor/scalable/status";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    // Checked even without an error, so that a path which is not a directory is refused here.
    if (error || !std::filesystem::is_directory(folder)) return std::unexpected(InstallError::folder);
    const QByteArray wanted = svg(development);
    const auto target = folder / svgFileName(development);
    {
        // Only a file of exactly the wanted size is read and compared.
        QFile present(QString::fromStdString(target.string()));
        // Asking for one byte more than wanted makes a file that grew after the size check compare
        // unequal. A missing file has size 0 and falls through to the write.
        if (present.size() == wanted.size() && present.open(QIODevice::ReadOnly)
            && present.read(wanted.size() + 1) == wanted) {
            return {};
        }
    }
    // The temporary file sits in the target's folder, so the rename stays on one file system and
    // can replace the target in one step. A leftover from an interrupted run is removed first,
    // since O_EXCL refuses an existing name.
    const auto temporary = folder / ("." + svgFileName(development) + ".tmp");
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(InstallError::write);
    qsizetype done = 0;
    // A write may take only part of the data, so the loop continues from `done`. An interrupted
    // call is repeated; any other error, or zero bytes, ends the loop and leaves `done` short.
    while (done < wanted.size()) {
        const ssize_t n = ::write(fd, wanted.constData() + done, static_cast<std::size_t>(wanted.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    // The umask can narrow the mode given to open(), so it is set again explicitly.
    const bool written = done == wanted.size() && ::fchmod(fd, 0644) == 0;
    ::close(fd);
    // On failure the temporary file is removed and the existing target stays as it was.
    if (!written || ::rename(temporary.c_str(), target.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return std::unexpected(InstallError::write);
    }
    return {};
}

} // namespace ReceiverStatusSymbol

#pragma once

// The menu-bar status symbol: two signal bands over a dot, drawn as a vector
// shape in an 18 × 18 point box at any size. The status item's image is a mask
// (the template image of other systems); a development build adds a drawn
// badge and says so in the tooltip, since tray hosts show no title. The same
// shape ships as symbolic SVG icons in the bundle's resources, for hosts that
// take an icon by theme name and recolour it; the pixels a tray shows as they
// are read on dark and light panels (trayIcon).
//
// The app delegate's use:
//   ReceiverStatusSymbol::installSymbolicIcon(dataHome, development);   // $XDG_DATA_HOME, ignore failure
//   tray.setIcon(ReceiverStatusSymbol::trayIcon(development, hostRecolours, panelColour));
//   tray.setToolTip(ReceiverStatusSymbol::toolTip(development));
// with `development` true for ReceiverHostPresentation::Environment::dev.

#include <QByteArray>
#include <QIcon>
#include <QPainterPath>
#include <QString>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

class QColor;
class QPainter;
class QRectF;

namespace ReceiverStatusSymbol {

inline constexpr double side = 18; // points
inline constexpr const char* iconName = "movra-desktop-receiver-status-symbolic";
inline constexpr const char* developmentIconName = "movra-desktop-receiver-status-development-symbolic";
inline constexpr const char* toolTipText = "Movra Desktop Receiver";
inline constexpr const char* developmentToolTipText = "Movra Desktop Receiver (개발 빌드)";

// The filled shape in the 18 × 18 box, y downwards; with the badge for a development build.
QPainterPath shape(bool development);
// Fills the shape scaled into `box` with `color`.
void paint(QPainter& painter, const QRectF& box, const QColor& color, bool development);

// The status item's image (statusSymbolImage): a mask icon that draws the
// shape at whatever size is asked for and holds no pixmaps.
QIcon statusSymbolImage(bool development = false);
// Whether an icon is a vector one: not null and without pixmap sizes of its own.
bool isVector(const QIcon& icon);
// The symbol's colours on a tray panel: light on a dark panel, dark on a light one.
inline constexpr const char* lightSymbol = "#f2f2f2";
inline constexpr const char* darkSymbol = "#1f1f1f";
// Of the two symbol colours, the one with more contrast on `panel`.
QColor symbolColour(const QColor& panel);
// The outline around the light symbol in the pixmaps sent to a
// StatusNotifierItem host, which cannot tell which colour its panel wants
// (points of the 18-point box): the light symbol reads on a dark panel, its
// dark outline on a light one.
inline constexpr double outlineWidth = 1.25;
// Fills the shape with `fill` inside an `outline` outlineWidth wide, the whole
// scaled into `box`.
void paintOutlined(QPainter& painter, const QRectF& box, const QColor& fill, const QColor& outline, bool development);
// The icon for QSystemTrayIcon. For a StatusNotifierItem host (`hostRecolours`)
// the icon carries the symbolic name when the desktop's theme has it
// (installSymbolicIcon), for hosts that recolour it, and its pixmaps are the
// outlined symbol, for hosts that draw them; a tray that embeds our window
// shows the pixels as they are, so there it is the symbol in symbolColour(panel).
QIcon trayIcon(bool development, bool hostRecolours, const QColor& panel);
QString toolTip(bool development);

// The symbolic SVG text of the shape (the resource files hold exactly this).
QByteArray svg(bool development);
// The resource file name of the symbolic SVG.
std::string svgFileName(bool development);

enum class InstallError { folder, write };
// Writes the symbolic SVG into <dataHome>/icons/hicolor/scalable/status/ when
// it is missing or differs, replacing it atomically (mode 0644).
std::expected<void, InstallError> installSymbolicIcon(const std::filesystem::path& dataHome, bool development);

} // namespace ReceiverStatusSymbol

#include "ui-kit/KitWindowButtons.h"

#include "ui-kit/ReceiverDesign.h"
#include "ui-kit/ReceiverFocusRing.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QFocusEvent>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

namespace KitWindowButtons {

namespace {

using KitWindowButtonLayout::maxLayoutBytes;
using KitWindowButtonLayout::maxSettingsBytes;

std::optional<std::string> environment(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// A settings file of the person's: a plain file, never through a link, of at
// most the bound; none otherwise.
std::optional<std::string> settingsFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    std::optional<std::string> text;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0 &&
        static_cast<std::size_t>(info.st_size) <= maxSettingsBytes) {
        std::string bytes(maxSettingsBytes + 1, '\0');
        std::size_t filled = 0;
        while (filled < bytes.size()) {
            const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            filled += static_cast<std::size_t>(got);
        }
        // Grown past the bound since it was measured: not read at all.
        if (filled <= maxSettingsBytes) text = bytes.substr(0, filled);
    }
    ::close(fd);
    return text;
}

// The file `name` in the person's configuration folder, else in the first of
// the system's configuration folders that has it.
std::optional<std::string> configFile(const std::string& name)
{
    std::optional<std::string> home = environment("XDG_CONFIG_HOME");
    if (!home || !home->starts_with('/')) {
        const auto user = environment("HOME");
        home = user && user->starts_with('/') ? std::optional(*user + "/.config") : std::nullopt;
    }
    if (home) {
        if (auto text = settingsFile(*home + "/" + name)) return text;
    }
    std::string dirs = environment("XDG_CONFIG_DIRS").value_or("");
    if (dirs.empty()) dirs = "/etc/xdg";
    std::size_t tried = 0;
    for (std::size_t start = 0; start <= dirs.size() && tried < 8;) {
        const auto colon = dirs.find(':', start);
        const std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (dir.starts_with('/')) {
            ++tried;
            if (auto text = settingsFile(dir + "/" + name)) return text;
        }
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return std::nullopt;
}

// GNOME's button layout as its settings portal reports it. Asked once, with a
// short deadline: a stuck bus must not hold the first window.
std::optional<std::string> gnomeLayout()
{
    QDBusMessage ask = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("Read"));
    ask << QStringLiteral("org.gnome.desktop.wm.preferences") << QStringLiteral("button-layout");
    const QDBusMessage answer = QDBusConnection::sessionBus().call(ask, QDBus::Block, 500);
    if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty()) return std::nullopt;
    QVariant value = answer.arguments().constFirst();
    // The portal's first version wraps the value in one more variant.
    for (int unwrap = 0; unwrap < 2 && value.userType() == qMetaTypeId<QDBusVariant>(); ++unwrap) {
        value = value.value<QDBusVariant>().variant();
    }
    if (value.userType() != QMetaType::QString) return std::nullopt;
    const QByteArray text = value.toString().toUtf8();
    if (static_cast<std::size_t>(text.size()) > maxLayoutBytes) return std::nullopt;
    return text.toStdString();
}

Layout read()
{
    KitWindowButtonLayout::Session session;
    session.currentDesktop = environment("XDG_CURRENT_DESKTOP");
    if (KitWindowButtonLayout::kdeDesktop(session.currentDesktop)) session.kwinrc = configFile("kwinrc");
    if (KitWindowButtonLayout::gnomeDesktop(session.currentDesktop)) session.gnomeLayout = gnomeLayout();
    session.gtkSettings = configFile("gtk-3.0/settings.ini");
    return KitWindowButtonLayout::forSession(session);
}

std::optional<Layout>& chosen()
{
    static std::optional<Layout> layout;
    return layout;
}

int width(const std::vector<Button>& buttons)
{
    if (buttons.empty()) return 0;
    return static_cast<int>(buttons.size()) * side + static_cast<int>(buttons.size() - 1) * gap;
}

QString iconName(Button button)
{
    return button == Button::close ? QStringLiteral("window-close-symbolic") : QStringLiteral("window-minimize-symbolic");
}

} // namespace

const Layout& session()
{
    if (!chosen()) chosen() = read();
    return *chosen();
}

void useLayout(Layout layout) { chosen() = std::move(layout); }

int room(Side where) { return width(where == Side::left ? session().left : session().right); }

QString name(Button button) { return button == Button::close ? QStringLiteral("닫기") : QStringLiteral("최소화"); }

} // namespace KitWindowButtons

KitWindowButton::KitWindowButton(KitWindowButtons::Button button, QWidget* parent) : QAbstractButton(parent), button_(button)
{
    setFixedSize(KitWindowButtons::side, KitWindowButtons::side);
    setFocusPolicy(Qt::TabFocus);
    setAccessibleName(KitWindowButtons::name(button));
    setToolTip(KitWindowButtons::name(button));
    setObjectName(button == KitWindowButtons::Button::close ? QStringLiteral("movra-window-close")
                                                            : QStringLiteral("movra-window-minimize"));
}

bool KitWindowButton::themed() const { return QIcon::hasThemeIcon(KitWindowButtons::iconName(button_)); }

void KitWindowButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF edge(rect());
    // Hover and press lighten a round patch under the icon, as the desktop's
    // own header buttons do.
    if (isDown() || hovered_) {
        QColor patch(255, 255, 255);
        patch.setAlphaF(isDown() ? 0.18f : 0.10f);
        painter.setPen(Qt::NoPen);
        painter.setBrush(patch);
        painter.drawEllipse(edge);
    }
    const QColor colour = ReceiverDesign::color("text", this);
    const QIcon icon = QIcon::fromTheme(KitWindowButtons::iconName(button_));
    const qreal ratio = devicePixelRatioF();
    QPixmap pixmap = icon.isNull() ? QPixmap()
                                   : icon.pixmap(QSize(KitWindowButtons::iconSide, KitWindowButtons::iconSide), ratio);
    if (!pixmap.isNull()) {
        // A symbolic icon is a shape: it takes the card's text colour, as the
        // desktop recolours it for its own dark headers.
        QPainter tint(&pixmap);
        tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
        tint.fillRect(pixmap.rect(), colour);
        tint.end();
        const QSizeF shown = QSizeF(pixmap.size()) / pixmap.devicePixelRatio();
        painter.drawPixmap(QPointF((width() - shown.width()) / 2, (height() - shown.height()) / 2), pixmap);
    } else {
        drawFallback(painter, colour);
    }
    if (keyboardFocused_ && hasFocus()) {
        ReceiverFocusRing::paint(painter, edge, edge.width() / 2, ReceiverFocusRing::panel(this), this);
    }
}

// The theme's two symbols as their shapes go: a cross, a low bar.
void KitWindowButton::drawFallback(QPainter& painter, const QColor& colour) const
{
    const QPointF centre = QRectF(rect()).center();
    painter.setPen(QPen(colour, 1.6, Qt::SolidLine, Qt::RoundCap));
    if (button_ == KitWindowButtons::Button::close) {
        constexpr double arm = 4;
        painter.drawLine(centre + QPointF(-arm, -arm), centre + QPointF(arm, arm));
        painter.drawLine(centre + QPointF(-arm, arm), centre + QPointF(arm, -arm));
    } else {
        painter.drawLine(centre + QPointF(-4, 3.5), centre + QPointF(4, 3.5));
    }
}

void KitWindowButton::focusInEvent(QFocusEvent* event)
{
    QAbstractButton::focusInEvent(event);
    // As the kit's buttons: the focus a window hands back when it is activated
    // again keeps the kind it had.
    if (event->reason() != Qt::ActiveWindowFocusReason) keyboardFocused_ = true;
    update();
}

void KitWindowButton::focusOutEvent(QFocusEvent* event)
{
    QAbstractButton::focusOutEvent(event);
    if (event->reason() != Qt::ActiveWindowFocusReason) keyboardFocused_ = false;
    update();
}

void KitWindowButton::enterEvent(QEnterEvent* event)
{
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void KitWindowButton::leaveEvent(QEvent* event)
{
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

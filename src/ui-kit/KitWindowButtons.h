#pragma once

// The window buttons the kit's card windows draw in their own top band, since
// they have no title bar of the desktop's: close and, where the desktop's
// layout has it, minimise, at the sides the desktop puts them
// (KitWindowButtonLayout), drawn with the icon theme's symbolic window icons
// in the card's text colour. A maximize button is never drawn: these windows
// have one size.

#include "ui-kit/KitWindowButtonLayout.h"

#include <QAbstractButton>

namespace KitWindowButtons {

using KitWindowButtonLayout::Button;
using KitWindowButtonLayout::Layout;

// Side of each button and the space between two, in pixels.
inline constexpr int side = 24;
inline constexpr int gap = 6;
// The symbolic icon's side inside a button.
inline constexpr int iconSide = 16;

// The running session's layout, read on first use: kwinrc in a KDE session,
// GNOME's setting (through the desktop's settings portal, bounded by a short
// deadline) in a GNOME session, GTK's settings.ini, else the fallback.
const Layout& session();
// From now on session() answers `layout` (tests, and previews of a layout).
void useLayout(Layout layout);

enum class Side { left, right };
// The width the session's buttons take at one side of a card's top band; 0
// when none sit there. A card keeps its own controls out of it.
int room(Side side);

// The accessible name of each button, also its tooltip.
QString name(Button button);

} // namespace KitWindowButtons

// One window button: focusable, named for assistive tools, with the kit's
// focus ring when the keyboard brought the focus.
class KitWindowButton final : public QAbstractButton {
    Q_OBJECT
public:
    KitWindowButton(KitWindowButtons::Button button, QWidget* parent);
    KitWindowButtons::Button button() const { return button_; }
    // Whether the icon theme gave the icon; otherwise it is drawn.
    bool themed() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void drawFallback(QPainter& painter, const QColor& colour) const;

    KitWindowButtons::Button button_;
    bool keyboardFocused_ = false;
    bool hovered_ = false;
};

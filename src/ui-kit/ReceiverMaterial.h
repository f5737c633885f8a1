#pragma once

// The backdrop behind the tray, wizard and connected-chats panels. Qt cannot
// blur what lies behind a window, and without the blur a translucent fill
// lets the text of a window behind show through the panel's own (a compositor
// may put the window anywhere, over anything): so this stands in for the dark
// heads-up material with an opaque dark fill; the panels lay the token colour
// "raised" over it.

#include <QWidget>

class ReceiverMaterial final : public QWidget {
    Q_OBJECT
public:
    explicit ReceiverMaterial(QWidget* parent = nullptr);

    static QColor fill();

protected:
    void paintEvent(QPaintEvent* event) override;
};

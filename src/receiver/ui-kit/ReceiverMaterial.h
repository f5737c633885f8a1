#pragma once

// The translucent backdrop behind the tray, wizard and connected-chats panels.
// Qt cannot blur what lies behind a window, so this stands in for the dark
// heads-up material with a dark translucent fill; the panels lay the token
// colour "raised" over it.

#include <QWidget>

class ReceiverMaterial final : public QWidget {
    Q_OBJECT
public:
    explicit ReceiverMaterial(QWidget* parent = nullptr);

    static QColor fill();

protected:
    void paintEvent(QPaintEvent* event) override;
};

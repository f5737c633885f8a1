#pragma once

// A borderless pull-down: its title alone, without the toolkit's menu arrow,
// opening its menu when pressed, and the kit's focus ring around the title
// while it has keyboard focus.

#include <QToolButton>

class ReceiverMenuButton final : public QToolButton {
    Q_OBJECT
public:
    ReceiverMenuButton(const QString& title, const QFont& font, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    bool keyboardFocused_ = false;
};

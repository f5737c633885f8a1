#pragma once

// Small pieces both screens of the tray panel build from.

#include "receiver/tray/ReceiverHostPresentation.h"
#include "receiver/tray/views/ReceiverTrayControls.h"

#include <QBoxLayout>
#include <QString>
#include <QWidget>

#include <functional>
#include <string>
#include <string_view>

namespace ReceiverTrayParts {

// The state dot's and state label's colour of a host row.
QColor toneColor(ReceiverHostPresentation::Tone tone, const QWidget* drawer);

// A header icon button: the symbol, its identifier and marker, its press.
ReceiverTrayHeaderButton* headerIcon(QWidget* parent, const QString& symbol, const QString& identifier,
                                     std::function<void()> press);
// The icon's label (accessible name and hover help) and whether it takes presses.
void setIcon(ReceiverTrayHeaderButton* icon, const QString& label, bool enabled);

// A horizontal row padded 12 on both sides, at least 32 high.
QHBoxLayout* rowLayout(QWidget* row, int spacing);

// Draws the widget and its children at an opacity below 1 (none at 1).
void setOpacity(QWidget* widget, double opacity);

// A hairline under the host cards.
class Divider final : public QWidget {
    Q_OBJECT
public:
    explicit Divider(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The rounded card behind the status of a host.
class Card final : public QWidget {
    Q_OBJECT
public:
    explicit Card(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The small "자세히" button that opens the full text of a long line.
class DetailButton final : public QAbstractButton {
    Q_OBJECT
public:
    DetailButton(std::function<void(const std::string&)> press, QWidget* parent = nullptr);

    void setFullText(std::string text) { fullText_ = std::move(text); }
    const std::string& fullText() const { return fullText_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string fullText_;
    std::function<void(const std::string&)> press_;
};

} // namespace ReceiverTrayParts

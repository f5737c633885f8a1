#pragma once

// The content-fitted card window: one dark, translucent card without a title
// bar, whose height follows its content within the screen, keeping its top-left
// corner. The card reports its height through a size view behind it
// (KitCardStyle.h).

#include "ui-kit/KitCardStyle.h"

#include <QAbstractButton>
#include <QPointer>
#include <QSize>
#include <QWidget>

#include <array>
#include <functional>
#include <optional>

class KitCardWindow final : public QWidget {
    Q_OBJECT
public:
    enum class ButtonType { close, minimize, zoom };
    // The main screen's visible size, or none without a screen.
    using VisibleFrame = std::function<std::optional<QSize>()>;

    static std::optional<QSize> mainScreenVisibleFrame();

    // `size` is the wanted content size. `content` becomes the card.
    KitCardWindow(QWidget* content, QSize size, VisibleFrame visibleFrame = mainScreenVisibleFrame);
    ~KitCardWindow() override;

    // Asks for a content height; applied on the event loop, the newest request winning.
    void requestContentHeight(double height);
    // Lays the content out now and asks for its height.
    void fitContent();
    // Resizes at once to `size` within the screen, the top-left corner kept.
    void updatePreferredContentSize(QSize size);

    QAbstractButton* standardWindowButton(ButtonType type) const;
    // The window has one size; zooming does nothing.
    void zoom() {}

    QSize lastPreferredSize() const { return lastPreferredSize_; }
    QWidget* hostedContent() const { return hostedContent_; }
    KitCardDragSurface* dragSurface() const { return dragSurface_; }
    QWidget* controls() const { return controls_; }

protected:
    bool event(QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    QSize clamped(QSize size) const;
    void applySize(QSize size);
    void layoutChrome();
    void layoutContent();
    double contentHeightToRequest();

    VisibleFrame visibleFrame_;
    std::array<QAbstractButton*, 3> buttons_{};
    QWidget* controls_;
    KitCardDragSurface* dragSurface_;
    QSize lastPreferredSize_;
    bool chromeReady_ = false;
    bool positioningChrome_ = false;
    QPointer<QWidget> hostedContent_;
    std::optional<double> pendingHeight_;
    bool fitScheduled_ = false;
};

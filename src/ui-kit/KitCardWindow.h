#pragma once

// The content-fitted card window: one dark, translucent card without a title
// bar, whose height follows its content within the screen, keeping its top-left
// corner. The card reports its height through a size view behind it
// (KitCardStyle.h).

#include "ui-kit/KitCardStyle.h"
#include "ui-kit/KitWindowButtons.h"

#include <QAbstractButton>
#include <QPointer>
#include <QSize>
#include <QWidget>

#include <array>
#include <functional>
#include <optional>
#include <vector>

class KitCardWindow final : public QWidget {
    Q_OBJECT
public:
    using ButtonType = KitWindowButtons::Button;
    // The main screen's visible size, or none without a screen.
    using VisibleFrame = std::function<std::optional<QSize>()>;

    static std::optional<QSize> mainScreenVisibleFrame();

    // `size` is the wanted content size. `content` becomes the card, which
    // keeps its own controls out of the window buttons' room at each side of
    // its top band (KitWindowButtons::room).
    KitCardWindow(QWidget* content, QSize size, VisibleFrame visibleFrame = mainScreenVisibleFrame);
    ~KitCardWindow() override;

    // Asks for a content height; applied on the event loop, the newest request winning.
    void requestContentHeight(double height);
    // Lays the content out now and asks for its height.
    void fitContent();
    // Resizes at once to `size` within the screen, the top-left corner kept.
    void updatePreferredContentSize(QSize size);

    // The window's own button of that kind; none where the desktop's layout has none.
    QAbstractButton* standardWindowButton(ButtonType type) const;
    // The window has one size; zooming does nothing, and no button offers it.
    void zoom() {}

    QSize lastPreferredSize() const { return lastPreferredSize_; }
    QWidget* hostedContent() const { return hostedContent_; }
    KitCardDragSurface* dragSurface() const { return dragSurface_; }
    // The holders of the window buttons at the left and at the right of the top band.
    QWidget* controls(KitWindowButtons::Side side) const { return controls_[side == KitWindowButtons::Side::left ? 0 : 1]; }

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
    std::vector<KitWindowButton*> buttons_;
    std::array<QWidget*, 2> controls_{};
    KitCardDragSurface* dragSurface_;
    QSize lastPreferredSize_;
    bool chromeReady_ = false;
    bool positioningChrome_ = false;
    QPointer<QWidget> hostedContent_;
    std::optional<double> pendingHeight_;
    bool fitScheduled_ = false;
};

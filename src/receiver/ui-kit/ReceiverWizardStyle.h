#pragma once

// The content-fitted wizard window: one dark, translucent card without a title
// bar, whose height follows its content within the screen, keeping its top-left
// corner. The card reports its height through a size view behind it; markers
// named "...-bounds" let tests and owners find the frames of parts of the card.

#include "receiver/ui-kit/ReceiverWizardFit.h"

#include <QAbstractButton>
#include <QPalette>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QWidget>

#include <array>
#include <functional>
#include <map>
#include <optional>

class ReceiverWizardWindow;

namespace ReceiverWizardAppearance {
// The dark appearance every wizard card and window draws with.
QPalette darkPalette();
}

// Fills its parent and lies behind the parent's other children; never takes a click.
class ReceiverWizardBackdrop : public QWidget {
    Q_OBJECT
public:
    explicit ReceiverWizardBackdrop(QWidget* parent);
    // Takes the parent's bounds now, also while resize events wait for a hidden parent.
    void fill();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// Measures the card it lies behind: the card's height and the height of the
// part marked "movra-wizard-body-bounds", reported to the window and the owner.
class ReceiverWizardSizeView final : public ReceiverWizardBackdrop {
    Q_OBJECT
public:
    using Measured = std::function<void(double root, double body)>;

    static constexpr const char* identifier = "movra-wizard-root-fit-bounds";
    static constexpr const char* bodyIdentifier = "movra-wizard-body-bounds";

    explicit ReceiverWizardSizeView(QWidget* root);

    // Stores the owner's callback and measures again.
    void setOnMeasured(Measured onMeasured);
    double reportedHeight() const { return reportedHeight_; }
    double reportedBody() const { return reportedBody_; }
    // Queues one measurement on the event loop; a queued one takes later changes too.
    void scheduleMeasurement();

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;

private:
    void measure();

    Measured onMeasured_;
    double reportedHeight_ = 0;
    double reportedBody_ = 0;
    bool scheduled_ = false;
};

namespace ReceiverWizardSizeReporter {
// Places a size view behind `root` (the card), reporting to `onMeasured`.
ReceiverWizardSizeView* attach(QWidget* root, ReceiverWizardSizeView::Measured onMeasured);
}

// An invisible marker behind a part of the card that names the part.
class ReceiverWizardHeaderBoundsView final : public ReceiverWizardBackdrop {
    Q_OBJECT
public:
    ReceiverWizardHeaderBoundsView(QWidget* part, const QString& identifier);
    void setIdentifier(const QString& identifier);
};

namespace ReceiverWizardHeaderBounds {
inline constexpr const char* defaultIdentifier = "movra-wizard-header-bounds";
ReceiverWizardHeaderBoundsView* attach(QWidget* part, const QString& identifier = QString::fromLatin1(defaultIdentifier));
// Frames, relative to `window`, of every widget in it whose name ends in "-bounds"
// and that is shown with all its ancestors below `window`.
std::map<QString, QRect> frames(const QWidget* window);
}

// The strip along the window's top edge that drags the window.
class ReceiverWizardDragSurface final : public QWidget {
    Q_OBJECT
public:
    explicit ReceiverWizardDragSurface(QWidget* parent = nullptr);
    static constexpr int height = 16;

protected:
    void mousePressEvent(QMouseEvent* event) override;
};

class ReceiverWizardWindow final : public QWidget {
    Q_OBJECT
public:
    enum class ButtonType { close, minimize, zoom };
    // The main screen's visible size, or none without a screen.
    using VisibleFrame = std::function<std::optional<QSize>()>;

    static std::optional<QSize> mainScreenVisibleFrame();

    // `size` is the wanted content size. `content` becomes the card.
    ReceiverWizardWindow(QWidget* content, QSize size, VisibleFrame visibleFrame = mainScreenVisibleFrame);
    ~ReceiverWizardWindow() override;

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
    ReceiverWizardDragSurface* dragSurface() const { return dragSurface_; }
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
    ReceiverWizardDragSurface* dragSurface_;
    QSize lastPreferredSize_;
    bool chromeReady_ = false;
    bool positioningChrome_ = false;
    QPointer<QWidget> hostedContent_;
    std::optional<double> pendingHeight_;
    bool fitScheduled_ = false;
};

#pragma once

// The parts of the content-fitted card window (KitCardWindow.h): the
// dark appearance, the size view through which a card reports its height, the
// "...-bounds" markers that let tests and owners find the frames of parts of
// the card, and the strip that drags the window.

#include "ui-kit/KitCardFit.h"

#include <QPalette>
#include <QSize>
#include <QString>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>

namespace KitCardAppearance {
// The dark appearance every kit card and window draws with.
QPalette darkPalette();
}

// Fills its parent and lies behind the parent's other children; never takes a click.
class KitCardBackdrop : public QWidget {
    Q_OBJECT
public:
    explicit KitCardBackdrop(QWidget* parent);
    // Takes the parent's bounds now, also while resize events wait for a hidden parent.
    void fill();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// Measures the card it lies behind: the card's height and the height of the
// part marked "movra-wizard-body-bounds", reported to the window and the owner.
class KitCardSizeView final : public KitCardBackdrop {
    Q_OBJECT
public:
    using Measured = std::function<void(double root, double body)>;

    static constexpr const char* identifier = "movra-wizard-root-fit-bounds";
    static constexpr const char* bodyIdentifier = "movra-wizard-body-bounds";

    explicit KitCardSizeView(QWidget* root);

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

namespace KitCardSizeReporter {
// Places a size view behind `root` (the card), reporting to `onMeasured`.
KitCardSizeView* attach(QWidget* root, KitCardSizeView::Measured onMeasured);
// The first size view in `root`'s tree, root first, depth first; none without one.
KitCardSizeView* find(QWidget* root);
}

// An invisible marker behind a part of the card that names the part.
class KitBoundsMarkerView final : public KitCardBackdrop {
    Q_OBJECT
public:
    KitBoundsMarkerView(QWidget* part, const QString& identifier);
    void setIdentifier(const QString& identifier);
};

namespace KitBoundsMarker {
inline constexpr const char* defaultIdentifier = "movra-wizard-header-bounds";
KitBoundsMarkerView* attach(QWidget* part, const QString& identifier = QString::fromLatin1(defaultIdentifier));
// Frames, relative to `window`, of every widget in it whose name ends in "-bounds"
// and that is shown with all its ancestors below `window`.
std::map<QString, QRect> frames(const QWidget* window);
}

// The strip along the window's top edge that drags the window.
class KitCardDragSurface final : public QWidget {
    Q_OBJECT
public:
    explicit KitCardDragSurface(QWidget* parent = nullptr);
    static constexpr int height = 16;

protected:
    void mousePressEvent(QMouseEvent* event) override;
};

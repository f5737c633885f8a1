/*
 * Fits a frameless window to the height of the one widget it hosts, with a drag strip and two
 * groups of window buttons laid over that widget. A wanted height passes through
 * requestContentHeight, which waits for the event loop, then updatePreferredContentSize, which
 * clamps it to the screen, and applySize, which fixes the window at it. The resize that follows
 * places the buttons and the content again but asks for no new height. lastPreferredSize_ is the
 * size the window ought to have, which a minimised window takes only on its return.
 */
#include "ui-kit/KitCardWindow.h"
#include "ui-kit/ReceiverFocusRing.h"
#include "ui-kit/ReceiverScreenFit.h"

#include <QGuiApplication>
#include <QLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <QWindowStateChangeEvent>

#include <algorithm>
#include <cmath>

namespace {

// The window buttons' band: 24 pixels in from either side, 16 below the top, 28 high.
constexpr int controlsInset = 24;
constexpr int controlsTop = 16;
constexpr int controlsHeight = 28;

// The height the content takes at `width` when left to itself, or none when it has no opinion.
std::optional<int> naturalHeight(QWidget* content, int width)
{
    // Height for width goes first, since wrapped text needs more height in a narrower card. Zero
    // or a negative value, such as the -1 of an invalid size hint, counts as no opinion.
    if (content->hasHeightForWidth()) {
        int height = content->heightForWidth(width);
        if (height > 0) return height;
    }
    int height = content->sizeHint().height();
    if (height > 0) return height;
    return std::nullopt;
}


} // namespace

std::optional<QSize> KitCardWindow::mainScreenVisibleFrame()
{
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return std::nullopt;
    return ReceiverScreenFit::usable(*screen).size();
}

// `content` must not be null. The window becomes its parent and so deletes it; hostedContent_
// turns null if it is deleted earlier.
KitCardWindow::KitCardWindow(QWidget* content, QSize size, VisibleFrame visibleFrame)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint), visibleFrame_(std::move(visibleFrame)),
      dragSurface_(new KitCardDragSurface(this)), hostedContent_(content)
{
    lastPreferredSize_ = clamped(size);
    setAttribute(Qt::WA_TranslucentBackground);
    setPalette(KitCardAppearance::darkPalette());
    setFixedSize(lastPreferredSize_);

    // Setting a parent hides a widget, hence the explicit show() after it.
    content->setParent(this);
    content->setGeometry(rect());
    content->show();

    // Made after the card is in place: Tab reaches them after the card's own controls.
    controls_ = {new QWidget(this), new QWidget(this)};
    controls_[0]->setObjectName(QStringLiteral("movra-window-buttons-left"));
    controls_[1]->setObjectName(QStringLiteral("movra-window-buttons-right"));
    const KitWindowButtons::Layout& layout = KitWindowButtons::session();
    for (std::size_t side = 0; side < controls_.size(); ++side) {
        for (const KitWindowButtons::Button kind : side == 0 ? layout.left : layout.right) {
            auto* button = new KitWindowButton(kind, controls_[side]);
            if (kind == ButtonType::close) connect(button, &QAbstractButton::clicked, this, &QWidget::close);
            else connect(button, &QAbstractButton::clicked, this, &QWidget::showMinimized);
            buttons_.push_back(button);
        }
        controls_[side]->setVisible(!controls_[side]->children().isEmpty());
    }
    // The drag surface spans the whole top band, so the button holders must lie above it to get
    // their clicks, and the content below it.
    content->lower();
    dragSurface_->raise();
    for (QWidget* holder : controls_) holder->raise();
    ReceiverFocusRing::startUnfocused(*this);

    // Until here layoutChrome returns at once, because controls_ holds null pointers until the
    // holders are made.
    chromeReady_ = true;
    layoutChrome();
    layoutContent();
    requestContentHeight(contentHeightToRequest());
}

KitCardWindow::~KitCardWindow() = default;

QAbstractButton* KitCardWindow::standardWindowButton(ButtonType type) const
{
    const auto found = std::ranges::find(buttons_, type, &KitWindowButton::button);
    return found != buttons_.end() ? *found : nullptr;
}

QSize KitCardWindow::clamped(QSize size) const
{
    std::optional<KitCardFit::Size> screen;
    // An empty function counts as no screen; calling it would throw.
    if (auto frame = visibleFrame_ ? visibleFrame_() : std::nullopt) {
        screen = KitCardFit::Size{static_cast<double>(frame->width()), static_cast<double>(frame->height())};
    }
    auto result = KitCardFit::clamp(
        {static_cast<double>(size.width()), static_cast<double>(size.height())}, screen);
    return QSize(static_cast<int>(std::lround(result.width)), static_cast<int>(std::lround(result.height)));
}

// Requests made in one turn share one timer: accepted heights of 300, 420 and 380 give a single
// resize, to 380. A refused height leaves an earlier pending one in place.
void KitCardWindow::requestContentHeight(double height)
{
    auto accepted = KitCardFit::requestedHeight(height);
    if (!accepted) return;
    pendingHeight_ = *accepted;
    if (fitScheduled_) return;
    fitScheduled_ = true;
    // The timer's context is this window: a window gone meanwhile fits nothing.
    QTimer::singleShot(0, this, [this] {
        // Both the flag and the pending height are cleared before the resize, so a request made
        // during it starts a timer of its own and isn't lost.
        fitScheduled_ = false;
        if (!pendingHeight_) return;
        double next = *pendingHeight_;
        pendingHeight_.reset();
        updatePreferredContentSize(QSize(static_cast<int>(KitCardFit::contentWidth), static_cast<int>(next)));
    });
}

void KitCardWindow::fitContent()
{
    if (!hostedContent_) return;
    // Brings the layout up to date first, so the heights read below aren't stale.
    if (QLayout* layout = hostedContent_->layout()) layout->activate();
    layoutContent();
    requestContentHeight(contentHeightToRequest());
}

// A size view takes precedence over the content's own hints. With neither, the result is 0, and
// KitCardFit::requestedHeight decides whether that counts.
double KitCardWindow::contentHeightToRequest()
{
    if (!hostedContent_) return 0;
    if (KitCardSizeView* view = KitCardSizeReporter::find(hostedContent_)) {
        view->fill();
        return view->height();
    }
    return naturalHeight(hostedContent_, width()).value_or(0);
}

void KitCardWindow::updatePreferredContentSize(QSize size)
{
    QSize next = clamped(size);
    // Compared after clamping: two different heights that clamp to the same size cause no second
    // resize.
    if (next == lastPreferredSize_) return;
    lastPreferredSize_ = next;
    // A minimised window takes the size when it is restored.
    if (isMinimized()) return;
    applySize(next);
}

void KitCardWindow::applySize(QSize size)
{
    QPoint topLeft = geometry().topLeft();
    setFixedSize(size);
    // geometry() leaves out a window frame while move() counts it; the two agree here only because
    // the window is frameless.
    if (geometry().topLeft() != topLeft) move(topLeft);
    // Grown at its place, its bottom may now be under the screen's edge.
    if (isVisible()) ReceiverScreenFit::keepOnScreen(*this);
    // A hidden window gets its resize event only once shown, so the buttons are placed here as
    // well.
    layoutChrome();
}

void KitCardWindow::layoutChrome()
{
    if (!chromeReady_ || positioningChrome_) return;
    positioningChrome_ = true;
    dragSurface_->setGeometry(0, 0, width(), KitCardDragSurface::height);
    for (std::size_t side = 0; side < controls_.size(); ++side) {
        QWidget* holder = controls_[side];
        const auto held = holder->findChildren<KitWindowButton*>(Qt::FindDirectChildrenOnly);
        const auto count = static_cast<int>(held.size());
        const int span = count == 0 ? 0 : count * KitWindowButtons::side + (count - 1) * KitWindowButtons::gap;
        // The right group ends at the inset: in a window 400 wide, a span of 80 starts at 400 - 24
        // - 80 = 296.
        const int x = side == 0 ? controlsInset : width() - controlsInset - span;
        holder->setGeometry(x, controlsTop, span, controlsHeight);
        int left = 0;
        for (KitWindowButton* button : buttons_) {
            if (button->parentWidget() != holder) continue;
            const QPoint origin(left, (controlsHeight - button->height()) / 2);
            if (button->pos() != origin) button->move(origin);
            left += button->width() + KitWindowButtons::gap;
        }
    }
    positioningChrome_ = false;
}

// The card takes its natural height and never stretches: a taller window leaves
// room below it until the fit catches up, a shorter one cuts it.
void KitCardWindow::layoutContent()
{
    QWidget* content = hostedContent_.data();
    if (!content) return;
    // Content with no opinion fills the window's height.
    int height = naturalHeight(content, width()).value_or(this->height());
    QRect frame(0, 0, width(), height);
    if (content->geometry() != frame) content->setGeometry(frame);
}

bool KitCardWindow::event(QEvent* event)
{
    // Posted to the window when the card's natural size changes.
    if (event->type() == QEvent::LayoutRequest) layoutContent();
    return QWidget::event(event);
}

void KitCardWindow::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange) return;
    auto* change = static_cast<QWindowStateChangeEvent*>(event);
    // Only a return from the minimised state applies the stored size, which may have changed
    // meanwhile.
    if ((change->oldState() & Qt::WindowMinimized) && !isMinimized()) {
        applySize(lastPreferredSize_);
        layoutChrome();
    }
}

void KitCardWindow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layoutChrome();
    layoutContent();
}

void KitCardWindow::mousePressEvent(QMouseEvent* event)
{
    // Movable by its background: presses that no control took drag the window.
    if (event->button() == Qt::LeftButton) {
        // The window system carries out the move, so no mouse moves are tracked here. The handle
        // is null until the native window exists.
        if (QWindow* handle = windowHandle()) handle->startSystemMove();
    }
    event->accept();
}

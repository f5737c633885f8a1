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

#include <cmath>

namespace {

constexpr int controlsLeft = 24;
constexpr int controlsTop = 16;
constexpr int controlsWidth = 72;
constexpr int controlsHeight = 28;
constexpr int buttonStep = 22;
constexpr int buttonSide = 14;

// The system's close, minimise and zoom buttons, drawn in the card's corner.
class WindowButton final : public QAbstractButton {
public:
    WindowButton(QColor colour, const QString& name, QWidget* parent) : QAbstractButton(parent), colour_(colour)
    {
        setFixedSize(buttonSide, buttonSide);
        setFocusPolicy(Qt::NoFocus);
        setAccessibleName(name);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(isEnabled() ? colour_ : QColor(255, 255, 255, 46));
        painter.drawEllipse(QRectF(1, 1, buttonSide - 2, buttonSide - 2));
    }

private:
    QColor colour_;
};

// The height the content takes at `width` when left to itself, or none when it has no opinion.
std::optional<int> naturalHeight(QWidget* content, int width)
{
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

KitCardWindow::KitCardWindow(QWidget* content, QSize size, VisibleFrame visibleFrame)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint), visibleFrame_(std::move(visibleFrame)),
      controls_(new QWidget(this)), dragSurface_(new KitCardDragSurface(this)), hostedContent_(content)
{
    lastPreferredSize_ = clamped(size);
    setAttribute(Qt::WA_TranslucentBackground);
    setPalette(KitCardAppearance::darkPalette());
    setFixedSize(lastPreferredSize_);

    content->setParent(this);
    content->setGeometry(rect());
    content->show();

    controls_->setObjectName(QStringLiteral("movra-wizard-window-controls"));
    buttons_ = {new WindowButton(QColor(255, 95, 87), QStringLiteral("닫기"), controls_),
                new WindowButton(QColor(254, 188, 46), QStringLiteral("최소화"), controls_),
                new WindowButton(QColor(40, 200, 64), QStringLiteral("확대/축소"), controls_)};
    connect(buttons_[0], &QAbstractButton::clicked, this, &QWidget::close);
    connect(buttons_[1], &QAbstractButton::clicked, this, &QWidget::showMinimized);
    buttons_[2]->setEnabled(false);

    content->lower();
    dragSurface_->raise();
    controls_->raise();
    ReceiverFocusRing::startUnfocused(*this);

    chromeReady_ = true;
    layoutChrome();
    layoutContent();
    requestContentHeight(contentHeightToRequest());
}

KitCardWindow::~KitCardWindow() = default;

QAbstractButton* KitCardWindow::standardWindowButton(ButtonType type) const
{
    switch (type) {
    case ButtonType::close: return buttons_[0];
    case ButtonType::minimize: return buttons_[1];
    case ButtonType::zoom: return buttons_[2];
    }
    return nullptr;
}

QSize KitCardWindow::clamped(QSize size) const
{
    std::optional<KitCardFit::Size> screen;
    if (auto frame = visibleFrame_ ? visibleFrame_() : std::nullopt) {
        screen = KitCardFit::Size{static_cast<double>(frame->width()), static_cast<double>(frame->height())};
    }
    auto result = KitCardFit::clamp(
        {static_cast<double>(size.width()), static_cast<double>(size.height())}, screen);
    return QSize(static_cast<int>(std::lround(result.width)), static_cast<int>(std::lround(result.height)));
}

void KitCardWindow::requestContentHeight(double height)
{
    auto accepted = KitCardFit::requestedHeight(height);
    if (!accepted) return;
    pendingHeight_ = *accepted;
    if (fitScheduled_) return;
    fitScheduled_ = true;
    // The timer's context is this window: a window gone meanwhile fits nothing.
    QTimer::singleShot(0, this, [this] {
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
    if (QLayout* layout = hostedContent_->layout()) layout->activate();
    layoutContent();
    requestContentHeight(contentHeightToRequest());
}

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
    if (geometry().topLeft() != topLeft) move(topLeft);
    // Grown at its place, its bottom may now be under the screen's edge.
    if (isVisible()) ReceiverScreenFit::keepOnScreen(*this);
    layoutChrome();
}

void KitCardWindow::layoutChrome()
{
    if (!chromeReady_ || positioningChrome_) return;
    positioningChrome_ = true;
    dragSurface_->setGeometry(0, 0, width(), KitCardDragSurface::height);
    controls_->setGeometry(controlsLeft, controlsTop, controlsWidth, controlsHeight);
    for (std::size_t i = 0; i < buttons_.size(); ++i) {
        QAbstractButton* button = buttons_[i];
        if (button->parentWidget() != controls_) {
            button->setParent(controls_);
            button->show();
        }
        QPoint origin(static_cast<int>(i) * buttonStep, (controlsHeight - button->height()) / 2);
        if (button->pos() != origin) button->move(origin);
    }
    positioningChrome_ = false;
}

// The card takes its natural height and never stretches: a taller window leaves
// room below it until the fit catches up, a shorter one cuts it.
void KitCardWindow::layoutContent()
{
    QWidget* content = hostedContent_.data();
    if (!content) return;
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
        if (QWindow* handle = windowHandle()) handle->startSystemMove();
    }
    event->accept();
}

/*
 * Shows the model's wizard panel and refreshes it while visible. Each rebuild asks the model for a
 * panel at the current clock time and replaces the displayed one only if the two differ. The
 * timer, a show and the model's willChange all end in rebuild(), and the panel's actions go back
 * to the model through wizardAction().
 */
#include "receiver/core/views/ReceiverWizardRootView.h"

#include "receiver/core/ReceiverModel.h"
#include "receiver/wizard/views/ReceiverWizardPanel.h"

#include <QDateTime>
#include <QTimer>
#include <QVBoxLayout>

#include <utility>

// An empty clock is replaced by the system clock here, so nowMs_ can be called everywhere without
// a check. It is used in this constructor already, for the first panel.
ReceiverWizardRootView::ReceiverWizardRootView(ReceiverModel& model, QWidget* parent, Clock nowMs)
    : QWidget(parent)
    , model_(model)
    , nowMs_(nowMs ? std::move(nowMs) : Clock([] { return QDateTime::currentMSecsSinceEpoch(); }))
    , tick_(new QTimer(this))
{
    setObjectName("movra-wizard-root");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    panel_ = new ReceiverWizardPanel(model_.wizardPanel(nowMs_()), false,
                                     [this](const ReceiverConnectionWizard::Action& action) {
                                         model_.wizardAction(action);
                                     },
                                     this);
    layout->addWidget(panel_);
    tick_->setInterval(1000);
    tick_->setTimerType(Qt::CoarseTimer);
    connect(tick_, &QTimer::timeout, this, &ReceiverWizardRootView::rebuild);
    // The model announces a change before it makes it: the rebuild waits for
    // the event loop, and a burst of changes costs one rebuild. A hidden
    // window (kept after it was closed) is rebuilt when it shows again.
    connect(&model_, &ReceiverModel::willChange, this, [this] {
        if (rebuildQueued_ || !isVisible()) return;
        rebuildQueued_ = true;
        QTimer::singleShot(0, this, [this] {
            // Tests and clears the flag in one step. hideEvent clears it too, so a call queued
            // before the window was hidden ends here.
            if (!std::exchange(rebuildQueued_, false)) return;
            rebuild();
        });
    });
}

ReceiverWizardRootView::~ReceiverWizardRootView() = default;

void ReceiverWizardRootView::rebuild()
{
    const auto panel = model_.wizardPanel(nowMs_());
    // Most ticks may bring the same panel; the comparison leaves the displayed widgets untouched
    // then.
    if (panel == panel_->panel()) return;
    panel_->setPanel(panel);
}

bool ReceiverWizardRootView::ticking() const { return tick_->isActive(); }

void ReceiverWizardRootView::showEvent(QShowEvent* event)
{
    // Changes made while hidden were not followed, so the panel is brought up to date before the
    // timer starts.
    rebuild();
    tick_->start();
    QWidget::showEvent(event);
}

void ReceiverWizardRootView::hideEvent(QHideEvent* event)
{
    tick_->stop();
    rebuildQueued_ = false;
    QWidget::hideEvent(event);
}

#include "receiver/core/ReceiverTerminationGate.h"

#include "receiver/core/ReceiverModel.h"

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>

ReceiverTerminationGate::ReceiverTerminationGate(ReceiverModel& model, std::function<void()> quit,
                                                 std::chrono::milliseconds bound, QObject* parent)
    : QObject(parent)
    , model_(model)
    , quit_(std::move(quit))
    , bound_(new QTimer(this))
{
    bound_->setSingleShot(true);
    bound_->setTimerType(Qt::PreciseTimer);
    bound_->setInterval(bound);
    connect(bound_, &QTimer::timeout, this, &ReceiverTerminationGate::finish);
    // Queued: the model reports the failed stop from inside its reply handler.
    connect(&model_, &ReceiverModel::stopUnconfirmed, this,
            [this] {
                if (systemPending_) finish();
            },
            Qt::QueuedConnection);
}

ReceiverTerminationGate::~ReceiverTerminationGate() = default;

void ReceiverTerminationGate::request(Origin origin)
{
    if (finished_) return;
    if (origin == Origin::system && !systemPending_) {
        systemPending_ = true;
        bound_->start();
    }
    if (model_.isPreview()) {
        finish();
        return;
    }
    if (model_.canFinishTermination()) {
        if (model_.consumeExpectedUpdateQuit()) {
            // The desktop app's update asked for this end; it is no person's stop.
            updateQuit_ = true;
        } else {
            // The receipt tells a waiting update that no "exit" will be awaited. Once the service is gone
            // nothing is left to keep running for, so an unsaved receipt holds only a quit that may still stop it.
            const bool serviceGone = model_.receiverStopAcknowledged() || model_.receiverStopUnanswered();
            if (!model_.noteExplicitReceiverStop() && !serviceGone && !systemPending_) return;
        }
        finish();
        return;
    }
    // Sent once; a quit asked again while the stop is under way waits for it.
    model_.stopReceiver(false, "app_quit");
}

void ReceiverTerminationGate::finish()
{
    if (finished_) return;
    finished_ = true;
    bound_->stop();
    if (!updateQuit_) model_.notePersonStop("app_quit");
    model_.recordPersonStop();
    model_.shutdown();
    if (quit_) quit_();
}

bool ReceiverTerminationGate::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::Quit || watched != QCoreApplication::instance() || finished_) return false;
    request(Origin::system);
    // The gate's own finish ends the loop; the platform's request must not.
    if (finished_) return false;
    event->ignore();
    return true;
}

/*
 * Hosts the tray panel and keeps it in step with the receiver model while it is visible. Data
 * flows one way: rebuild() reads the model through values() and hands the result to the panel,
 * while clicks go back through the closures and the action table, mostly straight to model
 * operations. Three triggers lead to a rebuild: showing the view, the one-second timer, and the
 * model's willChange, which is deferred to the event loop. Hiding stops the timer and cancels a
 * pending rebuild, so a hidden panel keeps its old values until the next showEvent.
 */
#include "receiver/core/views/ReceiverView.h"

#include "common/StrictJson.h"
#include "receiver/core/ReceiverModel.h"
#include "receiver/tray/ReceiverConnectionGuide.h"
#include "receiver/tray/ReceiverManagedPresentation.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QTimer>

ReceiverView::ReceiverView(ReceiverModel& model, QWidget* parent) : ReceiverView(model, Hooks{}, parent) {}

// actions() runs inside the initializer list and uses model_, so model_ has to stay declared
// before actions_ in the class. The closures it returns look up hooks_ only when they are called.
ReceiverView::ReceiverView(ReceiverModel& model, Hooks hooks, QWidget* parent)
    : QWidget(parent), model_(model), hooks_(std::move(hooks)), time_(ReceiverTimeFormat::current()),
      actions_(actions()), ticks_(new QTimer(this))
{
    ReceiverTrayPanel::Closures closures;
    closures.action = [this](const ReceiverTrayAction& action) { actions_.perform(action); };
    closures.purposeChanged = [this](ReceiverConnectionWizard::CopyPurpose purpose) {
        model_.setQuickCopyPurpose(purpose);
    };
    closures.toggleReceiving = [this] { model_.toggleReceiving(); };
    closures.openReceiverSettings = [this] { model_.openReceiverSettings(); };
    panel_ = new ReceiverTrayPanel(std::move(closures), this);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(panel_);
    setAttribute(Qt::WA_TranslucentBackground);

    ticks_->setInterval(1000);
    ticks_->setTimerType(Qt::CoarseTimer);
    connect(ticks_, &QTimer::timeout, this, &ReceiverView::tick);
    connect(&model_, &ReceiverModel::willChange, this, [this] { scheduleRebuild(); });
    // The first rebuild fills the panel before anything can be connected to preferredSizeChanged.
    // It resizes the view only if the panel's size changed, so the next line sets the size in
    // either case.
    rebuild();
    setFixedSize(panel_->size());
}

ReceiverView::~ReceiverView() = default;

std::int64_t ReceiverView::now() const
{
    return hooks_.now ? hooks_.now() : QDateTime::currentMSecsSinceEpoch();
}

// Every time-dependent read uses the same nowMs, so one set of values describes a single moment
// even when the clock moves on during the call.
ReceiverTrayPanel::Values ReceiverView::values(std::int64_t nowMs) const
{
    const ReceiverModel& m = model_;
    ReceiverTrayPanel::Values v;
    v.snapshot = m.displaySnapshot(nowMs);
    v.purpose = m.quickCopyPurpose();
    v.notice = m.quickCopyNotice();
    const bool ending = m.quittingMain() || m.stoppingReceiver();
    // Points into the model's own optional, or is null when it holds nothing; use it only within
    // this call, since a later model change may replace the value.
    const nlohmann::json* management = m.management() ? &*m.management() : nullptr;
    // Copying needs three things at once: a request exists for this purpose and environment, no
    // shutdown is under way, and nothing blocks new connections.
    v.copyEnabled = ReceiverConnectionGuide::quickCopyRequest(v.purpose, m.displayEnvironment()).has_value() && !ending &&
                    !ReceiverConnectionGuide::connectionBlocker(management);
    v.controlsEnabled = !ending;
    v.quitEnabled = m.canQuitCompletely();
    v.preview = m.isPreview();
    v.quitTitle = ending ? "모브라 종료 중…" : "모브라 종료";
    v.showSettings = m.integrated();
    // Without an available policy, paused keeps the default of Values instead of being read from
    // the account policy.
    if (m.managedPolicyAvailable()) v.paused = StrictJson::boolean(StrictJson::member(m.accountPolicy(), "paused"));
    v.inboxCheckNotice = ReceiverManagedPresentation::inboxCheckNotice(management, time_);
    for (const char* host : {"codex", "claude"}) {
        // A host without a check gets no entry in the map, so a missing key means there is nothing
        // to show for it.
        if (auto check = ReceiverManagedPresentation::inboxHostCheck(management, host, false, time_))
            v.hostChecks.emplace(host, std::move(*check));
    }
    v.rewaking = m.rewaking();
    v.rewakeResults = m.rewakeShown(nowMs);
    v.networkControlEnabled = !m.busy();
    if (hooks_.updateTitle) v.updateTitle = hooks_.updateTitle(nowMs);
    v.detail = m.trayCard();
    v.reattaching = m.reattaching();
    v.reattachResults = m.reattachShown(nowMs);
    v.actionNotes = m.actionNotesShown(nowMs);
    v.environment = m.displayEnvironment();
    v.reduceTransparency = hooks_.reduceTransparency;
    return v;
}

ReceiverTrayActions ReceiverView::actions()
{
    using Host = ReceiverConnectionWizard::Host;
    ReceiverModel* m = &model_;
    ReceiverTrayActions bound{
        [m](Host host) { m->openConnectionList(host); },
        [m] { m->openWizard(false); },
        [m] { m->copyQuickConnectionRequest(); },
        [m] { m->openMovra(); },
        [m] { m->quitCompletely(); },
    };
    bound.acknowledgeAttention = [m](Host host) { m->acknowledgeAttention(host); };
    bound.rewake = [m](Host host) { m->rewakeAttention(host); };
    bound.guide = [m](Host host) { m->openOfficialGuide(host); };
    bound.copyReload = [m] { m->copyReloadCommand(); };
    bound.dismissEnded = [m] { m->dismissEndedChats(); };
    // Captures the view instead of the model because the hook belongs to the view; without a hook
    // the click does nothing.
    bound.update = [this] {
        if (hooks_.openUpdate) hooks_.openUpdate();
    };
    bound.detail = [m](const std::string& text) { m->showTrayDetail(text); };
    bound.reconnectLegacy = [m] { m->copyReconnectRequest(Host::codex); };
    bound.card = [m](std::optional<Host> host) { m->setTrayCard(host); };
    bound.reattach = [m](Host host) { m->reattach(host); };
    bound.copyConnection = [m](Host host) { m->copyReconnectRequest(host); };
    return bound;
}

void ReceiverView::rebuild()
{
    // Cleared first, so a rebuild by the timer or a show also settles a queued one: the queued
    // call then finds the flag false and skips its work.
    rebuildQueued_ = false;
    const QSize before = panel_->size();
    panel_->setValues(values(now()));
    // The signal goes out only on a real size change, after this view has taken the new size, so a
    // listener that reads the view's size already sees the right one.
    if (panel_->size() != before) {
        setFixedSize(panel_->size());
        emit preferredSizeChanged(panel_->size());
    }
}

void ReceiverView::tick()
{
    if (!isVisible()) return;
    rebuild();
    model_.trayShownTick(now());
}

void ReceiverView::scheduleRebuild()
{
    // Nobody sees a hidden panel: it is rebuilt when it is shown again.
    if (!isVisible()) return;
    // The model announces a change before it makes it; one rebuild after all of them.
    if (rebuildQueued_) return;
    rebuildQueued_ = true;
    // Bound to this view: the queued call goes with it.
    QTimer::singleShot(0, this, [this] {
        if (rebuildQueued_) rebuild();
    });
}

void ReceiverView::showEvent(QShowEvent* event)
{
    rebuild();
    model_.trayShownTick(now());
    ticks_->start();
    QWidget::showEvent(event);
}

void ReceiverView::hideEvent(QHideEvent* event)
{
    ticks_->stop();
    // A queued call may still fire after the hide; with the flag cleared it leaves the hidden
    // panel alone.
    rebuildQueued_ = false;
    model_.trayHidden();
    QWidget::hideEvent(event);
}

bool ReceiverView::ticking() const { return ticks_->isActive(); }

#pragma once

// The wizard window's root: the panel of the model at the current time, built
// again once a second and after every change of the model while it is shown,
// so a readiness that lapses with no change still shows at the next tick;
// hidden, it does nothing until it is shown again.

#include <QWidget>

#include <cstdint>
#include <functional>

class QTimer;
class ReceiverModel;
class ReceiverWizardPanel;

class ReceiverWizardRootView final : public QWidget {
    Q_OBJECT
public:
    using Clock = std::function<std::int64_t()>;

    explicit ReceiverWizardRootView(ReceiverModel& model, QWidget* parent = nullptr, Clock nowMs = {});
    ~ReceiverWizardRootView() override;

    ReceiverWizardPanel* panel() const { return panel_; }
    // Builds the panel now.
    void rebuild();
    // The once-a-second rebuild runs.
    bool ticking() const;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    ReceiverModel& model_;
    Clock nowMs_;
    ReceiverWizardPanel* panel_ = nullptr;
    QTimer* tick_ = nullptr;
    bool rebuildQueued_ = false;
};

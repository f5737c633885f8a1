#pragma once

// The one road out of the receiver app: every quit (a signal, the session's
// end, the platform's quit, later the tray's) asks here. A quit the person asks
// for waits for the service's graceful stop and stays cancelled when the
// service does not confirm it. A quit the system asks for cannot be refused on
// Linux: it finishes once the stop has any answer, and at the latest after a
// fixed bound, whatever the service does. The expected end of a ready update
// stop records no person stop.

#include <QObject>

#include <chrono>
#include <functional>

class QTimer;
class ReceiverModel;

class ReceiverTerminationGate final : public QObject {
    Q_OBJECT

public:
    enum class Origin { person, system };

    // Leaves room for the last cleanup within the ten seconds a system quit may take.
    static constexpr std::chrono::milliseconds systemBound{8000};

    // `quit` ends the event loop; it runs once, after the last cleanup.
    ReceiverTerminationGate(ReceiverModel& model, std::function<void()> quit,
                            std::chrono::milliseconds bound = systemBound, QObject* parent = nullptr);
    ~ReceiverTerminationGate() override;
    ReceiverTerminationGate(const ReceiverTerminationGate&) = delete;
    ReceiverTerminationGate& operator=(const ReceiverTerminationGate&) = delete;

    void request(Origin origin);
    // The last cleanup, at most once: the person-stop record, then the service's
    // end, then `quit`. Also for a loop that ended some other way.
    void finish();
    bool finished() const { return finished_; }
    bool systemQuitPending() const { return systemPending_; }

    // Installed on the application: the platform's and the session manager's
    // quit (QEvent::Quit) become a system quit through this gate.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    ReceiverModel& model_;
    std::function<void()> quit_;
    QTimer* bound_;
    bool systemPending_ = false;
    bool finished_ = false;
    bool updateQuit_ = false;
};

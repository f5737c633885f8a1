#pragma once

// The content of a connected-chats window: one connection-list session drawn
// as a dark card 560 points wide with its header and refresh button, overview
// and status lines, the host's statistics card, one page of connection rows
// and the page navigation. A row expands into the connection's detail text,
// the navigation between its roles and the connect-phrase copy button.
//
// The panel only reads the session, except through its page setters, toggle,
// refresh and copyConnect; it redraws on every change the session publishes.
// While it is shown its relative times are renewed every 30 seconds, without
// redrawing the rows.

#include "receiver/connections/ReceiverConnectionListSession.h"

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QTimer;
class QVBoxLayout;
class ReceiverAction;
class ReceiverFittedText;
class ReceiverHostStatisticsView;
class ReceiverPageNavigation;

class ReceiverConnectionListPanel final : public QWidget {
    Q_OBJECT

public:
    // The main screen's visible height, or none without a screen.
    using VisibleHeight = std::function<std::optional<double>()>;
    using Clock = std::function<std::int64_t()>;

    static constexpr int width = 560;
    static std::optional<double> mainScreenVisibleHeight();

    ReceiverConnectionListPanel(std::shared_ptr<ReceiverConnectionListSession> session,
                                VisibleHeight visibleHeight = mainScreenVisibleHeight, Clock now = {},
                                QWidget* parent = nullptr);
    ~ReceiverConnectionListPanel() override;

    const std::shared_ptr<ReceiverConnectionListSession>& session() const { return session_; }
    // Draws the session as it is now.
    void rebuild();

    ReceiverAction* refreshButton() const { return refresh_; }
    ReceiverPageNavigation* pageNavigation() const { return navigation_; }
    // The rows shown, in order.
    std::vector<QWidget*> rowButtons() const;
    double nonTextHeight() const { return nonTextHeight_; }
    double naturalTextHeight() const { return naturalTextHeight_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    // Renews only the texts that depend on the time: the rows' receipt times.
    void refreshTimes();
    QString summaryText(const ReceiverConnectionListSession::Connection& connection, std::int64_t at) const;
    QWidget* row(const ReceiverConnectionListSession::Connection& connection, bool expanded, std::int64_t now);
    QWidget* expandedCard(const ReceiverConnectionListSession::Connection& connection, QWidget* parent);
    void measured(double root, double body);
    std::int64_t now() const;

    std::shared_ptr<ReceiverConnectionListSession> session_;
    VisibleHeight visibleHeight_;
    Clock now_;
    double nonTextHeight_ = 360;
    double naturalTextHeight_ = 0;

    ReceiverFittedText* title_ = nullptr;
    ReceiverAction* refresh_ = nullptr;
    QLabel* overview_ = nullptr;
    QWidget* statusRow_ = nullptr;
    QWidget* progress_ = nullptr;
    QLabel* status_ = nullptr;
    ReceiverHostStatisticsView* statistics_ = nullptr;
    QWidget* rows_ = nullptr;
    QVBoxLayout* rowsLayout_ = nullptr;
    ReceiverPageNavigation* navigation_ = nullptr;
    QTimer* clock_ = nullptr;
    bool rebuilding_ = false;
};

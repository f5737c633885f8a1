#pragma once

// The card above a host's connected chats: how its chats stand with the
// service's subscriptions and routes, and how many delivered messages were
// accepted, wait to be read and were read. It draws one statistics value;
// setStatistics() rebuilds it only when the value changed.

#include "receiver/vocabulary/ReceiverHostStatistics.h"

#include <QWidget>

class QLabel;

class ReceiverHostStatisticsView final : public QWidget {
    Q_OBJECT

public:
    static constexpr const char* identifier = "movra-list-host-check";

    explicit ReceiverHostStatisticsView(ReceiverConnectionWizard::HostStatistics statistics, QWidget* parent = nullptr);

    void setStatistics(const ReceiverConnectionWizard::HostStatistics& statistics);
    const ReceiverConnectionWizard::HostStatistics& statistics() const { return statistics_; }

    // The summary "채팅 n개 모두 구독·원 채팅 경로 정상" for n confirmed chats.
    static QString summary(std::int64_t confirmedTargets);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void build();

    ReceiverConnectionWizard::HostStatistics statistics_;
};
